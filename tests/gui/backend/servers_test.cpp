/*
 * Drives servers, channels, roles, invites and bans through Backend objects that talk to a test
 * node. A test sends a command, waits for the events that answer it, and then checks the node's
 * member list, its request log or the local store. The log shows where a refusal was decided: an
 * unchanged count means the client stopped the command, a new request means the node answered it.
 * Events queue up per backend, so each step has to consume its own answers before the next one
 * looks for an event of the same type.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "membership_support.h"
#include "testnode/node_servers.h"

namespace ravik::backend::testing {
namespace servers_test {

bool lists_server(const std::vector<wire::ServerSummary>& servers, const Uuid& id) {
  return std::ranges::any_of(servers, [&](const wire::ServerSummary& s) { return s.id == id; });
}

// Returns a pointer into the given event, or nullptr if no name matches exactly. A temporary event
// may be passed only when the result is used within the same expression, as in the comparisons
// with nullptr below.
const wire::ServerMember* member_named(const event::ServerMembers& members, std::string_view name) {
  for (const auto& m : members.members) {
    if (m.username == name) return &m;
  }
  return nullptr;
}

// Compares the path alone, so a query string does not matter. The prefix form serves paths that
// end in an id, such as the members of a server.
std::size_t requests_with_prefix(const testnode::TestNode& node, std::string_view method, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& r : node.requests()) n += (r.method == method && r.path.starts_with(prefix)) ? 1 : 0;
  return n;
}

// Filters by path but returns the full target with its query, in the order of the node's log. This
// tells a plain removal from a ban, which uses the same method and path.
std::vector<std::string> request_targets(const testnode::TestNode& node, std::string_view method,
                                         std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& r : node.requests()) {
    if (r.method == method && r.path.starts_with(prefix)) out.push_back(r.target);
  }
  return out;
}

// The server, its first channel and the owner's creation events.
struct MadeServer {
  Uuid server;
  Uuid general;
};

// Creates the server as the owner and waits for the confirmation, whose ids later commands need.
// With no channel name the event must report "general"; with "lobby" it must report "lobby".
MadeServer make_server(Backend& owner, std::string name, std::optional<std::string> first_channel) {
  owner.send(command::CreateServer{name, first_channel});
  auto created = owner.next_of<event::ServerCreated>();
  EXPECT_EQ(created.server_name, name);
  EXPECT_EQ(created.channel_name, first_channel.value_or("general"));
  return MadeServer{created.server_id, created.channel_id};
}

// Adds the user and waits for the owner's notice and member list.
void add_to_server(Backend& owner, const Uuid& server, const std::string& name) {
  owner.send(command::AddServerMember{name, server});
  // The notice repeats the name as it was typed: adding "@bob" is confirmed with "@bob", not with
  // "bob". Reading both events here also keeps them from being taken for the answer to a later
  // command.
  EXPECT_EQ(owner.next_of<event::InfoText>().text, catalogue_text("gui-backend-spawn-backend-31", "username", name));
  owner.next_of<event::ServerMembers>();
}

// The spellings "Bob" and "@bob" must both reach the account "bob". The second half bans bob and
// shows that a refused add leaves the channel's message and welcome requests as they were.
TEST(BackendServers, NamesAreAddedAsTypedAndABannedUserGetsNoCommit) {
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  Backend alice(eager_sync_options());
  Backend bob(eager_sync_options());
  sign_up(alice, node, dir.path(), "alice", 1);
  const Uuid bob_id = sign_up(bob, node, dir.path(), "bob", 2);
  const MadeServer made = make_server(alice, "Guild", std::nullopt);
  const std::string channel = "/v1/conversations/" + made.general.to_string();

  add_to_server(alice, made.server, "Bob");
  EXPECT_EQ(testnode::channel_member_names(node, made.general.to_string()), (std::vector<std::string>{"alice", "bob"}));
  // Takes bob out again so that the second spelling is tested by a real addition and not by a
  // member who is already there.
  alice.send(command::KickServerMember{made.server, bob_id});
  alice.next_of<event::ServerMembers>();
  EXPECT_EQ(testnode::channel_member_names(node, made.general.to_string()), (std::vector<std::string>{"alice"}));
  add_to_server(alice, made.server, "@bob");
  EXPECT_EQ(testnode::channel_member_names(node, made.general.to_string()), (std::vector<std::string>{"alice", "bob"}));

  alice.send(command::BanServerMember{std::nullopt, made.server, bob_id});
  // The moderation lists are the last answer to a ban. Waiting for them also uses up the member
  // list that the ban produced, so the one read further down belongs to the fetch.
  alice.next_of<event::ModerationLists>();
  // The counts are taken after the ban, because the additions and removals before it may have
  // posted to the same paths. Only the refused add and what follows it are measured.
  const std::size_t commits = requests_to(node, "POST", channel + "/messages");
  const std::size_t welcomes = requests_to(node, "POST", channel + "/welcome");
  alice.send(command::AddServerMember{"bob", made.server});
  alice.next_of<event::ErrorText>();
  alice.send(command::Refresh{});
  // The counts are compared once this later command has been answered and not right after the
  // error, so a commit that follows the refusal would be counted as well.
  alice.send(command::FetchServerMembers{made.server});
  auto members = alice.next_of<event::ServerMembers>();
  EXPECT_EQ(member_named(members, "bob"), nullptr);
  EXPECT_EQ(requests_to(node, "POST", channel + "/messages"), commits);
  EXPECT_EQ(requests_to(node, "POST", channel + "/welcome"), welcomes);
}

// A first channel left unnamed is "general" for the owner at once, for a member from the first
// channel listing on, and for the owner again after signing in anew.
TEST(BackendServers, AnUnnamedFirstChannelIsGeneralForEveryMemberAndAfterARestart) {
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  // Both backends live only inside this lambda. They are destroyed before alice's profile is
  // opened again below, and the expected entry is all that is carried over.
  const ChannelEntry general_entry = [&] {
    Backend alice(eager_sync_options());
    Backend bob(eager_sync_options());
    sign_up(alice, node, dir.path(), "alice", 1);
    sign_up(bob, node, dir.path(), "bob", 2);
    const MadeServer made = make_server(alice, "Guild", std::nullopt);
    add_to_server(alice, made.server, "bob");
    // Bob is already a member on the node, but his own client has to accept the invitation before
    // he asks for the channel listing.
    bob.send(command::AcceptPendingInvites{});
    bob.next_of<event::Conversations>();
    bob.send(command::FetchServerChannels{made.server});
    const ChannelEntry want{made.general, "general", false};
    EXPECT_EQ(bob.next_of<event::ServerChannels>().channels, std::vector<ChannelEntry>{want});
    return want;
  }();
  Backend alice(eager_sync_options());
  // Signs in from the profile folder alone, without a secret, so the name cannot come from the
  // memory of the backend that created the server.
  alice.send(command::SignIn{node.address(), (dir.path() / "alice").string(), "alice"});
  alice.next_of<event::SignedIn>();
  const auto servers = alice.next_of<event::Servers>().servers;
  // Stops the test before servers[0] would read from an empty list.
  ASSERT_EQ(servers.size(), 1u);
  alice.send(command::FetchServerChannels{servers[0].id});
  EXPECT_EQ(alice.next_of<event::ServerChannels>().channels, std::vector<ChannelEntry>{general_entry});
}

// Follows one member through the whole course: request by link, addition, refused commands, role,
// kick, timed ban and unban. The request counts are totals for the node, so the expected numbers
// include what the owner sent earlier in the test.
TEST(BackendServers, MemberIsInvitedGivenARoleKickedBannedAndUnbanned) {
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  Backend alice(eager_sync_options());
  Backend bob(eager_sync_options());
  const Uuid alice_id = sign_up(alice, node, dir.path(), "alice", 1);
  const Uuid bob_id = sign_up(bob, node, dir.path(), "bob", 2);
  const MadeServer made = make_server(alice, "Guild", "lobby");
  const Uuid s = made.server;
  const std::string base = "/v1/servers/" + s.to_string();

  // This is the one POST to the server's channels that the count further down expects.
  alice.send(command::CreateChannel{"secret", s, true, true});
  auto secret = alice.next_of<event::ChannelCreated>();
  EXPECT_TRUE(secret.is_private);
  EXPECT_EQ(secret.name, "secret");

  alice.send(command::CreateServerInvite{s});
  auto link = alice.next_of<event::ServerInviteLink>();
  EXPECT_TRUE(link.link.starts_with(node.address() + "/join/")) << link.link;
  auto invites = alice.next_of<event::ModerationLists>();
  // Each list in this event is optional: absent means that this answer does not carry it, while
  // present and empty means there are no entries. Creating an invite brings the invites but not
  // the bans.
  ASSERT_TRUE(invites.invites.has_value());
  EXPECT_EQ(invites.invites->size(), 1u);
  EXPECT_FALSE(invites.bans.has_value());

  // Opening the link does not make bob a member. It leaves a join request, which the owner then
  // sees and answers by adding him by name.
  bob.send(command::OpenServerInvite{link.link});
  EXPECT_EQ(bob.next_of<event::InfoText>().text, catalogue_text("gui-backend-open-link-1"));
  alice.send(command::FetchServerJoinRequests{s});
  auto requests = alice.next_of<event::ServerJoinRequests>();
  ASSERT_EQ(requests.requests.size(), 1u);
  EXPECT_EQ(requests.requests[0].username, "bob");
  add_to_server(alice, s, "bob");

  bob.send(command::AcceptPendingInvites{});
  bob.next_of<event::Conversations>();
  EXPECT_TRUE(lists_server(bob.next_of<event::Servers>().servers, s));
  // One fetch is answered with five events: channels, categories, emojis, stickers and slow modes.
  // All are read here, so that none is left over for the later steps.
  bob.send(command::FetchServerChannels{s});
  // The private channel is not shown to someone outside it.
  EXPECT_EQ(bob.next_of<event::ServerChannels>().channels,
            (std::vector<ChannelEntry>{ChannelEntry{made.general, "lobby", false}}));
  EXPECT_TRUE(bob.next_of<event::ServerCategories>().categories.empty());
  bob.next_of<event::ServerEmojis>();
  bob.next_of<event::ServerStickers>();
  EXPECT_TRUE(bob.next_of<event::ChannelSlowModes>().seconds.empty());

  // Without any permission bit: the client refuses before any changing request.
  const std::string no_rights = catalogue_text("core-require-own-server-permission-1");
  bob.send(command::CreateChannel{"mine", s, false, true});
  EXPECT_EQ(bob.next_of<event::ErrorText>().text, no_rights);
  bob.send(command::CreateServerRole{"boss", s, 8, 1});
  EXPECT_EQ(bob.next_of<event::ErrorText>().text, no_rights);
  bob.send(command::KickServerMember{s, alice_id});
  EXPECT_EQ(bob.next_of<event::ErrorText>().text, no_rights);
  bob.send(command::CreateServerInvite{s});
  EXPECT_EQ(bob.next_of<event::ErrorText>().text, no_rights);
  // The single channel and the single invite are the owner's. Bob's four refused commands added
  // nothing to any of these counts.
  EXPECT_EQ(requests_to(node, "POST", base + "/channels"), 1u);
  EXPECT_EQ(requests_to(node, "POST", base + "/roles"), 0u);
  EXPECT_EQ(requests_with_prefix(node, "DELETE", base + "/members/"), 0u);
  EXPECT_EQ(requests_to(node, "POST", base + "/invites"), 1u);

  // What the client leaves to the node, the node refuses with its own text.
  bob.send(command::SetSlowMode{s, made.general, 30});
  EXPECT_FALSE(bob.next_of<event::ErrorText>().text.empty());
  // One request here, unlike the zeros above, shows that the command left the client and was
  // turned down by the node.
  EXPECT_EQ(requests_to(node, "PUT", base + "/channels/" + made.general.to_string() + "/slow_mode"), 1u);
  bob.send(command::SetMemberRole{"moderator", made.general, bob_id});
  EXPECT_FALSE(bob.next_of<event::ErrorText>().text.empty());
  EXPECT_EQ(requests_to(node, "PATCH", "/v1/conversations/" + made.general.to_string() + "/members/" +
                                           bob_id.to_string() + "/role"),
            1u);
  bob.send(command::UnbanServerMember{s, alice_id});
  EXPECT_FALSE(bob.next_of<event::ErrorText>().text.empty());
  // Takes what follows the last slash, so a link ending in "/join/" and an id gives the id. The
  // dereference requires that part to be a valid UUID.
  const Uuid invite_id = *common::parse_uuid(link.link.substr(link.link.rfind('/') + 1));
  bob.send(command::RevokeServerInvite{s, invite_id});
  EXPECT_FALSE(bob.next_of<event::ErrorText>().text.empty());
  bob.send(command::TransferServerOwnership{s, bob_id});
  EXPECT_EQ(bob.next_of<event::ErrorText>().text, catalogue_text("core-check-status-11"));
  // Bob's refused unban and revoke must not be followed by refreshed moderation lists, so
  // everything still queued for him is looked through.
  for (const auto& e : bob.pending()) EXPECT_FALSE(std::holds_alternative<event::ModerationLists>(e));

  // The owner slows the channel down: the map shows it.
  alice.send(command::SetSlowMode{s, made.general, 30});
  EXPECT_EQ(alice.next_of<event::ChannelSlowModes>().seconds.at(made.general), 30);

  // The role carries the permission bits 1 | 2 = 3. Once bob holds it, his kick is no longer
  // refused for missing rights but because its target is the owner.
  alice.send(command::CreateServerRole{"mods", s, 1 | 2, 10});
  EXPECT_EQ(alice.next_of<event::InfoText>().text, catalogue_text("gui-backend-spawn-backend-39", "name", "mods"));
  auto roles = alice.next_of<event::ServerRoles>();
  auto mods = std::ranges::find_if(roles.roles, [](const wire::ServerRoleInfo& r) { return r.name == "mods"; });
  // The iterator is dereferenced from here on and points into roles, which therefore has to stay
  // alive until its last use below.
  ASSERT_NE(mods, roles.roles.end());
  alice.send(command::SetServerMemberRole{s, bob_id, mods->id});
  EXPECT_EQ(alice.next_of<event::InfoText>().text, catalogue_text("gui-backend-spawn-backend-28"));
  auto after_role = alice.next_of<event::ServerMembers>();
  ASSERT_NE(member_named(after_role, "bob"), nullptr);
  EXPECT_EQ(member_named(after_role, "bob")->role_name, "mods");

  // Now bob may kick, but not the owner; and the owner takes no role from anyone.
  bob.send(command::KickServerMember{s, alice_id});
  EXPECT_EQ(bob.next_of<event::ErrorText>().text, catalogue_text("core-remove-server-member-impl-1"));
  alice.send(command::SetServerMemberRole{s, alice_id, mods->id});
  EXPECT_EQ(alice.next_of<event::ErrorText>().text, catalogue_text("core-remove-server-member-impl-1"));
  // Both attempts on the owner ended in the client: neither a removal nor a role change for alice
  // was sent.
  EXPECT_EQ(requests_with_prefix(node, "DELETE", base + "/members/"), 0u);
  EXPECT_EQ(requests_to(node, "PATCH", base + "/members/" + alice_id.to_string() + "/role"), 0u);

  alice.send(command::KickServerMember{s, bob_id});
  EXPECT_EQ(alice.next_of<event::InfoText>().text, catalogue_text("gui-backend-spawn-backend-32"));
  EXPECT_EQ(member_named(alice.next_of<event::ServerMembers>(), "bob"), nullptr);
  EXPECT_EQ(testnode::channel_member_names(node, made.general.to_string()), std::vector<std::string>{"alice"});

  add_to_server(alice, s, "bob");
  // 86400 seconds are 24 * 60 * 60, one day. The number must appear unchanged in the query of the
  // ban request.
  alice.send(command::BanServerMember{86400, s, bob_id});
  EXPECT_EQ(alice.next_of<event::InfoText>().text, catalogue_text("gui-backend-spawn-backend-33"));
  EXPECT_EQ(member_named(alice.next_of<event::ServerMembers>(), "bob"), nullptr);
  auto banned = alice.next_of<event::ModerationLists>();
  ASSERT_TRUE(banned.bans.has_value());
  ASSERT_EQ(banned.bans->size(), 1u);
  EXPECT_EQ((*banned.bans)[0].username, "bob");
  ASSERT_TRUE(banned.log.has_value());
  // A ban refreshes the bans and the log, but leaves the invites absent.
  EXPECT_FALSE(banned.invites.has_value());
  const std::string member_path = base + "/members/" + bob_id.to_string();
  // Kick and ban are both a DELETE on the same member path, and only the query tells them apart.
  // The plain target comes first because the kick was sent first.
  EXPECT_EQ(request_targets(node, "DELETE", member_path),
            (std::vector<std::string>{member_path, member_path + "?ban=true&ban_duration_secs=86400"}));

  alice.send(command::UnbanServerMember{s, bob_id});
  EXPECT_EQ(alice.next_of<event::InfoText>().text, catalogue_text("gui-backend-spawn-backend-34"));
  auto unbanned = alice.next_of<event::ModerationLists>();
  ASSERT_TRUE(unbanned.bans.has_value());
  // Here the list is present and empty: it was loaded again and bob is no longer in it.
  EXPECT_TRUE(unbanned.bans->empty());
  // A banned name is answered with an error instead of the notice this helper expects, so a
  // successful addition shows that the ban is really gone.
  add_to_server(alice, s, "bob");
}

// The three accounts see the end of a server from different sides: alice hands it over and leaves,
// bob deletes it, and carol learns of the deletion only when she refreshes. The local stores are
// checked along with the events.
TEST(BackendServers, OwnershipMovesTheOldOwnerLeavesAndTheDeletedServerDisappears) {
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  Backend alice(eager_sync_options());
  Backend bob(eager_sync_options());
  Backend carol(eager_sync_options());
  sign_up(alice, node, dir.path(), "alice", 1);
  const Uuid bob_id = sign_up(bob, node, dir.path(), "bob", 2);
  sign_up(carol, node, dir.path(), "carol", 3);
  const MadeServer made = make_server(alice, "Guild", std::nullopt);
  const Uuid s = made.server;
  add_to_server(alice, s, "bob");
  add_to_server(alice, s, "carol");
  carol.send(command::AcceptPendingInvites{});
  carol.next_of<event::Conversations>();
  EXPECT_TRUE(lists_server(carol.next_of<event::Servers>().servers, s));
  EXPECT_EQ(stored_conversation_ids(dir.path() / "carol"), std::vector<std::string>{made.general.to_string()});

  // A message kept in the channel's history, to see it go with the leave.
  const std::string general = made.general.to_string();
  // Opens alice's store again on each call and counts the rows there, so the number reflects what
  // is on disk and not what an event reported.
  auto stored_messages = [&] {
    return must(store::conversation_messages(open_profile_store(dir.path() / "alice"), general)).size();
  };
  must(store::insert_message(open_profile_store(dir.path() / "alice"), general, 1, "x", "hello", std::nullopt));
  EXPECT_EQ(stored_messages(), 1u);

  alice.send(command::LeaveServer{s});
  // An owner cannot leave. The history must survive the refusal, so the local rows may go only
  // after the node has accepted the leave.
  EXPECT_EQ(alice.next_of<event::ErrorText>().text, catalogue_text("core-check-status-10"));
  EXPECT_EQ(stored_messages(), 1u);

  alice.send(command::TransferServerOwnership{s, bob_id});
  EXPECT_EQ(alice.next_of<event::InfoText>().text, catalogue_text("gui-backend-spawn-backend-37"));
  auto members = alice.next_of<event::ServerMembers>();
  ASSERT_NE(member_named(members, "bob"), nullptr);
  // The handover is read from the refreshed member list, and the request log shows that a single
  // PUT was enough for it.
  EXPECT_TRUE(member_named(members, "bob")->is_owner);
  EXPECT_EQ(request_targets(node, "PUT", "/v1/servers/" + s.to_string() + "/owner").size(), 1u);

  alice.send(command::LeaveServer{s});
  EXPECT_EQ(alice.next_of<event::InfoText>().text, catalogue_text("gui-backend-spawn-backend-35"));
  EXPECT_FALSE(lists_server(alice.next_of<event::Servers>().servers, s));
  // Checked after the new server list has arrived. By then the successful leave has also removed
  // the channel's history from alice's store.
  EXPECT_EQ(stored_messages(), 0u);

  // Bob was added as an ordinary member; the deletion works for him because the ownership moved to
  // him above.
  bob.send(command::DeleteServer{s});
  EXPECT_EQ(bob.next_of<event::InfoText>().text, catalogue_text("gui-backend-spawn-backend-36"));
  EXPECT_FALSE(lists_server(bob.next_of<event::Servers>().servers, s));
  carol.send(command::RefreshServers{});
  EXPECT_FALSE(lists_server(carol.next_of<event::Servers>().servers, s));
  // The next membership sync drops the deleted server's channel from the member's store.
  carol.send(command::AcceptPendingInvites{});
  // The notice marks the end of the sync. Reading the store before it could still find the
  // channel.
  EXPECT_EQ(carol.next_of<event::InfoText>().text, catalogue_text("gui-backend-spawn-backend-5"));
  EXPECT_TRUE(stored_conversation_ids(dir.path() / "carol").empty());
}

}  // namespace servers_test
}  // namespace ravik::backend::testing
