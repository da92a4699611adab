// Desktop notifications on a private session bus, with a small stand-in for the desktop's
// notification service that records each notification and answers it with a click or a close.
#include "gui/state/notify.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/stand_in_notifications.h"
#include "support/x11_session.h"

namespace ravik::gui {
namespace notify_test {

using namespace std::chrono_literals;
using testing::StandInService;

// Checks at least once, even with a deadline of zero. A condition with side effects, such as
// taking a click, must store what it took, because it is not run again after it succeeds.
bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Fills all the bytes with one value, so different arguments give ids that are easy to tell apart.
common::Uuid uuid_of(std::uint8_t b) {
  common::Uuid id;
  id.bytes.fill(b);
  return id;
}

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!session_.missing().empty()) GTEST_SKIP() << "private bus: " << session_.missing();
    // The click slot belongs to the process, not to a notifier, so a click left by an earlier test
    // is drained first.
    while (take_notification_click()) {
    }
  }

  testing::X11Session session_;
  // Atomic because the repaint callback runs while the test's thread is only waiting. It lives in
  // the fixture so that it outlasts the notifiers the tests create.
  std::atomic<int> repaints_{0};
};

TEST_F(NotifyTest, ANotificationCarriesTheAppIconEscapedBodyAndOneDefaultAction) {
  // Started before the notifier, so the service's name is already owned when the first call goes
  // out.
  StandInService service(session_.bus_address());
  DbusNotifier notifier([this] { repaints_.fetch_add(1); }, session_.bus_address());
  const common::Uuid conversation = uuid_of(7);
  ASSERT_TRUE(notifier.show("Tom & <Jerry>", "a <b> & c > d", conversation).has_value());
  // Showing only queues the notification; this waits until the service has taken it, so the record
  // can be read.
  ASSERT_TRUE(notifier.wait_sent(20s).has_value());

  const auto got = service.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].app, "Ravik");
  EXPECT_EQ(got[0].replaces, 0u);
  EXPECT_EQ(got[0].icon, "ravik");
  // The title is sent as it is, while the body is escaped: the notification protocol allows markup
  // in the body only.
  EXPECT_EQ(got[0].summary, "Tom & <Jerry>");
  EXPECT_EQ(got[0].body, "a &lt;b&gt; &amp; c &gt; d");
  EXPECT_EQ(got[0].actions, (std::vector<std::string>{"default", "Ravik"}));
  EXPECT_EQ(got[0].hints, 0u);
  // A timeout of -1 leaves it to the desktop how long the notification stays.
  EXPECT_EQ(got[0].timeout, -1);

  // The click comes back through the slot, with a repaint.
  std::optional<common::Uuid> clicked;
  ASSERT_TRUE(wait_for([&] { return (clicked = take_notification_click()).has_value(); }, 20s));
  EXPECT_EQ(*clicked, conversation);
  EXPECT_EQ(repaints_.load(), 1);
  // Taking the click emptied the slot, so a click is acted on once.
  EXPECT_EQ(take_notification_click(), std::nullopt);
}

TEST_F(NotifyTest, ALaterClickReplacesAnEarlierOneNotYetTaken) {
  StandInService service(session_.bus_address());
  DbusNotifier notifier([this] { repaints_.fetch_add(1); }, session_.bus_address());
  ASSERT_TRUE(notifier.show("one", "first", uuid_of(1)).has_value());
  // Waits for the first click to land before the second is sent; otherwise the test would not show
  // that one replaced the other.
  ASSERT_TRUE(wait_for([&] { return repaints_.load() == 1; }, 20s));
  ASSERT_TRUE(notifier.show("two", "second", uuid_of(2)).has_value());
  ASSERT_TRUE(wait_for([&] { return repaints_.load() == 2; }, 20s));
  EXPECT_EQ(take_notification_click(), uuid_of(2));
  EXPECT_EQ(take_notification_click(), std::nullopt);
}

