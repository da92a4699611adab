#pragma once
// The drop-down picker every choice of the interface uses: a stable identity from a salt (and an
// optional id), an optional width, the closed text, and options that follow one rule.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/uuid.h"

namespace ravik::gui {

// Draws the list; `options` runs while the popup is open and returns true when it changed the
// value. The result is true in the frame of a change.
bool choice_list(std::string_view salt, std::optional<common::Uuid> id, std::optional<float> width,
                 std::string_view closed_text, const std::function<bool()>& options);

// One option: selected when `value == current`; a click on another value stores it.
template <class T>
bool choice_option(std::string_view text, const T& value, T& current);
bool choice_option_clicked(std::string_view text, bool selected);

template <class T>
bool choice_option(std::string_view text, const T& value, T& current) {
  bool selected = value == current;
  if (choice_option_clicked(text, selected) && !selected) {
    current = value;
    return true;
  }
  return false;
}

// The screens to share, by id and name.
bool render_monitor_options(const std::vector<std::pair<std::uint64_t, std::string>>& screens, std::uint64_t& chosen);

}  // namespace ravik::gui
