/*
 * Follows reports on channel messages from a member to the server's owner, and checks what
 * deleting or dismissing them does on both backends and on the node. The fixture signs up two
 * backends on one test node and puts both into a server, and small helpers post, report and read
 * back. Waiting for an answer also takes it out of that backend's queue, so the order of the calls
 * matters. Where a whole command is judged, its events are gathered up to the closing report list.
 * One test works without the fixture and sends its commands signed out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "membership_support.h"
#include "message_support.h"

namespace ravik::backend::testing {
namespace moderation_test {

// A server of `owner` whose first channel `member` belongs to as well.
struct Guild {
  Uuid server;
  // The channel's id, which also serves as the conversation id when texts are sent and reported.
  Uuid general;
};

// The steps depend on each other: the owner waits for the member list before the member accepts,
// as otherwise there might be no invite to accept yet. The member's wait for Servers then shows
// that the joining is done.
Guild guild_of(Backend& owner, Backend& member, const std::string& member_name) {
  owner.send(command::CreateServer{"Guild", std::nullopt});
  auto created = owner.next_of<event::ServerCreated>();
  owner.send(command::AddServerMember{member_name, created.server_id});
  owner.next_of<event::ServerMembers>();
  member.send(command::AcceptPendingInvites{});
  member.next_of<event::Servers>();
  return Guild{created.server_id, created.channel_id};
}

// Sends a text without a preview and returns the id from its echo. The next NewMessages in the
// queue is taken for that echo, so no other message should be waiting there.
std::int64_t post(Backend& b, const Uuid& conversation, const std::string& text) {
  b.send(command::SendText{std::nullopt, text, conversation, false});
  auto sent = b.next_of<event::NewMessages>();
  EXPECT_EQ(sent.messages.size(), 1u);
  return sent.messages.at(0).id;
}

// Returns only after ReportSent, so a moderator who asks for the list afterwards finds the report,
// and reports made one after another keep their order.
void report(Backend& b, const Uuid& conversation, std::int64_t message, const std::string& text) {
  b.send(command::ReportMessage{text, conversation, message});
  b.next_of<event::ReportSent>();
}

// Keeps the order of the list, so comparing the result checks the order too.
std::vector<std::int64_t> report_messages(const event::Reports& reports) {
  std::vector<std::int64_t> out;
  for (const auto& r : reports.reports) out.push_back(r.message_id);
  return out;
}

// Asks the node's own storage rather than a backend, since a message hidden from view might still
// be stored.
bool stored_on_node(const testnode::TestNode& node, const Uuid& conversation, std::int64_t message) {
  const auto messages = node.messages_of(conversation.to_string());
  return std::ranges::any_of(messages, [&](const testnode::StoredMessage& m) { return m.id == message; });
}

// The events of one command, up to and including its last one, of type Last.
template <class Last>
std::vector<BackendEvent> events_through(Backend& b) {
  // The first event of type Last ends the collection and is its last element, so callers may read
  // it with back(). Later events stay in the queue.
  std::vector<BackendEvent> out;
  for (;;) {
    out.push_back(b.next());
    if (std::holds_alternative<Last>(out.back())) return out;
  }
}

// Counts the events of type E; the cast is there because count_if returns a signed number.
template <class E>
std::size_t count_of(const std::vector<BackendEvent>& events) {
  return static_cast<std::size_t>(std::ranges::count_if(events, [](const BackendEvent& e) { return std::holds_alternative<E>(e); }));
}

// Gives the position of the first E, or the size of the list if there is none. A missing event
// would thus seem to come last, so the counts are asserted before positions are compared.
template <class E>
std::size_t index_of(const std::vector<BackendEvent>& events) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (std::holds_alternative<E>(events[i])) return i;
  }
  return events.size();
}

// Alice owns a server whose first channel Bob belongs to.
class BackendModeration : public ::testing::Test {
 protected:
  // Bob has to exist before the owner can add him by name, so both sign-ups come before the
  // server.
  void SetUp() override {
    sign_up(alice_, node_, dir_.path(), "alice", 1);
    sign_up(bob_, node_, dir_.path(), "bob", 2);
    g_ = guild_of(alice_, bob_, "bob");
  }

  // The node and the directory are declared before the backends and so are destroyed after them.
  testnode::TestNode node_;
  ravik::testing::TempDir dir_;
  Backend alice_{eager_sync_options()};
  Backend bob_{eager_sync_options()};
  Guild g_;
};

TEST_F(BackendModeration, AReportReachesTheModeratorsWhoDeleteOrDismissIt) {
  // Bob writes both messages and reports them himself, which is why he appears below as reporter
  // and as author.
  const std::int64_t first = post(bob_, g_.general, "buy cheap pills");
  const std::int64_t second = post(bob_, g_.general, "not so bad");

  report(bob_, g_.general, first, "buy cheap pills");
  report(bob_, g_.general, second, "not so bad");
  // The reporter gives no reason; the node_ is told so explicitly.
  for (const auto& r : node_.requests()) {
    if (r.method != "POST" || r.path != "/v1/reports") continue;
    const auto body = nlohmann::json::parse(r.body);
    // The key must be present with a null value; a body without the key would fail.
    EXPECT_TRUE(body.contains("reason") && body["reason"].is_null()) << r.body;
    EXPECT_EQ(body["conversation_id"], g_.general.to_string());
  }

  // Only those who may manage messages read the reports.
  bob_.send(command::FetchReports{g_.server});
  EXPECT_FALSE(bob_.next_of<event::ErrorText>().text.empty());
  alice_.send(command::FetchReports{g_.server});
  auto listed = alice_.next_of<event::Reports>();
  EXPECT_EQ(listed.server_id, g_.server);
  // Asserted, not merely expected, because the entries are read by index from here on.
  ASSERT_EQ(report_messages(listed), (std::vector<std::int64_t>{first, second}));
  EXPECT_EQ(listed.reports[0].text, "buy cheap pills");
  EXPECT_EQ(listed.reports[0].reporter_username, std::optional<std::string>("bob"));
  EXPECT_EQ(listed.reports[0].author_username, std::optional<std::string>("bob"));

  // Deleted: the message goes from the node_, both sides hide it, the report is closed.
  alice_.send(command::ResolveReport{command::ReportTarget{g_.general, first}, "deleted", g_.server, listed.reports[0].id});
  // Takes in everything the command caused, up to the fresh list of reports that closes it.
  auto resolving = events_through<event::Reports>(alice_);
  ASSERT_EQ(count_of<event::ModeratedDeletes>(resolving), 1u);
  EXPECT_EQ(count_of<event::ErrorText>(resolving), 0u);
  for (const auto& e : resolving) {
    if (const auto* hidden = std::get_if<event::ModeratedDeletes>(&e)) {
      EXPECT_EQ(hidden->conversation_id, g_.general);
      EXPECT_EQ(hidden->message_ids, std::vector<std::int64_t>{first});
    }
  }
  // The closing list was read after the resolving: the first report is gone and the second
  // remains.
  EXPECT_EQ(report_messages(std::get<event::Reports>(resolving.back())), std::vector<std::int64_t>{second});
  EXPECT_FALSE(stored_on_node(node_, g_.general, first));
  // Bob sent no command for this; the deletion by alice reaches him on its own.
  auto hidden_for_bob = bob_.next_of<event::ModeratedDeletes>();
  EXPECT_EQ(hidden_for_bob.conversation_id, g_.general);
  EXPECT_EQ(hidden_for_bob.message_ids, std::vector<std::int64_t>{first});

  // Dismissed: only the report goes.
  alice_.send(command::ResolveReport{std::nullopt, "dismissed", g_.server, listed.reports[1].id});
  // With no target given there is nothing to delete, so only the report list should come.
  auto dismissing = events_through<event::Reports>(alice_);
  EXPECT_EQ(count_of<event::ModeratedDeletes>(dismissing), 0u);
  EXPECT_TRUE(std::get<event::Reports>(dismissing.back()).reports.empty());
  EXPECT_TRUE(stored_on_node(node_, g_.general, second));
  // Besides the message still being stored, no request to delete it was ever made.
  EXPECT_EQ(requests_to(node_, "DELETE", "/v1/servers/" + g_.server.to_string() + "/channels/" + g_.general.to_string() +
                                            "/messages/" + std::to_string(second)),
            0u);
}

TEST_F(BackendModeration, AFailedStepIsShownAndTheReportListStillFollows) {
  const std::int64_t first = post(bob_, g_.general, "one");
  const std::int64_t second = post(bob_, g_.general, "two");
  // Only the first message is reported. The second is kept for the moderator's deletion at the
  // end.
  report(bob_, g_.general, first, "one");
  alice_.send(command::FetchReports{g_.server});
  const std::int64_t report_id = alice_.next_of<event::Reports>().reports.at(0).id;
  // Requests to this path show whether the resolving step was tried at all.
  const std::string resolve_path =
      "/v1/servers/" + g_.server.to_string() + "/reports/" + std::to_string(report_id) + "/resolve";

  // The message cannot be deleted: the report is not resolved and stays listed.
  alice_.send(command::ResolveReport{command::ReportTarget{g_.general, 987654}, "deleted", g_.server, report_id});
  // The report id is real but no message has the id 987654, so the first of the two steps fails.
  auto not_deleted = events_through<event::Reports>(alice_);
  EXPECT_EQ(count_of<event::ErrorText>(not_deleted), 1u);
  EXPECT_EQ(count_of<event::ModeratedDeletes>(not_deleted), 0u);
  EXPECT_EQ(report_messages(std::get<event::Reports>(not_deleted.back())), std::vector<std::int64_t>{first});
  // Deleting comes first, and its failure stops the command before the report is touched.
  EXPECT_EQ(requests_to(node_, "POST", resolve_path), 0u);

  // The deletion works but the report is unknown: the deletion is shown all the same.
  alice_.send(command::ResolveReport{command::ReportTarget{g_.general, first}, "deleted", g_.server, report_id + 100});
  // Now the message exists and the report id does not, so the first step succeeds and the second
  // one fails.
  auto not_resolved = events_through<event::Reports>(alice_);
  ASSERT_EQ(count_of<event::ErrorText>(not_resolved), 1u);
  ASSERT_EQ(count_of<event::ModeratedDeletes>(not_resolved), 1u);
  // The error comes first, then the deletions, then the list.
  EXPECT_LT(index_of<event::ErrorText>(not_resolved), index_of<event::ModeratedDeletes>(not_resolved));
  // The report is still listed although its message is gone, since nothing resolved it.
  EXPECT_EQ(report_messages(std::get<event::Reports>(not_resolved.back())), std::vector<std::int64_t>{first});
  EXPECT_FALSE(stored_on_node(node_, g_.general, first));

  // A report the node refuses (the reporter is not in that conversation) is not called sent.
  bob_.send(command::ReportMessage{"elsewhere", *common::parse_uuid("5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b"), 1});
  EXPECT_FALSE(bob_.next_of<event::ErrorText>().text.empty());
  for (const auto& e : events_until_settled(bob_)) EXPECT_FALSE(std::holds_alternative<event::ReportSent>(e));

  // A plain member may not delete others' messages as a moderator.
  bob_.send(command::ModeratorDelete{g_.server, g_.general, second});
  // The message is bob's own, so what is refused here is the moderator's way of deleting it.
  EXPECT_FALSE(bob_.next_of<event::ErrorText>().text.empty());
  EXPECT_TRUE(stored_on_node(node_, g_.general, second));

  // The owner may: the moderated deletions come back, and nothing else is said.
  alice_.send(command::ModeratorDelete{g_.server, g_.general, second});
  auto deleted = alice_.next_of<event::ModeratedDeletes>();
  // The event lists the channel's moderated deletions so far, so the first message from the
  // earlier step is in it as well.
  EXPECT_EQ(deleted.message_ids, (std::vector<std::int64_t>{first, second}));
  alice_.send(command::FetchModeratedDeletes{g_.general});
  EXPECT_EQ(alice_.next_of<event::ModeratedDeletes>().message_ids, (std::vector<std::int64_t>{first, second}));
  for (const auto& e : alice_.pending()) EXPECT_FALSE(std::holds_alternative<event::ErrorText>(e));
}

TEST(BackendModerationSignedOut, CommandsSendNothing) {
  testnode::TestNode node;
  Backend backend;
  const Uuid c = *common::parse_uuid("4f0c2d1e-9b3a-4e55-8c21-6d7e8f9a0b1c");
  backend.send(command::ReportMessage{"x", c, 1});
  backend.send(command::FetchReports{c});
  backend.send(command::ResolveReport{command::ReportTarget{c, 1}, "deleted", c, 1});
  backend.send(command::FetchModeratedDeletes{c});
  backend.send(command::ModeratorDelete{c, c, 1});
  backend.send(command::FetchAdminPanel{});
  backend.send(command::AdminAction{"POST", "/admin/invites", std::nullopt});
  backend.send(command::SetCallEncryption{false, c});
  backend.send(command::SetServerVoiceDefault{false, c});
  backend.send(command::FetchConversationMembers{c});
  // Carries the node's address itself, so it works without a session and can mark the end of the
  // row.
  backend.send(command::FetchNodeInfo{node.address()});
  // Commands are served in order: once the last one answers, the others were dropped silently.
  backend.next_of<event::NodeInfoLoaded>();
  // Anything left in the queue is a failure; the index tells which kind of event it was.
  for (const auto& e : backend.pending()) ADD_FAILURE() << "event " << e.index();
  // The single request is the one for the node's information.
  EXPECT_EQ(node.requests().size(), 1u);
}

}  // namespace moderation_test
}  // namespace ravik::backend::testing
