// Server, channel and account queries against the test node: channel lists turned into refs
// and slow-mode tables, the member list refreshing the display-name cache, a moderator's
// channel message deletion with its note, and the account's settings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/net/endpoints_activity.h"
#include "core/net/endpoints_identity.h"
#include "core/net/endpoints_reports.h"
#include "core/session/server_members.h"
#include "core/session/servers.h"
#include "core/wire/http_error.h"
#include "server_support.h"
#include "testnode/loopback_server.h"
#include "testnode/node_admin.h"
#include "testnode/node_servers.h"

namespace ravik::session::testing {
namespace server_queries_test {

using ravik::testing::run_async;
using ravik::testing::TempDir;

// Gives each test a fresh node, a connected owner and bob, and one server of the owner's with a
// single channel. Bob starts outside the server, so a test that needs him there adds him itself: a
// bare node request enters him at the server level only, while add_server_member also brings his
// device into the channel's group. The tests then run the session queries and compare their
// answers with what the node was given or with the session's own cache.
class ServerQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_ = connect("owner");
    bob_ = connect("bob");
    server_ = random_conversation_id();
    general_ = random_conversation_id();
    must(create_server(owner_, server_, general_));
  }
  // The user name doubles as the profile directory, and every call draws a new identity, so two
  // sessions in one test need different names.
  SessionPtr connect(const std::string& user) {
    return must(connect_profile(exec_.blocking(), node_.address(), user, dir_.path() / user, random_identity(), false));
  }

  // Members are destroyed in reverse order, so the session handles are released before the
  // directory, the node and the executor they were connected with. Keep the sessions declared
  // after those three.
  Executor exec_{1, 2};
  testnode::TestNode node_;
  TempDir dir_;
  SessionPtr owner_, bob_;
  common::Uuid server_, general_;
};

TEST_F(ServerQueriesTest, ChannelsBecomeRefsInTheNodesOrderAndSlowChannelsATable) {
  const common::Uuid news = random_conversation_id();
  const common::Uuid secret = random_conversation_id();
  must(create_channel(owner_, server_, news, "news", false));
  must(create_channel(owner_, server_, secret, "secret", true));
  // Only one of the three channels gets a delay, so the table below must hold one entry although
  // the list holds three.
  must(net::api_put_server_channel_slow_mode(owner_->api, owner_->token, server_, news, 30));

  const auto refs = must(server_channels(owner_, server_));
  // The first channel went up without a name: the node names it as the client does locally.
  EXPECT_EQ(refs,
            (std::vector<ServerChannelRef>{{"general", general_, false}, {"news", news, false}, {"secret", secret, true}}));
  const auto slow = must(channel_slow_modes(owner_, server_));
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_EQ(slow.at(news), 30);
}

TEST_F(ServerQueriesTest, ChannelListsAsTheNodeMayWriteThem) {
  const common::Uuid a = random_conversation_id();
  const common::Uuid b = random_conversation_id();
  const common::Uuid c = random_conversation_id();
  const std::string as = a.to_string(), bs = b.to_string(), cs = c.to_string();
  // Every fragment ends with the quote that opens an id value, and the next one begins with the
  // quote that closes it. The rows cover a missing name, a missing, zero and negative delay, an
  // unknown field and a repeated id.
  testnode::override_channel_list(node_, server_.to_string(),
                                  R"([{"id":")" + as + R"(","isPrivate":false,"slowModeSecs":30},)" +
                                      R"({"id":")" + bs + R"(","isPrivate":true},)" +
                                      R"({"id":")" + cs + R"(","isPrivate":false,"slowModeSecs":0,"name":"c"},)" +
                                      R"({"id":")" + bs + R"(","isPrivate":true,"slowModeSecs":-5,"extra":1}])");
  const auto refs = must(server_channels(owner_, server_));
  // Rows map one to one onto refs: a missing name becomes an empty string, the unknown field is
  // ignored, and b stays listed twice.
  EXPECT_EQ(refs, (std::vector<ServerChannelRef>{{"", a, false}, {"", b, true}, {"c", c, false}, {"", b, true}}));
  const auto slow = must(channel_slow_modes(owner_, server_));
  // Of the delays 30, missing, 0 and -5 only the first makes a channel slow, so a is the single
  // entry.
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_EQ(slow.at(a), 30);

  // A channel without its private flag or its id fails the whole list for both queries.
  for (const std::string& bad : {R"([{"id":")" + as + R"("},{"id":")" + bs + R"(","isPrivate":true}])",
                                 std::string(R"([{"isPrivate":false}])")}) {
    // The first list has a complete row after the broken one, which shows that good rows are not
    // returned on their own. The trace tells which of the two bodies failed.
    SCOPED_TRACE(bad);
    testnode::override_channel_list(node_, server_.to_string(), bad);
    EXPECT_FALSE(run_async(server_channels(owner_, server_), 30s).has_value());
    EXPECT_FALSE(run_async(channel_slow_modes(owner_, server_), 30s).has_value());
  }
  // An empty list is a valid answer, unlike the broken ones above: it gives an empty table and no
  // error.
  testnode::override_channel_list(node_, server_.to_string(), "[]");
  EXPECT_TRUE(must(channel_slow_modes(owner_, server_)).empty());
}

