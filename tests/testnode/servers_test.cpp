// Servers on the test node: a new server with its first channel conversation, the node's own
// permission and rank rules on changes, private channels shown to their members only, bans,
// join requests through an invite, and Welcomes to someone being added to a channel.
#include <gtest/gtest.h>

#include "testnode/node_servers.h"
#include "testnode/node_test_client.h"

namespace ravik::testnode {
namespace servers_test {

using testing::Answer;
using testing::b64;
using testing::json;
using testing::NodeClient;
using testing::User;

// Drives the node's HTTP interface as three users and checks the status codes and listings that
// come back. Before each test SetUp has the owner create one server with one channel, under ids
// picked here. The helpers add members, make roles and hand them out, each sending one request
// with the token of whoever acts. Tests usually change something as one user, then read it back as
// the same or another one. Order matters: a user is added to the server before getting a role,
// being kicked or joining a private channel.
class TestNodeServers : public ::testing::Test {
 protected:
  // Declaration order is construction order: the client is built on the node, and the users are
  // made through the client. Destruction runs the other way, so the node outlives its client.
  TestNode node;
  NodeClient client{node};
  User owner = testing::make_user(client, "owner");
  User mod = testing::make_user(client, "mod");
  User pleb = testing::make_user(client, "pleb");
  // Both ids are chosen by the caller and sent in the create request, so paths can be built
  // without reading a reply.
  std::string server_id = testing::random_uuid();
  std::string general_id = testing::random_uuid();

  void SetUp() override {
    json body = json::object();
    body["channel_id"] = general_id;
    // Null rather than left out: the node then picks the name itself, which the first test checks.
    body["first_channel_name"] = nullptr;
    body["name"] = "Hall";
    body["server_id"] = server_id;
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
    // that was not created.
    ASSERT_EQ(client.call("POST", "/servers", body, owner.token).status, 200);
  }

  // The tail brings its own leading slash and, if needed, a query: "/bans" becomes
  // "/servers/<id>/bans".
  std::string path(const std::string& tail) const { return "/servers/" + server_id + tail; }

  // Returns the whole answer instead of asserting, because some callers expect a refusal and look
  // at the status or the error code.
  Answer add(const User& by, const std::string& username) {
    json body = json::object();
    body["username"] = username;
    return client.call("POST", path("/members"), body, by.token);
  }

  // Acts as the owner. The permissions are a bit mask and the rank is a number to compare. The
  // status check is an EXPECT because the ASSERT macros return void and do not compile in a
  // function with a result.
  std::string make_role(const std::string& name, int permissions, int rank) {
    json body = json::object();
    body["name"] = name;
    body["permissions"] = permissions;
    body["rank"] = rank;
    Answer a = client.call("POST", path("/roles"), body, owner.token);
    EXPECT_EQ(a.status, 200);
    return a.body["roleId"].get<std::string>();
  }

