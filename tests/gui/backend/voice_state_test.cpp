// The loop's speaker lists and the report of a send that ran on its own task.
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "gui/backend/sent_callback.h"
#include "gui/backend/voice_state.h"
#include "i18n/i18n.h"

namespace ravik::backend {
namespace voice_state_test {

using namespace std::chrono_literals;

// Zero but for byte 15, so `n` alone tells two ids apart, and id(3) sorts before id(9) as the
// lists below expect.
Uuid id(std::uint8_t n) {
  Uuid u;
  u.bytes.fill(0);
  u.bytes[15] = n;
  return u;
}

struct Events {
  Receiver<BackendEvent> rx;
  EmitPair emit;
  int repaints = 0;

  // The channel is made once and handed on as a pair, so `rx` reads what `emit` sends.
  Events() : Events(make_channel<BackendEvent>()) {}
  // The repaint callback holds `this`: an Events has to stay where it was built, or repaints would
  // be counted in the old object.
  explicit Events(std::pair<Sender<BackendEvent>, Receiver<BackendEvent>> ch)
      : rx(std::move(ch.second)), emit{std::move(ch.first), [this] { ++repaints; }} {}

  // Drains without waiting, so it sees only what was emitted before the call, and a second call
  // returns only newer events.
  std::vector<BackendEvent> take() {
    std::vector<BackendEvent> out;
    while (auto e = rx.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // Empties the channel too: events of other kinds are dropped here, not left for a later take().
  std::vector<event::RoomSpeakers> speakers() {
    std::vector<event::RoomSpeakers> out;
    for (auto& e : take()) {
      if (auto* s = std::get_if<event::RoomSpeakers>(&e)) out.push_back(std::move(*s));
    }
    return out;
  }
};

TEST(PublishRoomSpeakers, ARoomsFirstListIsSentEvenWhenEmpty) {
  Events events;
  BackendVoiceState voice = new_voice_state();
  const auto t0 = std::chrono::steady_clock::now();
  voice.last_heard[id(1)][id(7)] = t0 - 21s;  // heard, but too long ago
  publish_room_speakers(voice, events.emit, t0);
  auto sent = events.speakers();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].conversation_id, id(1));
  EXPECT_TRUE(sent[0].user_ids.empty());
  // The empty list is recorded under the room. That entry tells "published as empty" from "never
  // published", and at() would throw without it.
  EXPECT_TRUE(voice.published_speakers.at(id(1)).empty());

  publish_room_speakers(voice, events.emit, t0 + 2s);
  EXPECT_TRUE(events.speakers().empty()) << "the same empty list is not sent again";
}

TEST(PublishRoomSpeakers, SendsSortedListsOnlyWhenTheyChange) {
  Events events;
  BackendVoiceState voice = new_voice_state();
  const auto t0 = std::chrono::steady_clock::now();
  voice.last_heard[id(1)][id(9)] = t0;
  // The older speaker has the lower id and is added second, so the expected order can come neither
  // from insertion nor from latest heard first.
  voice.last_heard[id(1)][id(3)] = t0 - 20s;  // exactly 20 s still counts
  publish_room_speakers(voice, events.emit, t0);
  auto first = events.speakers();
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(first[0].user_ids, (std::vector<Uuid>{id(3), id(9)}));

  publish_room_speakers(voice, events.emit, t0);
  EXPECT_TRUE(events.speakers().empty());

  // One nanosecond later the older one has left; later still the room is empty once.
  publish_room_speakers(voice, events.emit, t0 + 1ns);
  // At t0 + 1ns, id(3) was heard 20 s and 1 ns ago, past the limit, while id(9) is 1 ns old and
  // stays.
  auto second = events.speakers();
  ASSERT_EQ(second.size(), 1U);
  EXPECT_EQ(second[0].user_ids, (std::vector<Uuid>{id(9)}));
  // id(9) is now 21 s old, so the list goes from one speaker to none, which is a change and is
  // sent.
  publish_room_speakers(voice, events.emit, t0 + 21s);
  auto third = events.speakers();
  ASSERT_EQ(third.size(), 1U);
  EXPECT_TRUE(third[0].user_ids.empty());
  publish_room_speakers(voice, events.emit, t0 + 23s);
  EXPECT_TRUE(events.speakers().empty());
}

TEST(SentCallback, AFailureShowsTheErrorsOwnMessageWithoutItsCauses) {
  Events events;
  SentContext context{events.emit, id(1), id(2)};
  // context() wraps the first error: "the upload stopped" is the outer message, "socket closed"
  // its cause, which must not reach the text.
  const Error error = Error("socket closed").context("the upload stopped");
  const std::string saved(i18n::current_language());
  i18n::set_language("en");
  sent_callback(context, std::unexpected(error));
  // The language is shared by the whole process, so it is put back before the first ASSERT, which
  // could leave the test early.
  i18n::set_language(saved);
  auto sent = events.take();
  ASSERT_EQ(sent.size(), 1U);
  const auto* text = std::get_if<event::ErrorText>(&sent[0]);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text, "the file was not sent: the upload stopped");
  EXPECT_EQ(events.repaints, 1);
}

TEST(SentCallback, ASuccessIsTheOwnMessageThenItsAuthor) {
  Events events;
  SentContext context{events.emit, id(1), id(2)};
  // The pair carries the message id and its body; 42 must come back in both events.
  sent_callback(context, std::pair<std::int64_t, std::string>{42, R"({"kind":"ravik.file.v2"})"});
  auto sent = events.take();
  // The order matters to this check: the message comes first, then the author event that refers to
  // it by id.
  ASSERT_EQ(sent.size(), 2U);
  const auto* messages = std::get_if<event::NewMessages>(&sent[0]);
  ASSERT_NE(messages, nullptr);
  EXPECT_EQ(messages->conversation_id, id(1));
  ASSERT_EQ(messages->messages.size(), 1U);
  EXPECT_EQ(messages->messages[0].id, 42);
  const auto* author = std::get_if<event::MessageAuthor>(&sent[1]);
  ASSERT_NE(author, nullptr);
  EXPECT_EQ(author->author_id, id(2));
  EXPECT_EQ(author->message_id, 42);
}

}  // namespace voice_state_test
}  // namespace ravik::backend
