// Text messages between backends on the test node: what each command sends, what the other
// side is told of it and in which order, and what a restart replays from the stored history.
#include <gtest/gtest.h>

#include "common/username.h"

#include <string>
#include <vector>

#include "core/net/endpoints_servers.h"
#include "core/session/server_members.h"
#include "core/session/servers.h"
#include "core/store/sqlite.h"
#include "core/store/store.h"
#include "crypto/mls_groups.h"
#include "crypto/mls_storage.h"
#include "i18n/i18n.h"
#include "message_support.h"
#include "testnode/loopback_server.h"

namespace ravik::backend::testing {
namespace messages_test {

// Tells whether a list holds any event of the four kinds that count as alerts here. An empty list
// gives false.
bool has_alerts(const std::vector<BackendEvent>& events) {
  for (const auto& e : events) {
    if (std::holds_alternative<event::NewMessages>(e) || std::holds_alternative<event::IncomingCall>(e) ||
        std::holds_alternative<event::ContactKeyChanged>(e) || std::holds_alternative<event::NewDevice>(e)) {
      return true;
    }
  }
  return false;
}

class BackendMessages : public ::testing::Test {
 protected:
  // The same name gives the same directory within a test, so a second backend signing in with it
  // finds what the first one stored.
  fs::path profile(const std::string& name) const { return dir_.path() / name; }