  // A later assignment replaces an earlier one; the kick test relies on this when it moves pleb
  // from rank 5 to rank 4.
  Answer assign(const User& by, const User& to, const std::string& role_id) {
    json body = json::object();
    body["role_id"] = role_id;
    return client.call("PATCH", path("/members/" + to.user_id + "/role"), body, by.token);
  }
};

TEST_F(TestNodeServers, ANewServerListsItsOwnerAndItsFirstChannelConversation) {
  Answer servers = client.call("GET", "/servers", std::nullopt, owner.token);
  ASSERT_EQ(servers.status, 200);
  // Fatal, because the lines below index the first element.
  ASSERT_EQ(servers.body.size(), 1u);
  EXPECT_EQ(servers.body[0]["id"], server_id);
  EXPECT_EQ(servers.body[0]["name"], "Hall");
  EXPECT_EQ(servers.body[0]["isOwner"], true);
  // The create request said nothing about calls, so this is the node's own default.
  EXPECT_EQ(servers.body[0]["voiceEncryptedDefault"], true);

  Answer channels = client.call("GET", path("/channels"), std::nullopt, owner.token);
  ASSERT_EQ(channels.status, 200);
  ASSERT_EQ(channels.body.size(), 1u);
  EXPECT_EQ(channels.body[0]["id"], general_id);
  EXPECT_EQ(channels.body[0]["isPrivate"], false);
  // Made without a name, the first channel is named as the client names it locally.
  EXPECT_EQ(channels.body[0]["name"], "general");

  // The channel is a conversation of its own under the channel's id.
  Answer mine = client.call("GET", "/conversations/mine", std::nullopt, owner.token);
  ASSERT_EQ(mine.status, 200);
  // Searches the serialised reply for the id, so the check does not depend on how the entries are
  // laid out.
  EXPECT_NE(mine.body.dump().find(general_id), std::string::npos);
  Answer role = client.call("GET", "/conversations/" + general_id + "/my_role", std::nullopt, owner.token);
  EXPECT_EQ(role.body["role"], "owner");

  // A stranger has no authority and sees neither the server nor its channels.
  Answer stranger = client.call("GET", path("/my_role"), std::nullopt, pleb.token);
  // Being a stranger shows in three ways: this question succeeds with a null authority, the server
  // list comes back empty, and the channel list is refused with 403.
  ASSERT_EQ(stranger.status, 200);
  EXPECT_TRUE(stranger.body["authority"].is_null());
  EXPECT_EQ(client.call("GET", "/servers", std::nullopt, pleb.token).body.size(), 0u);
  EXPECT_EQ(client.call("GET", path("/channels"), std::nullopt, pleb.token).status, 403);
}

TEST_F(TestNodeServers, ChangesNeedThePermissionBitAndAHigherRank) {
  ASSERT_EQ(add(owner, "mod").status, 200);
  ASSERT_EQ(add(owner, "pleb").status, 200);
  // An ordinary member may neither invite, nor kick, nor make channels or roles.
  EXPECT_EQ(add(pleb, "owner").status, 403);
  EXPECT_EQ(client.call("DELETE", path("/members/" + mod.user_id), std::nullopt, pleb.token).status, 403);
  // The body is complete, with the same fields the owner sends successfully in other tests, so the
  // 403 concerns the sender and not the request's form.
  json channel = json::object();
  channel["channel_id"] = testing::random_uuid();
  channel["is_private"] = false;
  channel["name"] = "x";
  channel["voice_encrypted"] = true;
  EXPECT_EQ(client.call("POST", path("/channels"), channel, pleb.token).status, 403);
  EXPECT_EQ(client.call("GET", path("/join_requests"), std::nullopt, pleb.token).status, 403);

  // Three roles around one rank: mod's is 5, "same" ties with it and "lower" is 4. The two bits
  // combine to 0x0a, read back at the end.
  const std::string kicker = make_role("kicker", 0x02 | 0x08, 5);
  const std::string same = make_role("same", 0, 5);
  const std::string lower = make_role("lower", 0, 4);
  ASSERT_EQ(assign(owner, mod, kicker).status, 200);
  // A role at the assigner's own rank cannot be handed out by it.
  EXPECT_EQ(assign(mod, pleb, same).status, 403);
  // The assignment just refused to mod works for the owner, so the refusal depended on who asked
  // and not on the role.
  ASSERT_EQ(assign(owner, pleb, same).status, 200);
  Answer authority = client.call("GET", path("/members/" + pleb.user_id + "/role"), std::nullopt, mod.token);
  EXPECT_EQ(authority.body["authority"]["rank"], 5);
  EXPECT_EQ(authority.body["authority"]["isOwner"], false);
  // Equal rank is not enough; the owner can never be removed.
  EXPECT_EQ(client.call("DELETE", path("/members/" + pleb.user_id), std::nullopt, mod.token).status, 403);
  EXPECT_EQ(client.call("DELETE", path("/members/" + owner.user_id), std::nullopt, mod.token).status, 403);
  // Only pleb's rank changes, from 5 to 4. Mod's rights stay as they were, so the same kick going
  // from 403 to 200 is down to rank alone.
  ASSERT_EQ(assign(owner, pleb, lower).status, 200);
  EXPECT_EQ(client.call("DELETE", path("/members/" + pleb.user_id), std::nullopt, mod.token).status, 200);
  Answer members = client.call("GET", path("/members"), std::nullopt, owner.token);
  // The owner and mod are left after the kick, with the owner listed first, hence index 1 for mod.
  ASSERT_EQ(members.body.size(), 2u);
  EXPECT_EQ(members.body[1]["username"], "mod");
  EXPECT_EQ(members.body[1]["roleName"], "kicker");
  EXPECT_EQ(members.body[1]["permissions"], 0x0a);
}

TEST_F(TestNodeServers, TheCallDefaultOfNewChannelsNeedsTheChannelsPermission) {
  ASSERT_EQ(add(owner, "mod").status, 200);
  ASSERT_EQ(add(owner, "pleb").status, 200);
  // Mod gets the single bit 0x04 while pleb stays without a role, so the same request sent by both
  // differs in that right.
  ASSERT_EQ(assign(owner, mod, make_role("builder", 0x04, 5)).status, 200);
  const json off = json({{"voiceEncrypted", false}});
  EXPECT_EQ(client.call("PUT", path("/voice_default"), off, pleb.token).status, 403);
  // Sent by mod, who holds the permission, so that the 400 comes from the string in place of a
  // boolean and is not hidden by a 403.
  EXPECT_EQ(client.call("PUT", path("/voice_default"), json({{"voiceEncrypted", "no"}}), mod.token).status, 400);
  // Neither refused request may have changed the stored value.
  EXPECT_EQ(client.call("GET", "/servers", std::nullopt, owner.token).body[0]["voiceEncryptedDefault"], true);
  EXPECT_EQ(client.call("PUT", path("/voice_default"), off, mod.token).status, 200);
  EXPECT_EQ(client.call("GET", "/servers", std::nullopt, owner.token).body[0]["voiceEncryptedDefault"], false);
  // A new channel starts unencrypted; the existing one keeps its mode.
  json channel = json::object();
  channel["channel_id"] = testing::random_uuid();
  channel["is_private"] = false;
  channel["name"] = "talk";
  channel["voice_encrypted"] = false;
  ASSERT_EQ(client.call("POST", path("/channels"), channel, owner.token).status, 200);
  // The first channel was made in SetUp, while the server's default was still true.
  EXPECT_EQ(client.call("GET", "/conversations/" + general_id + "/voice_encrypted", std::nullopt, owner.token)
                .body["voiceEncrypted"],
            true);
}

TEST_F(TestNodeServers, ABannedUserCannotComeBackUntilTheBanIsLifted) {
  ASSERT_EQ(add(owner, "pleb").status, 200);
  // The ban travels in the query of an ordinary kick. An hour is long enough to be still running
  // when pleb is added again below.
  Answer kicked = client.call("DELETE", path("/members/" + pleb.user_id + "?ban=true&ban_duration_secs=3600"),
                              std::nullopt, owner.token);
  ASSERT_EQ(kicked.status, 200);
  Answer bans = client.call("GET", path("/bans"), std::nullopt, owner.token);
  ASSERT_EQ(bans.body.size(), 1u);
  EXPECT_EQ(bans.body[0]["username"], "pleb");
  EXPECT_TRUE(bans.body[0]["expires_at"].is_string());
  // Compares the error code, not just the status, to tell a ban from a missing permission.
  EXPECT_EQ(add(owner, "pleb").code(), "banned");
  ASSERT_EQ(client.call("DELETE", path("/bans/" + pleb.user_id), std::nullopt, owner.token).status, 200);
  // Besides proving the ban is lifted, this makes pleb a member again, which the next kick needs.
  EXPECT_EQ(add(owner, "pleb").status, 200);

  // A ban whose time has passed (a negative length) does not keep anyone out.
  ASSERT_EQ(client.call("DELETE", path("/members/" + pleb.user_id + "?ban=true&ban_duration_secs=-5"),
                        std::nullopt, owner.token)
                .status,
            200);
  EXPECT_EQ(add(owner, "pleb").status, 200);
}

TEST_F(TestNodeServers, PrivateChannelsAreShownToTheirMembersOnly) {
  ASSERT_EQ(add(owner, "pleb").status, 200);
  const std::string secret = testing::random_uuid();
  json channel = json::object();
  channel["channel_id"] = secret;
  channel["is_private"] = true;
  channel["name"] = "secret";
  channel["voice_encrypted"] = true;
  ASSERT_EQ(client.call("POST", path("/channels"), channel, owner.token).status, 200);
  // The owner sees the first channel and the secret one; pleb, though a member of the server, sees
  // just the first.
  EXPECT_EQ(client.call("GET", path("/channels"), std::nullopt, owner.token).body.size(), 2u);
  EXPECT_EQ(client.call("GET", path("/channels"), std::nullopt, pleb.token).body.size(), 1u);

  json who = json::object();
  who["username"] = "pleb";
  // Channel membership is a step of its own, on top of membership in the server.
  ASSERT_EQ(client.call("POST", path("/channels/" + secret + "/members"), who, owner.token).status, 200);
  Answer seen = client.call("GET", path("/channels"), std::nullopt, pleb.token);
  ASSERT_EQ(seen.body.size(), 2u);
  EXPECT_EQ(seen.body[1]["isPrivate"], true);
  // Asked of the node directly rather than by a request. The comparison includes order, and the
  // extra parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(channel_member_names(node, secret), (std::vector<std::string>{"owner", "pleb"}));
  ASSERT_EQ(client.call("DELETE", path("/channels/" + secret + "/members/" + pleb.user_id), std::nullopt,
                        owner.token)
                .status,
            200);
  EXPECT_EQ(channel_member_names(node, secret), (std::vector<std::string>{"owner"}));
}

TEST_F(TestNodeServers, AJoinRequestThroughAnInviteIsListedUntilTheUserIsAdded) {
  json invite = json::object();
  invite["expires_at"] = nullptr;
  invite["max_uses"] = nullptr;
  Answer made = client.call("POST", path("/invites"), invite, owner.token);
  ASSERT_EQ(made.status, 200);
  const std::string invite_id = made.body["invite_id"].get<std::string>();
  // The path holds the invite's id and no server id. Asking does not make pleb a member; it leaves
  // an entry for the owner to see.
  ASSERT_EQ(client.call("POST", "/servers/invites/" + invite_id + "/request", std::nullopt, pleb.token).status, 200);
  Answer requests = client.call("GET", path("/join_requests"), std::nullopt, owner.token);
  ASSERT_EQ(requests.body.size(), 1u);
  EXPECT_EQ(requests.body[0]["username"], "pleb");
  EXPECT_EQ(requests.body[0]["user_id"], pleb.user_id);
  // There is no separate approval: adding the user by name also clears the request.
  ASSERT_EQ(add(owner, "pleb").status, 200);
  EXPECT_EQ(client.call("GET", path("/join_requests"), std::nullopt, owner.token).body.size(), 0u);
  EXPECT_EQ(client.call("POST", "/servers/invites/" + testing::random_uuid() + "/request", std::nullopt, mod.token)
                .code(),
            "invite_invalid");
}

TEST_F(TestNodeServers, AWelcomeMayGoToSomeoneBeingAddedToAChannelOnlyByAnInviter) {
  ASSERT_EQ(add(owner, "mod").status, 200);
  json who = json::object();
  who["username"] = "mod";
  // Puts mod in the channel itself, so that the refusal below is about the invite right and not
  // about being an outsider.
  ASSERT_EQ(client.call("POST", path("/channels/" + general_id + "/members"), who, owner.token).status, 200);
  // The tree and the Welcome are plain words in base64. The owner's post of them is expected to
  // succeed, so the node has to carry them without parsing them.
  auto welcome_to = [&](const User& to) {
    json j = json::object();
    j["ratchet_tree_bytes"] = b64(to_bytes("tree"));
    j["recipient_device_id"] = to.device_id;
    j["recipient_username"] = to.name;
    j["welcome_bytes"] = b64(to_bytes("welcome"));
    return j;
  };
  // Mod is in the channel but holds no invite right: no Welcome for a newcomer.
  EXPECT_EQ(client.call("POST", "/conversations/" + general_id + "/welcome", welcome_to(pleb), mod.token).status,
            403);
  ASSERT_EQ(
      client.call("POST", "/conversations/" + general_id + "/welcome", welcome_to(pleb), owner.token).status, 200);
  Answer pending = client.call("GET", "/conversations/pending_welcomes?device_id=" + pleb.device_id, std::nullopt,
                               pleb.token);
  // Exactly one: the owner's Welcome is waiting for this device and mod's refused one was not
  // stored.
  ASSERT_EQ(pending.body.size(), 1u);
  EXPECT_EQ(pending.body[0]["conversation_id"], general_id);
}

}  // namespace servers_test
}  // namespace ravik::testnode
