// Desktop notifications through the freedesktop notification service on D-Bus.
#include <sdbus-c++/sdbus-c++.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "gui/state/notify.h"

namespace ravik::gui {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kAppName = "Ravik";
constexpr const char* kIcon = "ravik";
constexpr const char* kDefaultAction = "default";

// At most this many notifications wait to be sent or answered, and this many shown ones are remembered for
// their clicks; a notification past either bound is dropped or forgotten, never waited for.
constexpr std::size_t kMaxWaiting = 16;
constexpr std::size_t kMaxLive = 32;
// Signals the service sent before the reply that gave their notification's id.
constexpr std::size_t kMaxEarly = 16;
// A service that never replies gives its place in the queue back after this time, through the
// error reply.
constexpr std::chrono::seconds kNotifyTimeout{10};

std::unique_ptr<sdbus::IConnection> open_bus(const std::optional<std::string>& address) {
  if (address) return sdbus::createSessionBusConnectionWithAddress(*address);
  return sdbus::createSessionBusConnection();
}

struct Pending {
  std::string summary, body;
  std::optional<common::Uuid> conversation;
};

struct Signalled {
  std::uint32_t id = 0;
  std::optional<std::string> action;  // none: closed
};

}  // namespace

// The one thread that talks to the service. It alone touches the bus: it sends each queued
// notification without waiting for the reply and waits, in one poll, for replies, signals and
// new notifications.
struct DbusNotifier::Worker {
  // Called on the worker thread, so it must be fit to run outside the window's thread.
  std::function<void()> repaint;
  std::optional<std::string> bus_address;

  std::mutex mutex;
  std::condition_variable idle;
  std::deque<Pending> waiting;  // guarded by mutex
  // Counts from show() until finished(), so the bound covers both queued notifications and those
  // awaiting a reply.
  std::size_t in_flight = 0;    // guarded by mutex
  Result<void> last{};          // guarded by mutex
  bool stop = false;            // guarded by mutex
  int wake_fd = -1;

  // The worker thread's own.
  std::unique_ptr<sdbus::IConnection> bus;
  std::unique_ptr<sdbus::IProxy> proxy;
  // Shown notifications that can still be clicked, oldest first.
  std::deque<std::pair<std::uint32_t, std::optional<common::Uuid>>> live;
  std::deque<Signalled> early;
  std::size_t unanswered = 0;  // sent, reply not yet in