TEST_F(NotifyTest, ANotificationClosedUnclickedLeavesTheSlotEmpty) {
  StandInService service(session_.bus_address());
  // With no answer set, the service closes the notification instead of clicking it.
  service.answer_with(std::nullopt);
  DbusNotifier notifier([this] { repaints_.fetch_add(1); }, session_.bus_address());
  ASSERT_TRUE(notifier.show("closed", "never clicked", uuid_of(3)).has_value());
  ASSERT_TRUE(notifier.wait_sent(20s).has_value());
  // Nothing comes of the closed one: the only click and repaint are the later one's.
  service.answer_with("default");
  // That nothing happens cannot be waited for, so a second notification marks the end. Once its
  // click is in, a repaint count of 1 shows the closed one added none.
  ASSERT_TRUE(notifier.show("clicked", "clicked", uuid_of(4)).has_value());
  ASSERT_TRUE(wait_for([&] { return repaints_.load() == 1; }, 20s));
  EXPECT_EQ(take_notification_click(), uuid_of(4));
  EXPECT_EQ(repaints_.load(), 1);
}

TEST_F(NotifyTest, WithNoServiceOneNotifyLineIsWrittenAndNothingElse) {
  DbusNotifier notifier([this] { repaints_.fetch_add(1); }, session_.bus_address());
  ::testing::internal::CaptureStderr();
  notify_or_log(notifier, "title", "text", uuid_of(5));
  // Waits for the failure before the capture is read, as the line is written only once sending has
  // failed.
  const auto sent = notifier.wait_sent(20s);
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(sent.has_value());
  EXPECT_TRUE(written.starts_with("[notify] уведомление не показано: ")) << written;
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
  EXPECT_EQ(take_notification_click(), std::nullopt);
  EXPECT_EQ(repaints_.load(), 0);
}

TEST_F(NotifyTest, AServiceThatNeverAnswersLeavesTheCallerFree) {
  // The service's name is owned by a connection that reads nothing: every call to it hangs.
  auto hung = sdbus::createSessionBusConnectionWithAddress(session_.bus_address());
  // Owning the name makes calls go to this connection, but its event loop is never started, so no
  // reply comes.
  hung->requestName(testing::kNotifyService);
  {
    // The inner scope destroys the notifier while its calls still hang, so its destructor is
    // tested too, and the repaint count is read after it has stopped.
    DbusNotifier notifier([this] { repaints_.fetch_add(1); }, session_.bus_address());
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(notifier.show("title", "text", uuid_of(6)).has_value());
    // Queuing is all the caller does; the window's frame goes on while the calls hang.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_FALSE(notifier.wait_sent(300ms).has_value());
    // More than the queue holds is refused at once, not waited for.
    bool refused = false;
    // Stops at the first refusal. With the ten already queued, a queue that took all fifty would
    // fail the test.
    for (int i = 0; i < 40 && !refused; ++i) refused = !notifier.show("title", "text", std::nullopt).has_value();
    EXPECT_TRUE(refused);
  }
  EXPECT_EQ(repaints_.load(), 0);
}

TEST(NotificationText, MarkupCharactersBecomeEntitiesOnceEach) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // "&amp;" becoming "&amp;amp;" shows that input is never taken as already escaped. Each
  // character is replaced once: escaping "&" after "<" would turn "&lt;" into "&amp;lt;".
  for (const auto& c : std::vector<Case>{{"plain", "plain"},
                                         {"<&>", "&lt;&amp;&gt;"},
                                         {"&amp;", "&amp;amp;"},
                                         {"", ""},
                                         {"привет <b>", "привет &lt;b&gt;"}}) {
    EXPECT_EQ(escape_notification_body(c.text), c.shown) << c.text;
  }
}

TEST(NotificationAction, OnlyTheDefaultActionFillsTheSlot) {
  // This test has no fixture, so it drains the shared slot itself.
  while (take_notification_click()) {
  }
  int repaints = 0;
  const auto repaint = [&repaints] { ++repaints; };
  // Called directly, without a bus, so the effect is there on return and a plain counter will do.
  on_notification_action(uuid_of(9), repaint, "dismiss");
  EXPECT_EQ(take_notification_click(), std::nullopt);
  EXPECT_EQ(repaints, 0);
  on_notification_action(uuid_of(9), repaint, "default");
  EXPECT_EQ(take_notification_click(), uuid_of(9));
  EXPECT_EQ(repaints, 1);
}

}  // namespace notify_test
}  // namespace ravik::gui