  // Both members outlive the backends, which are locals of the test bodies, so a restart meets the
  // same node and the same files.
  testnode::TestNode node_;
  ravik::testing::TempDir dir_;
};

TEST_F(BackendMessages, TextsRepliesEditsReactionsAndDeletionsReachTheOtherSideAndSurviveARestart) {
  Uuid alice_id, bob_id, conversation;
  // These ids are kept outside the block below because the replay after the restart is compared
  // with them.
  std::int64_t hello = 0, answer = 0, mention = 0;
  {
    // The end of this block destroys both backends, which is the restart: the alice created after
    // it starts from the stored profile alone.
    Backend alice;
    Backend bob;
    alice_id = sign_up(alice, node_, profile("a"), "alice").user_id;
    bob_id = sign_up(bob, node_, profile("b"), "bob").user_id;
    conversation = start_between(alice, bob, "bob");

    // A plain text: the sender's echo at once, the message and its author on the other side.
    alice.send(command::SendText{std::nullopt, "hello bob", conversation, false});
    // The count and the names together fix which events come and in which order; an extra event in
    // between would shift the names.
    auto echo = next_message_events(alice, 2);
    EXPECT_EQ(names_of(echo), (std::vector<std::string>{"NewMessages", "MessageAuthor"}));
    auto echoed = nth<event::NewMessages>(echo, 0);
    ASSERT_EQ(echoed.messages.size(), 1u);
    hello = echoed.messages[0].id;
    // The prefix marks the sender's own message and appears only in the sender's echo. The other
    // side gets the bare text, as checked below.
    EXPECT_EQ(echoed.messages[0].text, "(вы) hello bob");
    EXPECT_EQ(nth<event::MessageAuthor>(echo, 1).author_id, alice_id);
    auto got = next_message_events(bob, 3);
    // The receiver also gets MessageTimes, which the echo above does not have.
    EXPECT_EQ(names_of(got), (std::vector<std::string>{"NewMessages", "MessageTimes", "MessageAuthor"}));
    // One id stands for the message on both sides, so replies, edits and reactions can refer to it
    // from either one.
    EXPECT_EQ(nth<event::NewMessages>(got, 0).messages, (std::vector<ChatMessage>{{hello, "hello bob"}}));
    EXPECT_FALSE(nth<event::NewMessages>(got, 0).mentions_me);
    EXPECT_EQ(nth<event::MessageTimes>(got, 1).times.at(0).first, hello);
    EXPECT_EQ(nth<event::MessageAuthor>(got, 2).author_id, alice_id);

    // A reply: the plain text shown, the link after the author.
    bob.send(command::SendText{hello, "hi alice", conversation, false});
    // The reply's echo is one event longer than that of a plain text, and the link comes last,
    // when the message it hangs on is already known.
    auto reply_echo = next_message_events(bob, 3);
    EXPECT_EQ(names_of(reply_echo), (std::vector<std::string>{"NewMessages", "MessageAuthor", "ReplyTo"}));
    answer = nth<event::NewMessages>(reply_echo, 0).messages.at(0).id;
    EXPECT_EQ(nth<event::NewMessages>(reply_echo, 0).messages.at(0).text, "(вы) hi alice");
    const auto stored = node_.messages_of(conversation.to_string());
    ASSERT_FALSE(stored.empty());
    // Four events here: the three of a plain text and then the link.
    got = next_message_events(alice, 4);
    EXPECT_EQ(names_of(got), (std::vector<std::string>{"NewMessages", "MessageTimes", "MessageAuthor", "ReplyTo"}));
    EXPECT_EQ(nth<event::NewMessages>(got, 0).messages, (std::vector<ChatMessage>{{answer, "hi alice"}}));
    auto link = nth<event::ReplyTo>(got, 3);
    EXPECT_EQ(link.message_id, answer);
    EXPECT_EQ(link.reply_to, hello);

    // An edit, a reaction added and taken back, a deletion: the sender hears nothing of them.
    alice.send(command::EditMessage{"hello, bob", conversation, hello});
    // The same reaction is added and then taken back, so the flags have to arrive as true and then
    // false.
    bob.send(command::React{"👍", conversation, hello, true});
    bob.send(command::React{"👍", conversation, hello, false});
    auto edited = nth<event::MessageEdited>(next_message_events(bob, 1), 0);
    EXPECT_EQ(edited.text, "hello, bob");
    EXPECT_EQ(edited.message_id, hello);
    EXPECT_EQ(edited.editor_id, alice_id);
    // Alice's own edit was sent before these reactions. An event about it on her side would come
    // into these two and break the names.
    auto reactions = next_message_events(alice, 2);
    EXPECT_EQ(names_of(reactions), (std::vector<std::string>{"Reaction", "Reaction"}));
    EXPECT_TRUE(nth<event::Reaction>(reactions, 0).added);
    EXPECT_FALSE(nth<event::Reaction>(reactions, 1).added);
    EXPECT_EQ(nth<event::Reaction>(reactions, 1).emoji, "👍");
    EXPECT_EQ(nth<event::Reaction>(reactions, 1).user_id, bob_id);
    EXPECT_EQ(nth<event::Reaction>(reactions, 1).message_id, hello);
    // Bob deletes his own reply. The id stays in use: the replay below still lists the message and
    // then its deletion.
    bob.send(command::DeleteMessage{conversation, answer});
    auto deleted = nth<event::MessageDeleted>(next_message_events(alice, 1), 0);
    EXPECT_EQ(deleted.message_id, answer);
    EXPECT_EQ(deleted.deleter_id, bob_id);

    // A mention by name marks the batch.
    bob.send(command::SendText{std::nullopt, "@alice look", conversation, false});
    // Only the first event of this text is taken; those that follow it are left for the loop
    // below.
    auto mentioned = nth<event::NewMessages>(next_message_events(alice, 1), 0);
    mention = mentioned.messages.at(0).id;
    EXPECT_TRUE(mentioned.mentions_me);

    // The own side heard nothing of its edit, reactions or deletion.
    for (Backend* b : {&alice, &bob}) {
      // Reads what is left on each side. Looking for ErrorText as well means that a command which
      // failed quietly is noticed here.
      for (const auto& e : events_until_settled(*b)) {
        EXPECT_FALSE(std::holds_alternative<event::ErrorText>(e));
        EXPECT_FALSE(std::holds_alternative<event::MessageEdited>(e));
        EXPECT_FALSE(std::holds_alternative<event::Reaction>(e));
        EXPECT_FALSE(std::holds_alternative<event::MessageDeleted>(e));
      }
    }
  }

  // After a restart the history comes back through the same events, without any alert.
  Backend alice;
  // The same profile and user name as before, now through SignIn instead of a sign-up.
  alice.send(command::SignIn{node_.address(), profile("a").string(), "alice"});
  // Ten events: one history page, one list of times, three authors for three messages, two
  // reactions, one edit, one deletion and one reply link.
  auto replay = next_message_events(alice, 10);
  EXPECT_EQ(names_of(replay),
            (std::vector<std::string>{"HistoryMessages", "MessageTimes", "MessageAuthor", "MessageAuthor",
                                      "MessageAuthor", "Reaction", "Reaction", "MessageEdited", "MessageDeleted",
                                      "ReplyTo"}));
  auto history = nth<event::HistoryMessages>(replay, 0);
  EXPECT_EQ(history.conversation_id, conversation);
  // The page carries the texts as first sent: "hello bob" without the comma, and the deleted reply
  // still there. The edit and the deletion come after it as events, so a view has to apply them in
  // that order to show the final state.
  EXPECT_EQ(history.messages, (std::vector<ChatMessage>{{hello, "(вы) hello bob"}, {answer, "hi alice"},
                                                        {mention, "@alice look"}}));
  EXPECT_EQ(nth<event::MessageTimes>(replay, 1).times.size(), 3u);
  // Authors follow the order of the messages: index 2 belongs to hello by alice, index 3 to the
  // answer by bob.
  EXPECT_EQ(nth<event::MessageAuthor>(replay, 2).author_id, alice_id);
  EXPECT_EQ(nth<event::MessageAuthor>(replay, 3).author_id, bob_id);
  // The replayed edit has the own-message prefix because alice wrote the message; bob's live event
  // for the same edit had none.
  EXPECT_EQ(nth<event::MessageEdited>(replay, 7).text, "(вы) hello, bob");
  EXPECT_EQ(nth<event::MessageDeleted>(replay, 8).message_id, answer);
  EXPECT_EQ(nth<event::ReplyTo>(replay, 9).reply_to, hello);
  EXPECT_FALSE(has_alerts(events_until_settled(alice)));
}

TEST_F(BackendMessages, CommandsWhileSignedOutSendNothing) {
  Backend b;
  // Taken before the first command, so the comparison at the end covers all of them.
  const std::size_t before = node_.requests().size();
  const Uuid somewhere = crypto::random_uuid_v4();
  b.send(command::SendText{std::nullopt, "x https://example.com/page", somewhere, true});
  b.send(command::React{"x", somewhere, 1, true});
  b.send(command::EditMessage{"x", somewhere, 1});
  b.send(command::DeleteMessage{somewhere, 1});
  b.send(command::StartConversation{"bob", true});
  b.send(command::ForwardMessage{"x", "", Uuid{}, somewhere, std::nullopt});
  b.send(command::Refresh{});
  // The checks come after the close has finished, so they see the final state and not a moment in
  // which a command is still waiting.
  ASSERT_TRUE(b.close_and_wait(30s));
  EXPECT_TRUE(b.pending().empty());
  EXPECT_EQ(node_.requests().size(), before);
}

TEST_F(BackendMessages, AFailedSendIsOneErrorTextWithoutEchoOrPreview) {
  Backend alice;
  sign_up(alice, node_, profile("a"), "alice");
  testnode::LoopbackServer page(0);
  page.on("GET", "/p", [](const testnode::Request&) { return testnode::Reply{.body = "<title>T</title>"}; });
  // A conversation this device has no group of cannot be sent to.
  alice.send(command::SendText{std::nullopt, "see " + page.url("/p"), crypto::random_uuid_v4(), true});
  // Exactly one event is expected, which rules out an echo of the text as well as a second error.
  auto events = events_until_settled(alice);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<event::ErrorText>(events[0]));
  EXPECT_TRUE(page.requests().empty());
}

TEST_F(BackendMessages, StartingAConversationWithAnUnknownUserIsAnErrorText) {
  Backend alice;
  sign_up(alice, node_, profile("a"), "alice");
  alice.send(command::StartConversation{"nobody-here", true});
  // A list of conversations after the error would make two events, so the single one also shows
  // that no conversation was announced.
  auto events = events_until_settled(alice);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<event::ErrorText>(events[0]));
}