TEST_F(ServerQueriesTest, ServersAreListedForTheirMembersOnly) {
  const auto mine = must(list_servers(owner_));
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].id, server_);
  EXPECT_EQ(mine[0].name, "Hall");
  EXPECT_TRUE(mine[0].is_owner);
  EXPECT_TRUE(must(list_servers(bob_)).empty());
  // The bare request is enough here because the queries below depend only on server membership.
  // Bob has published no key package, so add_server_member would have nothing to claim for the
  // public channel.
  must(net::api_post_server_members(owner_->api, owner_->token, server_, "bob"));
  const auto bobs = must(list_servers(bob_));
  ASSERT_EQ(bobs.size(), 1u);
  EXPECT_FALSE(bobs[0].is_owner);
  const auto roles = must(list_server_roles(bob_, server_));
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_TRUE(roles[0].is_default);
}

TEST_F(ServerQueriesTest, TheMemberListBringsTheDisplayNameCacheInLine) {
  must(net::api_post_server_members(owner_->api, owner_->token, server_, "bob"));
  const common::Uuid elsewhere = random_conversation_id();
  {
    // The block releases the mutex before the listings below, which work on the same map. The last
    // lock of the test needs no block because no session call follows it.
    std::lock_guard lock(owner_->display_names_mutex);
    owner_->display_names[bob_->user_id] = "Old Bob";
    owner_->display_names[elsewhere] = "Not on this server";
  }
  // A failed listing leaves the cache alone.
  node_.fail_next(1, 503);
  // Only one request is answered with 503, so the failure also shows that the listing does not
  // hide it behind a retry.
  EXPECT_FALSE(run_async(list_server_members(owner_, server_), 30s).has_value());
  {
    std::lock_guard lock(owner_->display_names_mutex);
    EXPECT_EQ(owner_->display_names.count(bob_->user_id), 1u);
  }
  const auto members = must(list_server_members(owner_, server_));
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1].username, "bob");
  EXPECT_FALSE(members[1].display_name.has_value());
  std::lock_guard lock(owner_->display_names_mutex);
  // Bob is on the list but has no display name, so his stale entry is erased, not kept or replaced
  // by his username.
  EXPECT_EQ(owner_->display_names.count(bob_->user_id), 0u);  // listed without a name
  // Absence from this server's list says nothing about a user known from elsewhere, so that entry
  // has to survive.
  EXPECT_EQ(owner_->display_names.at(elsewhere), "Not on this server");
}

