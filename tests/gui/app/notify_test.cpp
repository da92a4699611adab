// Desktop notifications on a private session bus, with a small stand-in for the desktop's
// notification service that records each notification and answers it with a click or a close.
#include "gui/app/notify.h"

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/x11_session.h"

namespace ravik::gui {
namespace notify_test {

using namespace std::chrono_literals;

// The bus name and the interface have the same text but play different parts: one is requested on
// the bus, the other qualifies the method and the signals.
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// Filled by position from the arguments of Notify, so the fields must keep that order. Of the
// hints only the number is kept.
struct Received {
  std::string app;
  std::uint32_t replaces = 0;
  std::string icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  std::size_t hints = 0;
  std::int32_t timeout = 0;
};

// Owns the service's name on the bus. Each Notify is recorded and, as its reply goes out,
// answered by the planned signal: an invoked action, or the notification closed.
class StandInService {
 public:
  // The event loop starts last, once the method and both signals are registered, so no call is
  // handled by a half-built object.
  explicit StandInService(const std::string& address) : bus_(sdbus::createSessionBusConnectionWithAddress(address)) {
    bus_->requestName(kService);
    object_ = sdbus::createObject(*bus_, kPath);
    // The D-Bus signature is derived from the lambda's parameter and return types, so their order
    // and integer widths must agree with what the notifier sends.
    object_->registerMethod("Notify").onInterface(kInterface).implementedAs(
        [this](std::string app, std::uint32_t replaces, std::string icon, std::string summary, std::string body,
               std::vector<std::string> actions, std::map<std::string, sdbus::Variant> hints,
               std::int32_t timeout) -> std::uint32_t {
          // The handler runs on the event loop's thread while the test calls answer_with and
          // received from its own, hence the lock.
          std::lock_guard lock(mu_);
          const std::uint32_t id = next_id_++;
          received_.push_back(Received{std::move(app), replaces, std::move(icon), std::move(summary), std::move(body),
                                       std::move(actions), hints.size(), timeout});
          // The signal is emitted before the id is returned, so a client cannot count on knowing
          // the id by the time the signal arrives.
          if (answer_) {
            object_->emitSignal("ActionInvoked").onInterface(kInterface).withArguments(id, *answer_);
          } else {
            object_->emitSignal("NotificationClosed").onInterface(kInterface).withArguments(id, std::uint32_t{2});
          }
          cv_.notify_all();
          return id;
        });
    object_->registerSignal("ActionInvoked").onInterface(kInterface).withParameters<std::uint32_t, std::string>();
    object_->registerSignal("NotificationClosed").onInterface(kInterface).withParameters<std::uint32_t, std::uint32_t>();
    object_->finishRegistration();
    bus_->enterEventLoopAsync();
  }
  // Stops the loop's thread before any member goes. The records and the mutex are destroyed ahead
  // of the connection, and a late Notify would otherwise use them after that.
  ~StandInService() { bus_->leaveEventLoop(); }

  // The action invoked on the next notifications; none: they are closed unclicked.
  void answer_with(std::optional<std::string> action) {
    std::lock_guard lock(mu_);
    answer_ = std::move(action);
  }
  std::vector<Received> received() {
    // The copy is made under the lock, so the caller can examine it while further notifications
    // are recorded.
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  // Declared before the object, which was created on this connection and so has to be destroyed
  // first.
  std::unique_ptr<sdbus::IConnection> bus_;
  std::unique_ptr<sdbus::IObject> object_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  std::uint32_t next_id_ = 1;
  // Unless a test says otherwise, each notification is answered as if it had been clicked.
  std::optional<std::string> answer_ = std::string("default");
};

// Polls about every millisecond and stops at the first true, without asking again. That matters
// for conditions with an effect, such as one that takes the click out of the slot.
bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Fills the whole id with one value, so different arguments give different ids.
common::Uuid uuid_of(std::uint8_t b) {
  common::Uuid id;
  id.bytes.fill(b);
  return id;
}

class NotifyTest : public ::testing::Test {
 protected:
  // The click slot belongs to the process, not to a notifier, so a click left by an earlier test
  // is drained here. When the private bus cannot be had, the test is skipped.
  void SetUp() override {
    if (!session_.missing().empty()) GTEST_SKIP() << "private bus: " << session_.missing();
    while (take_notification_click()) {
    }
  }

  testing::X11Session session_;
  // Atomic because the notifier may call the repaint function on another thread while the test
  // polls the count.
  std::atomic<int> repaints_{0};
};

TEST_F(NotifyTest, ANotificationCarriesTheAppIconEscapedBodyAndOneDefaultAction) {
  // Created before the notifier, so the name is already taken when show is called, and destroyed
  // after it.
  StandInService service(session_.bus_address());
  DbusNotifier notifier([this] { repaints_.fetch_add(1); }, session_.bus_address());
  const common::Uuid conversation = uuid_of(7);
  ASSERT_TRUE(notifier.show("Tom & <Jerry>", "a <b> & c > d", conversation).has_value());

  // Read without waiting: once show has returned a value, the service must have recorded the
  // notification.
  const auto got = service.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].app, "Ravik");
  EXPECT_EQ(got[0].replaces, 0u);
  EXPECT_EQ(got[0].icon, "ravik");
  EXPECT_EQ(got[0].summary, "Tom & <Jerry>");
  // Only the body is escaped; the summary above keeps its & and angle brackets as given.
  EXPECT_EQ(got[0].body, "a &lt;b&gt; &amp; c &gt; d");
  // The list holds pairs of key and label, so these two strings are one action: key "default",
  // label "Ravik".
  EXPECT_EQ(got[0].actions, (std::vector<std::string>{"default", "Ravik"}));
  EXPECT_EQ(got[0].hints, 0u);
  EXPECT_EQ(got[0].timeout, -1);