TEST(TypedMemberNames, SplitAtCommasWithBlanksEmptyPiecesRepeatsAndOneselfDropped) {
  // One typed text and the names expected from it, in typing order; the user's own name is "alice"
  // throughout.
  struct Case {
    std::string_view text;
    std::vector<std::string> want;
  };
  // For example " bob , carol,,dave " splits into four pieces; the blanks are trimmed and the
  // empty third piece is dropped, leaving three names. In "bob, @Bob, carol" the second piece
  // counts as a repeat in spite of the sign and the capital, and the first spelling stays.
  const Case cases[] = {
      {"bob", {"bob"}},
      {" bob , carol,,dave ", {"bob", "carol", "dave"}},
      {" , ", {}},
      {"bob, carol,", {"bob", "carol"}},
      {"bob, carol, bob", {"bob", "carol"}},
      {"bob, @Bob, carol", {"bob", "carol"}},
      {"alice, bob, carol", {"bob", "carol"}},  // one's own name is not a member twice
      {"bob, alice", {"bob"}},
      {"alice", {"alice"}},  // alone it opens one's notes
      {"alice, alice", {"alice"}},
  };
  for (const auto& c : cases) EXPECT_EQ(common::typed_member_names(c.text, "alice"), c.want) << c.text;
}

// A server channel made by a plain session, the way the client's own command makes one.
AsyncResult<void> create_server(session::SessionPtr owner, Uuid server_id, Uuid channel_id) {
  // The guard lives until the coroutine ends, so creating the group, saving it and posting the
  // server all happen under one lock.
  auto guard = co_await owner->mls_lock.lock();
  // The group is made under the channel's id. The returned state is not needed, as the next step
  // saves from the provider's storage.
  CO_TRY(mls::GroupState group, mls::create_empty_group(owner->mls, session::group_id_of(channel_id)));
  (void)group;
  // Saved before the server is posted: a failed save returns here, so the node is not told of a
  // channel whose group the owner has not stored.
  auto saving = mls::save_mls_storage(owner->mls.provider->storage, owner->store);
  CO_TRYV(co_await std::move(saving));
  auto posting = net::api_post_servers(owner->api, owner->token, server_id, "Hall", channel_id, std::nullopt);
  co_return co_await std::move(posting);
}

