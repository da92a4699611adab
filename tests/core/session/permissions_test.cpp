// The own role and permission checks against the test node: each rank and permission boundary
// refuses with its message before anything changing is sent, and the node refuses the same
// change when a client skips the check.
#include <gtest/gtest.h>

#include "core/net/endpoints_invites.h"
#include "core/net/endpoints_server_roles.h"
#include "core/session/permissions.h"
#include "core/session/server_members.h"
#include "core/session/servers.h"
#include "core/wire/http_error.h"
#include "i18n/i18n.h"
#include "server_support.h"
#include "testnode/node_servers.h"

namespace ravik::session::testing {
namespace permissions_test {

using ravik::testing::run_async;
using ravik::testing::TempDir;

constexpr const char* kPass = "";
// These are message ids, looked up through tr. The Low ones are expected for someone who is inside
// but falls short of what is asked, the None ones for someone who is not in the conversation or on
// the server at all.
constexpr const char* kRoleLow = "core-require-own-role-at-least-1";
constexpr const char* kRoleNone = "core-require-own-role-at-least-2";
constexpr const char* kPermLow = "core-require-own-server-permission-1";
constexpr const char* kPermNone = "core-require-own-server-permission-2";
constexpr const char* kRankLow = "core-remove-server-member-impl-1";

std::string expected_text(const char* id) { return *id == '\0' ? std::string() : std::string(tr(id)); }

// Gives no value for an error that did not come from an HTTP answer, so comparing it with a status
// simply fails and nothing null is dereferenced.
std::optional<int> http_status(const Error& e) {
  if (const auto* h = e.find<wire::HttpError>()) return h->status;
  return std::nullopt;
}

// Four accounts share one server: the owner made it, the actor is the one whose rights are tested,
// the target is an ordinary member to act on, and the stranger stays outside. Rights are set on
// the node through the owner, then the session functions are called as the actor, and the node's
// request counts show whether a refusal came before anything was sent.
class PermissionTest : public ::testing::Test {
 protected:
  // The server has to exist before members are added, and the actor must be on it before being
  // listed in the channel. The target is left out of the channel, and the stranger out of both.
  void SetUp() override {
    owner_ = connect("owner");
    actor_ = connect("actor");
    target_ = connect("target");
    stranger_ = connect("stranger");
    server_ = random_conversation_id();
    general_ = random_conversation_id();
    must(create_server(owner_, server_, general_));
    must(net::api_post_server_members(owner_->api, owner_->token, server_, "actor"));
    must(net::api_post_server_members(owner_->api, owner_->token, server_, "target"));
    // A moderator reads the channel conversations it walks; the actor is listed in the first.
    must(net::api_post_server_channel_members(owner_->api, owner_->token, server_, general_, "actor"));
  }
  SessionPtr connect(const std::string& user) {
    return must(connect_profile(exec_.blocking(), node_.address(), user, dir_.path() / user, random_identity(), false));
  }
  // Makes a new role on each call; the name is the same each time, so roles are told apart by the
  // returned id alone.
  common::Uuid role(std::int32_t permissions, std::int32_t rank) {
    return must(net::api_post_server_roles(owner_->api, owner_->token, server_, "r", permissions, rank));
  }
  // The tests count on the new role taking the place of the former one: after a row with 0x3f, a
  // row with 0x01 must again be refused 0x02.
  void give(const SessionPtr& who, const common::Uuid& role_id) {
    must(net::api_patch_server_member_role(owner_->api, owner_->token, server_, who->user_id, role_id));
  }
  // Asked as the owner, whose view does not depend on the role the actor holds at the moment.
  // Tests compare the order of the names too.
  std::vector<std::string> member_names() {
    std::vector<std::string> out;
    for (const auto& m : must(list_server_members(owner_, server_))) out.push_back(m.username);
    return out;
  }