TEST_F(ServerQueriesTest, AModeratorsDeletionRemovesTheMessageAndTellsTheChannel) {
  // Adding bob claims one key package per public channel, and this server has one such channel. It
  // must be published before the add.
  must(publish_key_package(bob_));
  must(add_server_member(owner_, server_, "bob"));
  // Bob's device enters the group by taking its Welcome, and needs that state both to send the
  // message and to read the note later.
  must(join_pending(bob_));
  const std::int64_t said = must(send_message(bob_, general_, "something regrettable")).id;

  must(delete_channel_message(owner_, server_, general_, said));
  for (const auto& m : node_.messages_of(general_.to_string())) EXPECT_NE(m.id, said);
  // The note is an ordinary channel message sent after the deletion, so it is the last text bob's
  // device decrypts.
  const auto got = texts_of(must(fetch_locked(bob_, general_)));
  ASSERT_FALSE(got.empty());
  // The comparison is on the exact text, so key order and spacing count, and the id is a bare
  // number: for message 7 the note reads "message_id":7 without quotes around the 7.
  EXPECT_EQ(got.back(),
            R"({"kind":"ravik.delete.v1","message_id":)" + std::to_string(said) + R"(,"moderated":true})");

  // Without the messages right the node refuses, and no note follows.
  const std::int64_t owners = must(send_message(owner_, general_, "owner speaks")).id;
  const std::string posts = "/v1/conversations/" + general_.to_string() + "/messages";
  // Posts are counted after the owner's message, so an equal count at the end means bob's session
  // did not even try to send a note.
  const std::size_t before = count_requests(node_, "POST", posts);
  auto refused = run_async(delete_channel_message(bob_, server_, general_, owners), 30s);
  ASSERT_FALSE(refused.has_value());
  // The status is read from the typed error inside the failure; find gives a null pointer when
  // there is none, hence the assertion before it is dereferenced.
  const auto* http = refused.error().find<wire::HttpError>();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->status, 403);
  EXPECT_EQ(count_requests(node_, "POST", posts), before);
}

TEST_F(ServerQueriesTest, AReportAboutAChannelMessageReachesTheServersModerators) {
  const common::Uuid news = random_conversation_id();
  must(create_channel(owner_, server_, news, "news", false));
  must(net::api_post_server_members(owner_->api, owner_->token, server_, "bob"));
  must(net::api_post_server_channel_members(owner_->api, owner_->token, server_, news, "bob"));
  const std::int64_t said = must(send_message(owner_, news, "a rude remark")).id;
  // Bob is entered on the node only and his device is not in the group, so the reported text is
  // what he passes in this call, not something the node reads from the stored ciphertext.
  const std::int64_t id = must(net::report(bob_->api, bob_->token, news, said, "a rude remark", "rude"));

  const auto reports = must(list_reports(owner_, server_));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, id);
  EXPECT_EQ(reports[0].conversation_id, news);
  // Bob's call named neither the channel, himself nor the author; these fields come from what the
  // node knows about the conversation, the message and the caller.
  EXPECT_EQ(reports[0].channel_name, std::optional<std::string>("news"));
  EXPECT_EQ(reports[0].message_id, said);
  EXPECT_EQ(reports[0].reporter_username, std::optional<std::string>("bob"));
  EXPECT_EQ(reports[0].author_id, std::optional<common::Uuid>(owner_->user_id));
  EXPECT_EQ(reports[0].author_username, std::optional<std::string>("owner"));
  EXPECT_EQ(reports[0].text, "a rude remark");
  EXPECT_EQ(reports[0].reason, std::optional<std::string>("rude"));
  // An ordinary member does not see the server's reports.
  EXPECT_FALSE(run_async(list_reports(bob_, server_), 30s).has_value());
}

TEST_F(ServerQueriesTest, WithoutAServerTheReportsAreTheNodesOwnForItsAdministrator) {
  const common::Uuid direct = random_conversation_id();
  // The report is placed straight into the node. Its conversation is no server channel, so the
  // channel name below is empty, and the author given by name comes back with the owner's account
  // id.
  const auto id = testnode::add_direct_report(node_, direct.to_string(), 17, "bob", std::string("owner"), "insult",
                                              std::nullopt);
  ASSERT_TRUE(id);
  // An account that does not administer the node is refused.
  EXPECT_FALSE(run_async(list_reports(bob_, std::nullopt), 30s).has_value());

  ASSERT_TRUE(testnode::set_node_admin(node_, "owner"));
  const auto reports = must(list_reports(owner_, std::nullopt));
  // The two requests are bob's refused one and the owner's, so the refusal came from the node and
  // was not decided in the client.
  EXPECT_EQ(count_requests(node_, "GET", "/v1/admin/reports"), 2u);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, *id);
  EXPECT_EQ(reports[0].conversation_id, direct);
  EXPECT_EQ(reports[0].channel_name, std::nullopt);
  EXPECT_EQ(reports[0].message_id, 17);
  EXPECT_EQ(reports[0].reporter_username, std::optional<std::string>("bob"));
  EXPECT_EQ(reports[0].author_id, std::optional<common::Uuid>(owner_->user_id));
  EXPECT_EQ(reports[0].author_username, std::optional<std::string>("owner"));
  EXPECT_EQ(reports[0].text, "insult");
  EXPECT_EQ(reports[0].reason, std::nullopt);
}