TEST_F(BackendMessages, AModeratorsDeletionArrivesAsModeratedDeletesAndReplaysWithoutAQuery) {
  Executor exec{1, 2};
  auto owner = plain_session(exec, node_.address(), "owner", profile("owner"));
  const Uuid server = crypto::random_uuid_v4();
  const Uuid channel = crypto::random_uuid_v4();
  must(create_server(owner, server, channel));
  std::int64_t said = 0;
  // The address at which a client asks for a channel's moderated deletions; the requests to it are
  // counted below.
  const std::string deletes_path = "/v1/conversations/" + channel.to_string() + "/moderated_deletes";
  {
    Backend bob;
    sign_up(bob, node_, profile("b"), "bob");
    // Bob is added by name, so he has to be signed up first.
    must(session::add_server_member(owner, server, "bob"));
    bob.send(command::AcceptPendingInvites{});
    // Waiting for the list makes sure that bob has joined before the owner writes.
    bob.next_of<event::Conversations>();
    said = must(session::send_message(owner, channel, "something regrettable")).id;
    EXPECT_EQ(nth<event::NewMessages>(next_message_events(bob, 1), 0).messages.at(0).id, said);

    // The owner's plain session deletes bob's view of the message by way of the server, not as an
    // ordinary message deletion, so bob must get the moderated event and no MessageDeleted.
    must(session::delete_channel_message(owner, server, channel, said));
    auto deletes = bob.next_of<event::ModeratedDeletes>();
    EXPECT_EQ(deletes.conversation_id, channel);
    EXPECT_EQ(deletes.message_ids, (std::vector<std::int64_t>{said}));
    for (const auto& e : events_until_settled(bob)) EXPECT_FALSE(std::holds_alternative<event::MessageDeleted>(e));
  }
  // Counted after the first backend is gone. One query is expected for one deletion, and the
  // number then serves as the baseline for the second run.
  const std::size_t asked = requests_to(node_, "GET", deletes_path);
  EXPECT_EQ(asked, 1u);
  Backend bob;
  bob.send(command::SignIn{node_.address(), profile("b").string(), "bob"});
  auto history = bob.next_of<event::HistoryMessages>();
  EXPECT_EQ(history.conversation_id, channel);
  for (const auto& e : events_until_settled(bob)) {
    EXPECT_FALSE(std::holds_alternative<event::MessageDeleted>(e));
    EXPECT_FALSE(std::holds_alternative<event::ModeratedDeletes>(e));
  }
  // The count has not moved, so the second run did not ask the node again.
  EXPECT_EQ(requests_to(node_, "GET", deletes_path), asked);
}