  // The sessions are declared last and so destroyed first, before the directory, node and executor
  // they were connected with.
  Executor exec_{1, 2};
  testnode::TestNode node_;
  TempDir dir_;
  SessionPtr owner_, actor_, target_, stranger_;
  common::Uuid server_, general_;
};

TEST_F(PermissionTest, ServerPermissionBoundaries) {
  struct Case {
    const char* who;  // "owner", "actor" or "stranger"
    std::int32_t permissions;  // of the actor's role
    std::uint32_t asked;
    const char* expected;
  };
  // Permissions are single bits: 0x09 is 0x08 and 0x01 together, so it passes for either, while
  // 0x08 alone is refused 0x01. The owner passes without holding any bit.
  const Case cases[] = {
      {"owner", 0, 0x01, kPass},   {"owner", 0, 0x02, kPass},   {"owner", 0, 0x20, kPass},
      {"actor", 0x08, 0x01, kPermLow}, {"actor", 0x09, 0x01, kPass}, {"actor", 0x09, 0x08, kPass},
      {"actor", 0, 0x02, kPermLow},    {"actor", 0x3f, 0x10, kPass}, {"actor", 0x01, 0x02, kPermLow},
      {"stranger", 0, 0x01, kPermNone},
  };
  for (const Case& c : cases) {
    // The trace prints the bits in decimal, so 0x3f shows as 63.
    SCOPED_TRACE(std::string(c.who) + " holding " + std::to_string(c.permissions) + " asked " +
                 std::to_string(c.asked));
    // The actor gets the role in the owner and stranger rows as well; there it must make no
    // difference to the result.
    give(actor_, role(c.permissions, 3));
    SessionPtr who = std::string(c.who) == "owner" ? owner_ : std::string(c.who) == "actor" ? actor_ : stranger_;
    auto got = run_async(require_own_server_permission(who, server_, c.asked), 30s);
    EXPECT_EQ(error_text(got), expected_text(c.expected));
    if (got.has_value()) {
      // A pass also hands back what the node said about the caller, which later checks such as the
      // rank test can build on.
      EXPECT_EQ(got->is_owner, who == owner_);
      if (who == actor_) {
        EXPECT_EQ(got->permissions, c.permissions);
        EXPECT_EQ(got->rank, 3);
      }
    }
  }
}

TEST_F(PermissionTest, ConversationRoleBoundaries) {
  struct Case {
    const char* role;      // the actor's role text on the node
    const char* required;
    const char* expected;
  };
  // Roles rise from member through moderator to owner and are matched exactly: a capital letter or
  // a leading space makes a text that no longer counts as moderator. An empty requirement asks for
  // nothing beyond membership.
  const Case cases[] = {
      {"Moderator", "moderator", kRoleLow}, {"moderator", "moderator", kPass}, {"moderator", "owner", kRoleLow},
      {"owner", "owner", kPass},            {"owner", "moderator", kPass},    {"member", "member", kPass},
      {"member", "", kPass},                {"", "moderator", kRoleLow},      {" moderator", "moderator", kRoleLow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("role '") + c.role + "' asked '" + c.required + "'");
    // Stops the test if the role was not set, as the case would otherwise run with the role of the
    // row before it.
    ASSERT_TRUE(testnode::set_conversation_role(node_, general_.to_string(), "actor", c.role));
    auto got = run_async(require_own_role_at_least(actor_, general_, c.required), 30s);
    EXPECT_EQ(error_text(got), expected_text(c.expected));
    if (got.has_value()) {
      // The caller gets the node's role text back unchanged, not a normalised form.
      EXPECT_EQ(*got, c.role);
    }
  }
  // Someone outside the conversation is refused as such, whatever is asked.
  for (const char* required : {"member", "", "moderator"}) {
    auto got = run_async(require_own_role_at_least(stranger_, general_, required), 30s);
    EXPECT_EQ(error_text(got), expected_text(kRoleNone));
  }
}

TEST_F(PermissionTest, AnExpiredTokenIsOneReLoginAndASecondRefusalIsTheError) {
  const std::string path = "/v1/servers/" + server_.to_string() + "/my_role";
  // One refused token costs two requests: the refused one and its repeat after the new login.
  node_.refuse_next_tokens(1);
  auto passed = run_async(require_own_server_permission(owner_, server_, 0x01), 30s);
  EXPECT_TRUE(passed.has_value()) << error_text(passed);
  EXPECT_EQ(count_requests(node_, "GET", path), 2u);

  node_.refuse_next_tokens(2);
  auto refused = run_async(require_own_server_permission(owner_, server_, 0x01), 30s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(http_status(refused.error()), 401);
  // The count runs on from the first half: two requests there and two here. A third try after the
  // second refusal would make it five.
  EXPECT_EQ(count_requests(node_, "GET", path), 4u);
}

// Removal at each rank boundary: refused ones send nothing that changes the node, and the node
// refuses the same removal sent without the check.
TEST_F(PermissionTest, RemovalRankBoundaries) {
  struct Case {
    std::int32_t actor_permissions;
    std::int32_t actor_rank;
    std::optional<std::int32_t> target_rank;  // none: the target is the server's owner
    const char* expected;
  };
  // The actor's rank must be strictly higher: 5 against 4 passes, 5 against 5 does not, and
  // negative ranks follow the same order, so 0 beats -1 but -3 loses to -2. Rank alone is not
  // enough: 0x3d has the bits around 0x02 but not that one, so rank 9 against 0 is still refused.
  const Case cases[] = {
      {0x02, 5, 5, kRankLow}, {0x02, 5, 6, kRankLow}, {0x02, 5, 4, kPass},       {0x02, 5, std::nullopt, kRankLow},
      {0x02, 0, -1, kPass},   {0x01, 9, 0, kPermLow}, {0x3d, 9, 0, kPermLow},    {0x02, -3, -2, kRankLow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("actor " + std::to_string(c.actor_permissions) + "/" + std::to_string(c.actor_rank) + " target " +
                 (c.target_rank ? std::to_string(*c.target_rank) : std::string("owner")));
    give(actor_, role(c.actor_permissions, c.actor_rank));
    // A row without a target rank aims at the owner, who is refused as a target by the rank
    // message and not by one of its own.
    const SessionPtr target = c.target_rank ? target_ : owner_;
    if (c.target_rank) give(target_, role(0, *c.target_rank));
    // Counted after the roles are handed out, because those calls change the node too.
    const std::size_t changes = changing_requests(node_);
    auto got = run_async(remove_server_member_impl(actor_, server_, target->user_id, net::BanChoice::none()), 30s);
    EXPECT_EQ(error_text(got), expected_text(c.expected));
    if (got.has_value()) {
      EXPECT_EQ(changing_requests(node_), changes + 1);  // the server-level removal alone
      EXPECT_EQ(member_names(), (std::vector<std::string>{"owner", "actor"}));
      // The target is put back for the rows that follow, which expect it on the server; its role
      // is given anew at the start of each row that uses it.
      must(net::api_post_server_members(owner_->api, owner_->token, server_, "target"));
      continue;
    }
    EXPECT_EQ(changing_requests(node_), changes);
    // The same removal sent straight to the endpoint with the actor's token, without the client's
    // own checks. The node has to refuse it by itself.
    auto bypass = run_async(net::api_delete_server_member(actor_->api, actor_->token, server_, target->user_id,
                                                          net::BanChoice::permanent()),
                            30s);
    ASSERT_FALSE(bypass.has_value());
    EXPECT_EQ(http_status(bypass.error()), 403);
    EXPECT_EQ(member_names(), (std::vector<std::string>{"owner", "actor", "target"}));
  }
  // The owner is never asked about ranks: the member list follows the check at once.
  give(target_, role(0x3f, 1000));
  const std::string rank_path = "/v1/servers/" + server_.to_string() + "/members/" + target_->user_id.to_string() + "/role";
  // The loop above has already asked for this rank, so only the difference from here on says
  // something about the owner's path.
  const std::size_t asked = count_requests(node_, "GET", rank_path);
  must(remove_server_member_impl(owner_, server_, target_->user_id, net::BanChoice::none()));
  EXPECT_EQ(count_requests(node_, "GET", rank_path), asked);
  EXPECT_EQ(member_names(), (std::vector<std::string>{"owner", "actor"}));
}

TEST_F(PermissionTest, AStrangerCannotRemoveAndAMemberNotOnTheServerIsNotFound) {
  // Holds the removal right, so the missing member below is reached past the permission check.
  give(actor_, role(0x02, 5));
  const std::size_t changes = changing_requests(node_);
  // The outsider is refused for not being on the server, before the target plays any part.
  auto stranger = run_async(remove_server_member_impl(stranger_, server_, target_->user_id, net::BanChoice::none()), 30s);
  EXPECT_EQ(error_text(stranger), expected_text(kPermNone));
  // The node has no authority for someone who is not on the server: no rank test, but no entry.
  auto missing = run_async(remove_server_member_impl(actor_, server_, stranger_->user_id, net::BanChoice::none()), 30s);
  // A message of its own, different from the rank refusal, tells the caller that the person is not
  // there.
  EXPECT_EQ(error_text(missing), std::string(tr("core-remove-server-member-impl-2")));
  EXPECT_EQ(changing_requests(node_), changes);
}

TEST_F(PermissionTest, AddingWithoutTheInviteRightSendsNothingAndTheNodeRefusesItToo) {
  // With a key package waiting, the refusal below cannot be put down to a stranger who could not
  // be added anyway.
  must(publish_key_package(stranger_));
  // Together 0x0e: the neighbouring bits without 0x01. The high rank shows that rank does not
  // stand in for the missing right.
  give(actor_, role(0x08 | 0x02 | 0x04, 50));
  const std::size_t changes = changing_requests(node_);
  auto got = run_async(add_server_member(actor_, server_, "stranger"), 30s);
  EXPECT_EQ(error_text(got), expected_text(kPermLow));
  EXPECT_EQ(changing_requests(node_), changes);
  // Adding someone involves the server's channels, so a count of zero shows that the check stopped
  // the work before its first read.
  EXPECT_EQ(count_requests(node_, "GET", "/v1/servers/" + server_.to_string() + "/channels"), 0u);

  auto bypass = run_async(net::api_post_server_members(actor_->api, actor_->token, server_, "stranger"), 30s);
  ASSERT_FALSE(bypass.has_value());
  EXPECT_EQ(http_status(bypass.error()), 403);
  // The channel has an endpoint of its own, so the node must guard it separately from the server's
  // member list.
  auto channel = run_async(
      net::api_post_server_channel_members(actor_->api, actor_->token, server_, general_, "stranger"), 30s);
  ASSERT_FALSE(channel.has_value());
  EXPECT_EQ(http_status(channel.error()), 403);
  EXPECT_EQ(member_names(), (std::vector<std::string>{"owner", "actor", "target"}));
  // The channel list is checked as well as the server's, since a person could be added to one
  // without the other.
  EXPECT_EQ(testnode::channel_member_names(node_, general_.to_string()), (std::vector<std::string>{"owner", "actor"}));
}

TEST_F(PermissionTest, JoinRequestListsAskForTheirRightFirst) {
  const std::string server_requests = "/v1/servers/" + server_.to_string() + "/join_requests";
  give(actor_, role(0x08, 5));
  auto refused = run_async(list_server_join_requests(actor_, server_), 30s);
  EXPECT_EQ(error_text(refused), expected_text(kPermLow));
  // The refusal comes from the check on the own role; the list itself is never requested.
  EXPECT_EQ(count_requests(node_, "GET", server_requests), 0u);
  // The owner passes with an empty permission set and sees the request made through an invite.
  const common::Uuid invite =
      must(net::api_post_server_invites(owner_->api, owner_->token, server_, std::nullopt, std::nullopt));
  must(request_server_join(stranger_, invite));
  auto listed = must(list_server_join_requests(owner_, server_));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].username, "stranger");
  EXPECT_EQ(listed[0].user_id, stranger_->user_id);

  // A conversation's join requests need a moderator: an ordinary member is refused unasked.
  auto ordinary = run_async(list_join_requests(actor_, general_), 30s);
  // The actor is listed in the channel, so the message is the one for too low a role, not the one
  // for an outsider.
  EXPECT_EQ(error_text(ordinary), expected_text(kRoleLow));
  EXPECT_EQ(count_requests(node_, "GET", "/v1/conversations/" + general_.to_string() + "/join_requests"), 0u);

  // A moderator sees the request made through the conversation's invite.
  const common::Uuid conversation_invite =
      must(net::api_post_conversation_invites(owner_->api, owner_->token, general_, std::nullopt, std::nullopt));
  must(net::api_post_conversations_invite_request(stranger_->api, stranger_->token, conversation_invite));
  // Only the role text changes here; the server role given above stays, so the conversation's list
  // depends on the conversation role and not on server permissions.
  ASSERT_TRUE(testnode::set_conversation_role(node_, general_.to_string(), "actor", "moderator"));
  const auto pending = must(list_join_requests(actor_, general_));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].username, "stranger");
  EXPECT_EQ(pending[0].user_id, stranger_->user_id);
}

}  // namespace permissions_test
}  // namespace ravik::session::testing