  // The counter keeps a wake written before the worker reaches poll, so it is not lost; one read
  // collects several of them.
  void wake() const {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  // Must run once for each notification taken from the queue, and without the mutex held, since it
  // locks it itself.
  void finished(Result<void> result) {
    if (!result) fmt::print(stderr, "[notify] уведомление не показано: {}\n", result.error().text());
    std::lock_guard lock(mutex);
    last = std::move(result);
    --in_flight;
    idle.notify_all();
  }

  // The first signal for a remembered id removes it, so a click acts once. An unknown id may
  // belong to a notification whose reply is still on its way, so the signal is kept for
  // on_shown().
  void on_signal(std::uint32_t id, std::optional<std::string> action) {
    for (auto it = live.begin(); it != live.end(); ++it) {
      if (it->first != id) continue;
      auto conversation = it->second;
      live.erase(it);
      if (action) on_notification_action(conversation, repaint, *action);
      return;
    }
    early.push_back(Signalled{id, std::move(action)});
    if (early.size() > kMaxEarly) early.pop_front();
  }

  // If "default" for id 7 arrives before the reply that names 7, on_signal() has put it in
  // `early`; it is acted on here and the id never enters `live`. An early closing just drops the
  // notification.
  void on_shown(std::uint32_t id, std::optional<common::Uuid> conversation) {
    for (auto it = early.begin(); it != early.end(); ++it) {
      if (it->id != id) continue;
      auto action = std::move(it->action);
      early.erase(it);
      if (action) on_notification_action(conversation, repaint, *action);
      return;
    }
    live.emplace_back(id, conversation);
    if (live.size() > kMaxLive) live.pop_front();
  }

  // The handlers run on the worker thread, inside processPendingRequest() in run(), which is why
  // `live` and `early` need no lock. They must be in place before finishRegistration(). If a step
  // throws, send() disconnects, so no half-made connection stays behind.
  void connect() {
    bus = open_bus(bus_address);
    proxy = sdbus::createProxy(*bus, kService, kPath);
    proxy->uponSignal("ActionInvoked").onInterface(kInterface).call([this](std::uint32_t id, std::string action) {
      on_signal(id, std::move(action));
    });
    proxy->uponSignal("NotificationClosed").onInterface(kInterface).call([this](std::uint32_t id, std::uint32_t) {
      on_signal(id, std::nullopt);
    });
    proxy->finishRegistration();
  }

  // The proxy uses the connection and therefore goes first. With `bus` empty, the next send()
  // connects afresh; calling this without a connection does no harm.
  void disconnect() {
    proxy.reset();
    bus.reset();
    live.clear();
    early.clear();
    // Replies that can no longer come.
    for (; unanswered > 0; --unanswered) finished(fail("шина уведомлений закрыта"));
  }

  void send(Pending p) {
    try {
      if (!bus) connect();
      // The list alternates action keys and their labels, so this offers a single action.
      const std::vector<std::string> actions{kDefaultAction, kAppName};
      const std::map<std::string, sdbus::Variant> hints;
      // Copied for the reply handler, which runs after `p` is gone.
      const auto conversation = p.conversation;
      // Zero asks for a new notification instead of replacing one, and -1 leaves the expiry to the
      // service.
      proxy->callMethodAsync("Notify")
          .onInterface(kInterface)
          .withTimeout(kNotifyTimeout)
          .withArguments(std::string(kAppName), std::uint32_t{0}, std::string(kIcon), p.summary,
                         escape_notification_body(p.body), actions, hints, std::int32_t{-1})
          .uponReplyInvoke([this, conversation](const sdbus::Error* error, std::uint32_t id) {
            --unanswered;
            if (error != nullptr) {
              finished(fail(error->getName() + ": " + error->getMessage()));
              return;
            }
            // Comes before finished(), so that the id is already known for clicks when wait_sent()
            // returns.
            on_shown(id, conversation);
            finished({});
          });
      // Counted only once the call has been made. With two unanswered and a third that throws,
      // disconnect() finishes two and the handler below one; counting earlier would finish the
      // third twice.
      ++unanswered;
    } catch (const sdbus::Error& e) {
      disconnect();
      finished(fail(e.getName() + ": " + e.getMessage()));
    }
  }

  void run() {
    for (;;) {
      std::deque<Pending> batch;
      {
        std::lock_guard lock(mutex);
        // Notifications still queued at this point are not sent.
        if (stop) break;
        // Taking the whole queue lets sending go on without the mutex: show() is not held up by
        // the bus, and finished() can lock it.
        batch.swap(waiting);
      }
      for (auto& p : batch) send(std::move(p));
      std::vector<pollfd> fds{{wake_fd, POLLIN, 0}};
      int timeout_ms = -1;
      if (bus) {
        // Asked anew each round, after sending, because send() may open or drop the connection and
        // add a reply timeout.
        const auto poll_data = bus->getEventLoopPollData();
        fds.push_back({poll_data.fd, static_cast<short>(poll_data.events), 0});
        if (poll_data.timeout_usec != std::numeric_limits<std::uint64_t>::max()) {
          const std::uint64_t now = static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                  .count());
          // The deadline is a point on the steady clock, and one already past gives 0. Rounding up
          // avoids waking just before it and spinning: 1500 microseconds become 2 ms. The cap
          // keeps the value within int; waking early only costs another round.
          const std::uint64_t left = poll_data.timeout_usec > now ? poll_data.timeout_usec - now : 0;
          timeout_ms = static_cast<int>(std::min<std::uint64_t>((left + 999) / 1000, 60'000));
        }
      }
      (void)::poll(fds.data(), fds.size(), timeout_ms);
      // Without this read the descriptor would stay readable and each later poll would return at
      // once.
      if ((fds[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_fd, &count, sizeof count);
      }
      if (!bus) continue;
      try {
        // Runs until nothing is left, since messages already read from the socket would not make
        // poll return again.
        while (bus->processPendingRequest()) {
        }
      } catch (const sdbus::Error& e) {
        // The bus went away: what was shown can no longer be clicked.
        fmt::print(stderr, "[notify] шина уведомлений закрыта: {}\n", e.getMessage());
        disconnect();
      }
    }
    disconnect();
  }
};

DbusNotifier::DbusNotifier(std::function<void()> repaint, std::optional<std::string> bus_address)
    : worker_(std::make_unique<Worker>()) {
  // Everything the worker reads is set before its thread starts, so these fields need no lock.
  worker_->repaint = std::move(repaint);
  worker_->bus_address = std::move(bus_address);
  worker_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // A thread that cannot be started leaves the program in no state to go on.
  thread_ = std::thread([w = worker_.get()] { w->run(); });
}

// The flag must be set before the wake, or the worker could go back to sleep without seeing it.
// The descriptor is closed after the join because the worker polls it until then.
DbusNotifier::~DbusNotifier() {
  {
    std::lock_guard lock(worker_->mutex);
    worker_->stop = true;
  }
  worker_->wake();
  thread_.join();
  ::close(worker_->wake_fd);
}

// Success means queued, not shown. The check and the count share one lock, so concurrent callers
// cannot pass the bound: with 16 in flight the next call fails.
Result<void> DbusNotifier::show(const std::string& summary, const std::string& body,
                                std::optional<common::Uuid> conversation) {
  {
    std::lock_guard lock(worker_->mutex);
    if (worker_->in_flight >= kMaxWaiting) return fail("очередь уведомлений полна");
    worker_->waiting.push_back(Pending{summary, body, conversation});
    ++worker_->in_flight;
  }
  worker_->wake();
  return {};
}

Result<void> DbusNotifier::wait_sent(std::chrono::milliseconds limit) {
  std::unique_lock lock(worker_->mutex);
  if (!worker_->idle.wait_for(lock, limit, [this] { return worker_->in_flight == 0; })) {
    return fail("служба уведомлений не ответила");
  }
  // Each finished notification overwrites this, so a later success hides an earlier failure.
  return worker_->last;
}

std::shared_ptr<Notifier> default_notifier(std::function<void()> repaint) {
  return std::make_shared<DbusNotifier>(std::move(repaint));
}

// Reads the source once, so an ampersand written as part of an entity is not escaped again.
std::string escape_notification_body(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void on_notification_action(std::optional<common::Uuid> conversation, const std::function<void()>& repaint,
                            std::string_view action) {
  if (action != kDefaultAction) return;
  // Stored before the repaint is asked for, so that the frame it causes finds the click. Without a
  // conversation the repaint is still requested.
  if (conversation) store_notification_click(*conversation);
  if (repaint) repaint();
}

}  // namespace ravik::gui