TEST_F(ServerQueriesTest, TheAccountsSettingsAndDevices) {
  EXPECT_FALSE(must(dnd_until(owner_)).has_value());
  must(net::api_put_account_dnd(owner_->api, owner_->token, "2030-01-01T00:00:00Z"));
  EXPECT_EQ(must(dnd_until(owner_)), std::optional<std::string>("2030-01-01T00:00:00Z"));

  EXPECT_TRUE(must(notification_levels(owner_)).empty());
  must(net::api_put_conversation_notifications(owner_->api, owner_->token, general_, "mentions"));
  // The second level replaces the first for the same conversation. "none" is itself a stored
  // level, so the conversation stays in the table, unlike one that was never set.
  must(net::api_put_conversation_notifications(owner_->api, owner_->token, general_, "none"));
  const auto levels = must(notification_levels(owner_));
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels.at(general_), "none");

  EXPECT_TRUE(must(voice_encrypted(owner_, general_)));
  const auto devices = must(list_devices(owner_));
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, owner_->device_id);
}

// Replies the test node does not give (display names, repeated rows), served by a scripted server.
TEST(ServerQueriesReplies, MemberNamesAreCachedInListOrderAndALaterNotificationRowWins) {
  const common::Uuid server_id = random_conversation_id();
  const common::Uuid ann = random_conversation_id();
  const common::Uuid ben = random_conversation_id();
  const common::Uuid conversation = random_conversation_id();
  using json = nlohmann::json;
  // A member without a display name gets no such key at all, rather than a null value.
  auto member = [](const common::Uuid& id, const char* name, std::optional<std::string> display) {
    json j = {{"user_id", id.to_string()}, {"username", name}, {"roleId", random_conversation_id().to_string()},
              {"roleName", "member"}, {"permissions", 0}, {"rank", 0}, {"isOwner", false}};
    if (display) j["display_name"] = *display;
    return j;
  };
  // Ann appears twice with different names, so the cache result depends on the order in which rows
  // are applied: "Ann One" is written first and "Ann Two" replaces it.
  const json members = json::array({member(ann, "ann", "Ann One"), member(ben, "ben", std::nullopt),
                                    member(ann, "ann", "Ann Two")});
  const json rows = json::array({{{"conversation_id", conversation.to_string()}, {"level", "all"}},
                                 {{"conversation_id", conversation.to_string()}, {"level", "mentions"}}});
  auto serving = [](const json& body) {
    // The handler captures the serialized text by value, so it does not depend on the json object
    // when a request arrives later.
    return [text = body.dump()](const testnode::Request&) {
      testnode::Reply reply;
      reply.status = 200;
      reply.body = text;
      return reply;
    };
  };
  testnode::LoopbackServer server;
  server.on("GET", "/v1/servers/" + server_id.to_string() + "/members", serving(members));
  server.on("GET", "/v1/notification_levels", serving(rows));
  // This session is built directly, without connect_profile, so it serves only for queries that
  // need nothing but the node's address and a token. The scripted handlers ignore the request, so
  // any token text will do.
  auto session = std::make_shared<Session>(net::node_api_base(server.url()));
  session->token = "token";
  {
    std::lock_guard lock(session->display_names_mutex);
    session->display_names[ben] = "Old Ben";
  }

  // The returned list keeps both of ann's rows, giving three members, while the cache holds one
  // name per user id.
  ASSERT_EQ(must(list_server_members(session, server_id)).size(), 3u);
  {
    std::lock_guard lock(session->display_names_mutex);
    EXPECT_EQ(session->display_names.at(ann), "Ann Two");
    EXPECT_EQ(session->display_names.count(ben), 0u);
  }
  const auto levels = must(notification_levels(session));
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels.at(conversation), "mentions");
}

}  // namespace server_queries_test
}  // namespace ravik::session::testing
