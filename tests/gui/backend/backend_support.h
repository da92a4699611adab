#pragma once
// An in-process backend driven as the interface drives it: commands go in on the command
// channel, events come out of the event channel, and every wait has a deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/executor.h"
#include "core/session/groups.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "crypto/identity.h"
#include "crypto/primitives.h"
#include "gui/backend/thread.h"
#include "support/test_loop.h"
#include "support/temp_dir.h"
#include "testnode/test_node.h"

namespace ravik::backend::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Short delays so that reconnections happen within a test; the error delay stays far above the
// clean one so the two can be told apart by time alone.
inline BackendOptions quick_options() {
  BackendOptions o;
  o.tick_period = 50ms;
  o.listen.after_clean_end = 20ms;
  o.listen.after_error = 1500ms;
  return o;
}

class Backend {
 public:
  // `queued` is on the command channel before the backend starts.
  explicit Backend(BackendOptions options = quick_options(), std::vector<BackendCommand> queued = {}) {
    auto [command_tx, command_rx] = make_channel<BackendCommand>();
    auto [event_tx, event_rx] = make_channel<BackendEvent>();
    for (auto& c : queued) command_tx.send(std::move(c));
    commands_.emplace(std::move(command_tx));
    events_.emplace(std::move(event_rx));
    options.served = [this](LoopSource source, const BackendWake* wake) {
      std::lock_guard lock(mu_);
      served_.push_back(source);
      served_at_.push_back(std::chrono::steady_clock::now());
      if (wake != nullptr) {
        if (const auto* batch = std::get_if<wake::FetchedMessages>(wake)) batches_.push_back(*batch);
      }
    };
    BackendThreadOptions thread_options;
    thread_options.loop = std::move(options);
    thread_options.workers = 2;
    thread_options.on_exit = [this] {
      std::lock_guard lock(mu_);
      exited_ = true;
      exit_cv_.notify_all();
    };
    spawn_backend(std::move(event_tx), [this] { repaints_.fetch_add(1); }, std::move(command_rx),
                  std::move(thread_options));
  }
  ~Backend() {
    if (!close_and_wait(60s)) ADD_FAILURE() << "the backend thread did not end";
  }
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  void send(BackendCommand command) { commands_->send(std::move(command)); }

  // Closes the command channel as a closing window does; true once the thread has ended.
  bool close_and_wait(std::chrono::milliseconds deadline) {
    commands_.reset();
    std::unique_lock lock(mu_);
    return exit_cv_.wait_for(lock, deadline, [this] { return exited_; });
  }
  bool exited() {
    std::lock_guard lock(mu_);
    return exited_;
  }

  // The next event not yet taken by a `next` call, waiting for it.
  BackendEvent next(std::chrono::milliseconds deadline = 30s) {
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      pull();
      if (cursor_ < seen_.size()) return seen_[cursor_++];
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("no event within the deadline");
      std::this_thread::sleep_for(1ms);
    }
  }
  // The next event of type E; events of other types before it are passed over.
  template <class E>
  E next_of(std::chrono::milliseconds deadline = 30s) {
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("no such event within the deadline");
      BackendEvent e = next(left);
      if (auto* hit = std::get_if<E>(&e)) return std::move(*hit);
    }
  }
  // Every event that arrived so far and no `next` call has taken.
  std::vector<BackendEvent> pending() {
    pull();
    std::vector<BackendEvent> out(seen_.begin() + static_cast<std::ptrdiff_t>(cursor_), seen_.end());
    cursor_ = seen_.size();
    return out;
  }

  std::vector<LoopSource> served() {
    std::lock_guard lock(mu_);
    return served_;
  }
  // When each item of `served` was taken up.
  std::vector<std::chrono::steady_clock::time_point> served_times() {
    std::lock_guard lock(mu_);
    return served_at_;
  }
  std::vector<wake::FetchedMessages> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  int repaints() const { return repaints_.load(); }

 private:
  void pull() {
    for (auto& e : events_->drain()) seen_.push_back(std::move(e));
  }

  std::optional<Sender<BackendCommand>> commands_;
  std::optional<Receiver<BackendEvent>> events_;
  std::vector<BackendEvent> seen_;
  std::size_t cursor_ = 0;
  std::atomic<int> repaints_{0};
  std::mutex mu_;
  std::condition_variable exit_cv_;
  bool exited_ = false;
  std::vector<LoopSource> served_;
  std::vector<std::chrono::steady_clock::time_point> served_at_;
  std::vector<wake::FetchedMessages> batches_;
};

// A plain session of its own (no backend), for the other side of a conversation.
inline session::SessionPtr plain_session(Executor& exec, const std::string& address, const std::string& user,
                                         const fs::path& dir, std::optional<crypto::IdentityKeys> keys = {}) {
  auto connect = [&]() -> AsyncResult<session::SessionPtr> {
    fs::create_directories(dir);
    auto opening = store::Store::open(exec.blocking(), dir / store::kStoreFileName);
    CO_TRY(store::Store opened, co_await std::move(opening));
    auto st = std::make_shared<store::Store>(std::move(opened));
    crypto::IdentityKeys identity = keys ? *keys : *crypto::IdentityKeys::from_seed(crypto::random_bytes(32));
    auto connecting = session::finish_connect(address, user, dir, std::nullopt, std::move(identity), st, false);
    co_return co_await std::move(connecting);
  };
  auto r = ravik::testing::TestLoop::shared().run(connect(), 30s);
  if (!r.has_value()) throw std::runtime_error("plain session: " + r.error().text());
  return *r;
}

template <class T>
T must(asio::awaitable<Result<T>> op, std::chrono::milliseconds deadline = 30s) {
  Result<T> r = ravik::testing::TestLoop::shared().run(std::move(op), deadline);
  if (!r.has_value()) throw std::runtime_error("operation failed: " + r.error().text());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

inline std::size_t requests_to(const testnode::TestNode& node, std::string_view method, std::string_view path) {
  std::size_t n = 0;
  for (const auto& r : node.requests()) n += (r.method == method && r.path == path) ? 1 : 0;
  return n;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace ravik::backend::testing
