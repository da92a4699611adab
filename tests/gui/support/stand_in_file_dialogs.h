#pragma once
// Stands in for the desktop's file dialogs: records what each dialog was asked with and answers
// at once with the path the test chose (none: the user closed the dialog).
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gui/state/platform.h"

namespace ravik::gui::testing {

class StandInFileDialogs final : public FileDialogs {
 public:
  struct Asked {
    bool save = false;
    std::string suggested_name;
    std::vector<FileFilter> filters;
  };
  void open_file(std::vector<FileFilter> filters, std::function<void(std::optional<std::string>)> done) override {
    done(record({false, {}, std::move(filters)}));
  }
  void save_file(std::string suggested_name, std::vector<FileFilter> filters,
                 std::function<void(std::optional<std::string>)> done) override {
    done(record({true, std::move(suggested_name), std::move(filters)}));
  }
  // The answers, one per dialog in turn; when they run out, every dialog is closed.
  void answer(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(path));
  }
  std::vector<Asked> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::optional<std::string> record(Asked a) {
    std::lock_guard lock(mutex_);
    asked_.push_back(std::move(a));
    if (answers_.empty()) return std::nullopt;
    auto next = std::move(answers_.front());
    answers_.erase(answers_.begin());
    return next;
  }
  std::mutex mutex_;
  std::vector<Asked> asked_;
  std::vector<std::optional<std::string>> answers_;
};

}  // namespace ravik::gui::testing