  // The click comes back through the slot, with a repaint.
  std::optional<common::Uuid> clicked;
  ASSERT_TRUE(wait_for([&] { return (clicked = take_notification_click()).has_value(); }, 20s));
  EXPECT_EQ(*clicked, conversation);
  EXPECT_EQ(repaints_.load(), 1);
  // Taking a click empties the slot, so the same one is not delivered twice.
  EXPECT_EQ(take_notification_click(), std::nullopt);
}

TEST_F(NotifyTest, ALaterClickReplacesAnEarlierOneNotYetTaken) {
  StandInService service(session_.bus_address());
  DbusNotifier notifier([this] { repaints_.fetch_add(1); }, session_.bus_address());
  ASSERT_TRUE(notifier.show("one", "first", uuid_of(1)).has_value());
  // Waits on the repaint count, not on the slot, because looking into the slot would take the
  // first click and leave nothing to replace.
  ASSERT_TRUE(wait_for([&] { return repaints_.load() == 1; }, 20s));
  ASSERT_TRUE(notifier.show("two", "second", uuid_of(2)).has_value());
  ASSERT_TRUE(wait_for([&] { return repaints_.load() == 2; }, 20s));
  EXPECT_EQ(take_notification_click(), uuid_of(2));
  EXPECT_EQ(take_notification_click(), std::nullopt);
}

TEST_F(NotifyTest, ANotificationClosedUnclickedLeavesTheSlotEmpty) {
  StandInService service(session_.bus_address());
  service.answer_with(std::nullopt);
  DbusNotifier notifier([this] { repaints_.fetch_add(1); }, session_.bus_address());
  ASSERT_TRUE(notifier.show("closed", "never clicked", uuid_of(3)).has_value());
  // Nothing comes of the closed one: the only click and repaint are the later one's.
  service.answer_with("default");
  ASSERT_TRUE(notifier.show("clicked", "clicked", uuid_of(4)).has_value());
  // That nothing happened cannot be waited for, so the later click serves as the marker: its
  // signal was sent after the closing one, and a single repaint then shows that the first brought
  // none.
  ASSERT_TRUE(wait_for([&] { return repaints_.load() == 1; }, 20s));
  EXPECT_EQ(take_notification_click(), uuid_of(4));
  EXPECT_EQ(repaints_.load(), 1);
}

TEST_F(NotifyTest, WithNoServiceOneNotifyLineIsWrittenAndNothingElse) {
  DbusNotifier notifier([this] { repaints_.fetch_add(1); }, session_.bus_address());
  ::testing::internal::CaptureStderr();
  notify_or_log(notifier, "title", "text", uuid_of(5));
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(written.starts_with("[notify] уведомление не показано: ")) << written;
  // Exactly one newline means the whole failure fits on one line.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
  EXPECT_EQ(take_notification_click(), std::nullopt);
  EXPECT_EQ(repaints_.load(), 0);
}

// An entity already in the text is not recognised: "&amp;" becomes "&amp;amp;". The ampersands put
// in by the escaping are not escaped again, so "<" gives "&lt;" and not "&amp;lt;".
TEST(NotificationText, MarkupCharactersBecomeEntitiesOnceEach) {
  struct Case {
    std::string text;
    std::string shown;
  };
  for (const auto& c : std::vector<Case>{{"plain", "plain"},
                                         {"<&>", "&lt;&amp;&gt;"},
                                         {"&amp;", "&amp;amp;"},
                                         {"", ""},
                                         {"привет <b>", "привет &lt;b&gt;"}}) {
    EXPECT_EQ(escape_notification_body(c.text), c.shown) << c.text;
  }
}

// Calls the handler directly, with no bus, so a plain int is enough for the count. Without the
// fixture, the test has to drain the slot itself.
TEST(NotificationAction, OnlyTheDefaultActionFillsTheSlot) {
  while (take_notification_click()) {
  }
  int repaints = 0;
  const auto repaint = [&repaints] { ++repaints; };
  on_notification_action(uuid_of(9), repaint, "dismiss");
  EXPECT_EQ(take_notification_click(), std::nullopt);
  EXPECT_EQ(repaints, 0);
  on_notification_action(uuid_of(9), repaint, "default");
  EXPECT_EQ(take_notification_click(), uuid_of(9));
  EXPECT_EQ(repaints, 1);
}

}  // namespace notify_test
}  // namespace ravik::gui