// A long history is sent a page at a time: the newest page at sign-in, each earlier one when the
// chat view asks for what lies before the first message it holds.
TEST_F(BackendMessages, ALongHistoryIsReplayedByPagesNewestFirst) {
  Uuid bob_id, conversation;
  {
    // A real sign-up and conversation create the profile and its store. The backends are closed
    // before the rows are written into the file directly.
    Backend alice;
    Backend bob;
    sign_up(alice, node_, profile("a"), "alice");
    bob_id = sign_up(bob, node_, profile("b"), "bob").user_id;
    conversation = start_between(alice, bob, "bob");
  }
  // 450 stored messages of bob's, as a long-running conversation leaves them.
  constexpr std::int64_t kFirst = 1000;
  // The ids run from 1000 to 1449. With pages of 200 that makes 1250 to 1449, then 1050 to 1249,
  // and 1000 to 1049 is left for the last page.
  constexpr std::int64_t kCount = 450;
  {
    auto conn = store::sql::Connection::open(profile("a") / store::kStoreFileName);
    ASSERT_TRUE(conn.has_value());
    auto insert = (*conn)->prepare("INSERT INTO messages (conversation_id, id, sender_user_id, text) VALUES (?, ?, ?, ?)");
    ASSERT_TRUE(insert.has_value());
    // One transaction takes all 450 rows; without it SQLite would commit after each insert.
    ASSERT_TRUE((*conn)->exec("BEGIN").has_value());
    const std::string conversation_text = conversation.to_string();
    // Bob is the sender, so alice's replay shows the bare text without the own-message prefix.
    const std::string sender_text = bob_id.to_string();
    for (std::int64_t id = kFirst; id < kFirst + kCount; ++id) {
      const std::string text = "m" + std::to_string(id);
      ASSERT_TRUE(insert->bind(1, std::string_view(conversation_text)).has_value());
      ASSERT_TRUE(insert->bind(2, id).has_value());
      ASSERT_TRUE(insert->bind(3, std::string_view(sender_text)).has_value());
      ASSERT_TRUE(insert->bind(4, std::string_view(text)).has_value());
      ASSERT_TRUE(insert->run().has_value());
      // SQLite refuses new values on a statement that has run and was not reset, so the next round
      // depends on this.
      insert->reset();
    }
    ASSERT_TRUE((*conn)->exec("COMMIT").has_value());
  }
  // Reduces a page to its ids in the order received, so that a comparison covers order as well as
  // content.
  const auto ids_of = [](const event::HistoryMessages& h) {
    std::vector<std::int64_t> ids;
    for (const auto& m : h.messages) ids.push_back(m.id);
    return ids;
  };
  // Both ends are included: span(1000, 1049) gives 50 ids.
  const auto span = [](std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> ids;
    for (std::int64_t id = first; id <= last; ++id) ids.push_back(id);
    return ids;
  };
  Backend alice;
  alice.send(command::SignIn{node_.address(), profile("a").string(), "alice"});
  auto newest = alice.next_of<event::HistoryMessages>();
  EXPECT_EQ(newest.conversation_id, conversation);
  // 1000 + 450 - 200 is 1250 and 1000 + 450 - 1 is 1449. The newest page comes first, but inside
  // it the ids still rise.
  EXPECT_EQ(ids_of(newest), span(kFirst + kCount - 200, kFirst + kCount - 1));
  EXPECT_EQ(newest.messages.back().text, "m" + std::to_string(kFirst + kCount - 1));
  // Each page says where the window asks for the one before it, until none is stored.
  EXPECT_EQ(newest.earlier_before, newest.messages.front().id);
  // Empties the queue, so that the next HistoryMessages can only be the answer to the coming
  // command.
  events_until_settled(alice);

  ASSERT_TRUE(newest.earlier_before.has_value());
  // The bound itself is not included: asking before 1250 brings a page that ends at 1249, so no
  // message comes twice.
  alice.send(command::LoadEarlierMessages{conversation, *newest.earlier_before});
  auto earlier = alice.next_of<event::HistoryMessages>();
  EXPECT_EQ(ids_of(earlier), span(kFirst + kCount - 400, kFirst + kCount - 201));
  EXPECT_EQ(earlier.earlier_before, earlier.messages.front().id);
  events_until_settled(alice);
  ASSERT_TRUE(earlier.earlier_before.has_value());
  alice.send(command::LoadEarlierMessages{conversation, *earlier.earlier_before});
  auto last = alice.next_of<event::HistoryMessages>();
  const std::vector<std::int64_t> rest = ids_of(last);
  ASSERT_GE(rest.size(), 50u);  // the rest, and the conversation's first messages before them
  // Only the last 50 ids are fixed, 1000 to 1049. How many messages the conversation itself left
  // before them is not assumed.
  EXPECT_EQ(std::vector<std::int64_t>(rest.end() - 50, rest.end()), span(kFirst, kFirst + 49));
  // An empty value is the sign that nothing earlier is stored, so a view knows when to stop
  // asking.
  EXPECT_FALSE(last.earlier_before.has_value());
  events_until_settled(alice);
  // Nothing is stored before the first message: no page comes.
  alice.send(command::LoadEarlierMessages{conversation, last.messages.front().id});
  for (const auto& e : events_until_settled(alice)) EXPECT_FALSE(std::holds_alternative<event::HistoryMessages>(e));
}

}  // namespace messages_test
}  // namespace ravik::backend::testing
