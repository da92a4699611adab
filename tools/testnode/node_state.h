#pragma once
// The test node's records and the helpers its files share. Internal to the node: tests use
// test_node.h and the side headers.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "common/address.h"
#include "crypto/primitives.h"
#include "testnode/loopback_server.h"
#include "testnode/test_node.h"

namespace ravik::testnode {

using json = nlohmann::json;

// ---- Small codecs of the node's own ----
std::string b64(ByteView bytes);
// Standard padded base64 and nothing else: no white space, no missing padding.
std::optional<Bytes> unb64(std::string_view text);
// A usable Ed25519 public key: 32 bytes of a point on the curve, not of small order.
bool is_ed25519_key(ByteView key);
std::string new_uuid();
// The lower-case hyphenated form of a UUID text, or nothing.
std::optional<std::string> uuid_text(std::string_view text);
std::string now_text();
std::string percent_decode(std::string_view text, bool plus_is_space);
std::vector<std::string> split_path(std::string_view path);
std::map<std::string, std::string> parse_query(std::string_view target);
std::optional<std::int64_t> parse_i64(std::string_view text);

// ---- Replies ----
Reply json_reply(int status, const json& body);
Reply ok_empty();
Reply error_reply(int status, std::string_view code);
Reply bad_request();
Reply not_found();
Reply not_member();
// Nothing at all while the node runs.
Reply no_answer();

// ---- Reading request bodies ----
std::optional<json> json_object(const Request& req);
std::optional<std::string> get_string(const json& o, const char* key);
std::optional<Bytes> get_b64(const json& o, const char* key);
std::optional<std::string> get_uuid(const json& o, const char* key);
// A JSON integer that is not negative; text, fractions and negatives are refused.
std::optional<std::uint64_t> get_u64(const json& o, const char* key);
std::optional<bool> get_bool(const json& o, const char* key);
// A member that must be there, as null or a string: nothing when it is missing or of another type.
std::optional<std::optional<std::string>> get_nullable_string(const json& o, const char* key);

// ---- Sides kept in their own files ----
struct ServerSide;
struct BlobSide;
struct AdminSide;
struct SfuSide;
struct ProfileSide;
std::shared_ptr<ServerSide> make_server_side();
std::shared_ptr<BlobSide> make_blob_side();
std::shared_ptr<AdminSide> make_admin_side();
// Whether the node administrator disabled the account.
bool account_disabled(const AdminSide& side, const std::string& account_id);
std::shared_ptr<SfuSide> make_sfu_side();
// Whether the account owns the server (false for an unknown server).
bool is_server_owner(const ServerSide& side, std::string_view server_id, const std::string& account_id);
std::shared_ptr<ProfileSide> make_profile_side();
// Closes the SFU's connections and waits for its work to end; called before the node goes.
void shut_down_sfu(SfuSide& side);

struct Account {
  std::string id;
  std::string username;
  Bytes identity_key;
  std::vector<Bytes> former_keys;  // replaced by key changes: a login with one of them is refused as such
  std::vector<std::string> devices;        // ids, in registration order
  std::vector<std::string> conversations;  // ids, in the order the account joined them
  std::optional<std::string> dnd_until;
  std::vector<std::string> blocked;  // account ids, in the order they were blocked
};

struct Device {
  std::string id;
  std::string account_id;
  std::string name;
  Bytes signature_key;
  Bytes cert;
  std::string created_at;
  std::string last_seen_at;
  bool revoked = false;
  std::vector<Bytes> key_packages;  // handed out oldest first
};

enum class TokenState { kValid, kExpired, kKeyChanged };

struct Token {
  std::string account_id;
  TokenState state = TokenState::kValid;
};

struct Challenge {
  std::string account_id;
  Bytes nonce;
};

struct GroupInfo {
  std::uint64_t epoch = 0;
  Bytes bytes;
};

struct Conversation {
  std::string id;
  std::vector<std::string> members;  // account ids, the creator first
  std::map<std::string, std::string> roles;
  bool voice_encrypted = true;
  // A commit made in an epoch below this lost the race to one already accepted.
  std::uint64_t commit_floor = 0;
  std::optional<GroupInfo> group_info;
  std::vector<StoredMessage> messages;  // ascending ids
  // A commit kept back from the listing until `held_for` more messages are posted, then stored
  // after them under a new id.
  std::optional<StoredMessage> held_commit;
  std::size_t held_for = 0;

  bool has_member(const std::string& account_id) const {
    return std::find(members.begin(), members.end(), account_id) != members.end();
  }
};

struct Welcome {
  std::int64_t id = 0;
  std::string conversation_id;
  std::string device_id;
  Bytes welcome;
  Bytes ratchet_tree;
};

// What the node does with one of the next commits posted to a conversation (test switches).
enum class CommitFault {
  kStoreThenFail,  // stored, then answered with `status`
  kStoreThenDrop,  // stored, then the connection closes without an answer
  kHang,           // no answer; stored late
  kHold,           // stored and answered, left out of listings until released
};

struct PlannedCommitFault {
  CommitFault kind = CommitFault::kHang;
  int status = 503;
  bool before_next_commit = false;  // kHang: stored when the next commit post arrives
};

// A commit that got no answer and waits to be stored.
struct HungCommit {
  std::string conversation_id;
  std::string token;  // of the poster, whose connections get no notice
  StoredMessage message;  // without its id yet
  bool before_next_commit = false;
};

struct Push {
  std::uint64_t session = 0;
  std::string text;
};

// Who is asking: the account of a valid bearer token, and that token.
struct Caller {
  Account* account = nullptr;
  std::string token;
};

struct TestNode::State {
  TestNodeOptions options;
  crypto::SecretBytes oprf_key;
  LoopbackServer* server = nullptr;

  mutable std::mutex mu;
  std::map<std::string, Account> accounts;  // by user id
  std::map<std::string, std::string, std::less<>> user_ids;  // user name to user id
  std::map<std::string, Token, std::less<>> tokens;
  std::map<std::string, Challenge> challenges;
  std::map<std::string, Device, std::less<>> devices;
  std::map<std::string, Conversation, std::less<>> conversations;
  std::map<std::int64_t, Welcome> welcomes;
  std::map<std::uint64_t, std::string> ws_tokens;  // open WebSocket session to its token
  std::int64_t next_message_id = 1;
  std::int64_t next_welcome_id = 1;
  std::size_t refuse_tokens = 0;
  std::size_t fail_count = 0;
  int fail_status = 503;
  std::size_t hang_count = 0;
  std::size_t cut_count = 0;
  bool close_after_reply = false;
  std::size_t rate_limited_count = 0;  // answered 429 with rate_limited_retry_after
  std::int64_t rate_limited_retry_after = 0;
  std::size_t outdated_count = 0;  // with outdated_min_version and outdated_install_url
  std::string outdated_min_version;
  std::string outdated_install_url;
  std::string fail_prefix;  // with fail_prefix_count: only requests under this path fail
  std::size_t fail_prefix_count = 0;
  int fail_prefix_status = 503;
  std::string hang_prefix;  // with hang_prefix_count: only requests under this path hang
  std::size_t hang_prefix_count = 0;
  // Requests of one method and exact path that fail, each entry `count` times.
  struct RequestFault {
    std::string method;
    std::string path;
    std::size_t count = 0;
    int status = 503;
  };
  std::vector<RequestFault> request_faults;
  // Conversation id to the number of its next commits that are refused as stale.
  std::map<std::string, std::size_t, std::less<>> stale_commits;
  // Conversation id to the number of later messages that its next commit is served after.
  std::map<std::string, std::size_t, std::less<>> reorder_commits;
  // Conversation id to the account id that its next message is recorded as sent by.
  std::map<std::string, std::string, std::less<>> misattribute;
  // Conversation id to what happens to its next commits, in order.
  std::map<std::string, std::deque<PlannedCommitFault>, std::less<>> commit_faults;
  // The same for application messages (kStoreThenFail and kStoreThenDrop only).
  std::map<std::string, std::deque<PlannedCommitFault>, std::less<>> message_faults;
  std::vector<HungCommit> hung_commits;  // in arrival order
  bool open_member_lists = false;  // any signed-in account may read any member list
  // The test's own hand on requests (set_request_hook), behind a lock of its own: it runs
  // outside `mu` and may call the node's methods.
  std::mutex hook_mu;
  std::shared_ptr<const RequestHook> hook;
  TestNode::KeyChangeAnswer key_change_answer = TestNode::KeyChangeAnswer::kToken;

  // The sides of the node kept in files of their own (servers, blobs, administration); each
  // keeps its own records here and is served under `mu` like the rest.
  std::shared_ptr<ServerSide> servers = make_server_side();
  std::shared_ptr<BlobSide> blobs = make_blob_side();
  std::shared_ptr<AdminSide> admin = make_admin_side();
  std::shared_ptr<SfuSide> sfu = make_sfu_side();
  std::shared_ptr<ProfileSide> profile = make_profile_side();

  // Everything below runs with `mu` held.

  std::string address_of(const Account& a) const { return common::UserAddress(a.username, options.server_name).text(); }

  Account* account_by_name(std::string_view username) {
    auto it = user_ids.find(username);
    return it == user_ids.end() ? nullptr : &accounts.at(it->second);
  }

  Conversation* conversation(std::string_view id) {
    auto text = uuid_text(id);
    if (!text) return nullptr;
    auto it = conversations.find(*text);
    return it == conversations.end() ? nullptr : &it->second;
  }

  // A device of this account that has not been revoked.
  bool owns_live_device(const std::string& account_id, const std::string& device_id) const {
    auto it = devices.find(device_id);
    return it != devices.end() && it->second.account_id == account_id && !it->second.revoked;
  }

  // Membership is kept on both sides: the conversation's list and roles, and the account's list.
  void join_conversation(Conversation& c, const std::string& account_id, const std::string& role) {
    if (c.has_member(account_id)) return;
    c.members.push_back(account_id);
    c.roles[account_id] = role;
    accounts.at(account_id).conversations.push_back(c.id);
  }
  void leave_conversation(Conversation& c, const std::string& account_id) {
    std::erase(c.members, account_id);
    c.roles.erase(account_id);
    std::erase(accounts.at(account_id).conversations, c.id);
  }

  // The test switches that apply to every request; a reply when one fires.
  std::optional<Reply> take_fault(std::string_view path = {}, std::string_view method = {}) {
    for (auto it = request_faults.begin(); it != request_faults.end(); ++it) {
      if (it->method != method || it->path != path) continue;
      const int status = it->status;
      if (--it->count == 0) request_faults.erase(it);
      return error_reply(status, "unavailable");
    }
    if (fail_prefix_count > 0 && path.starts_with(fail_prefix)) {
      --fail_prefix_count;
      return error_reply(fail_prefix_status, "unavailable");
    }
    if (hang_count > 0) {
      --hang_count;
      return no_answer();
    }
    if (hang_prefix_count > 0 && path.starts_with(hang_prefix)) {
      --hang_prefix_count;
      return no_answer();
    }
    if (rate_limited_count > 0) {
      --rate_limited_count;
      json j = json::object();
      j["code"] = "rate_limited";
      j["retry_after"] = rate_limited_retry_after;
      return json_reply(429, j);
    }
    if (outdated_count > 0) {
      --outdated_count;
      json j = json::object();
      j["code"] = "client_outdated";
      j["min_version"] = outdated_min_version;
      j["install_url"] = outdated_install_url;
      return json_reply(426, j);
    }
    if (cut_count > 0) {
      --cut_count;
      // A head that promises more body than follows, then the connection ends.
      Reply r;
      r.headers.push_back({"Content-Length", "64"});
      r.body = "{\"id\":";
      r.close = true;
      return r;
    }
    if (fail_count > 0) {
      --fail_count;
      Reply r = error_reply(fail_status, "unavailable");
      return r;
    }
    return std::nullopt;
  }

  // The caller behind the bearer token, or the 401 to answer.
  std::variant<Caller, Reply> authenticate(const Request& req) {
    if (refuse_tokens > 0) {
      --refuse_tokens;
      return error_reply(401, "token_expired");
    }
    auto header = req.header("Authorization");
    constexpr std::string_view kScheme = "Bearer ";
    if (!header || !header->starts_with(kScheme)) return error_reply(401, "unauthorized");
    const std::string token = header->substr(kScheme.size());
    auto it = tokens.find(token);
    if (it == tokens.end()) return error_reply(401, "unauthorized");
    switch (it->second.state) {
      case TokenState::kExpired:
        return error_reply(401, "token_expired");
      case TokenState::kKeyChanged:
        return error_reply(401, "account_key_changed");
      case TokenState::kValid:
        break;
    }
    if (account_disabled(*admin, it->second.account_id)) return error_reply(401, "account_disabled");
    return Caller{&accounts.at(it->second.account_id), token};
  }

  // Notices for every open connection of every member, except the connection of the token
  // that caused the news: that device knows already.
  std::vector<Push> notices(const Conversation& c, const std::string& except_token) {
    json notice = json::object();
    notice["conversation_id"] = c.id;
    const std::string text = notice.dump();
    std::vector<Push> out;
    for (const auto& [session, token] : ws_tokens) {
      if (token == except_token) continue;
      auto t = tokens.find(token);
      if (t == tokens.end() || !c.has_member(t->second.account_id)) continue;
      out.push_back(Push{session, text});
    }
    return out;
  }

  Reply route(const Request& req, std::vector<Push>& pushes);

  // The next commit fault planned for the conversation, taken off the plan.
  std::optional<PlannedCommitFault> take_commit_fault(const std::string& conversation_id, bool commit = true) {
    auto& faults = commit ? commit_faults : message_faults;
    auto it = faults.find(conversation_id);
    if (it == faults.end() || it->second.empty()) return std::nullopt;
    PlannedCommitFault fault = it->second.front();
    it->second.pop_front();
    return fault;
  }
  // Gives the message its id and keeps it; the members' other connections get a notice unless
  // the message is held back.
  std::int64_t store_message(Conversation& c, StoredMessage msg, const std::string& poster_token,
                             std::vector<Push>& pushes);
  // Stores a hung commit unless another commit took its epoch meanwhile; whether it was stored.
  bool store_hung_commit(HungCommit hung, std::vector<Push>& pushes);
  // Stores the conversation's hung commits that wait for its next commit post.
  void store_hung_before_next(const std::string& conversation_id, std::vector<Push>& pushes);

  // ---- Public endpoints ----
  Reply info();
  Reply identity_pubkey(const Request& req);
  Reply identity_challenge(const Request& req);
  Reply identity_login(const Request& req);
  Reply identity_oprf(const Request& req);
  Reply identity_register(const Request& req);
  Reply identity_exists(const Request& req);
  // ---- Authenticated endpoints ----
  Reply identity_change_key(const Caller& caller, const Request& req);
  Reply put_dnd(const Caller& caller, const Request& req);
  Reply get_dnd(const Caller& caller);
  Reply delete_account(const Caller& caller, const Request& req);
  Reply list_devices(const Caller& caller);
  Reply register_device(const Caller& caller, const Request& req);
  Reply revoke_device(const Caller& caller, const std::string& id);
  Reply user_devices(const std::string& user);
  Reply post_key_package(const Caller& caller, const Request& req);
  Reply claim_key_packages(const Request& req);
  Reply conversations_mine(const Caller& caller);
  Reply create_conversation(const Caller& caller, const Request& req);
  Reply pending_welcomes(const Caller& caller, const Request& req);
  Reply ack_welcome(const Caller& caller, const std::string& id);
  Reply members(const Caller& caller, const std::string& conv);
  Reply my_role(const Caller& caller, const std::string& conv);
  Reply member_role(const Caller& caller, const std::string& conv, const std::string& user);
  Reply add_member(const Caller& caller, const std::string& conv, const Request& req);
  Reply remove_member(const Caller& caller, const std::string& conv, const std::string& user);
  Reply get_messages(const Caller& caller, const std::string& conv, const Request& req);
  Reply post_message(const Caller& caller, const std::string& conv, const Request& req, std::vector<Push>& pushes);
  Reply post_welcome(const Caller& caller, const std::string& conv, const Request& req);
  Reply put_group_info(const Caller& caller, const std::string& conv, const Request& req);
  Reply get_group_info(const Caller& caller, const std::string& conv);
  Reply get_voice_encrypted(const Caller& caller, const std::string& conv);
  Reply put_voice_encrypted(const Caller& caller, const std::string& conv, const Request& req);
  Reply voice_unencrypted(const Caller& caller);
};

// Path segments after "/v1/", matched with "*" as a wildcard.
struct Route {
  const Request& req;
  const std::vector<std::string>& seg;
  bool is(std::string_view method, std::initializer_list<std::string_view> want) const {
    if (req.method != method || want.size() != seg.size()) return false;
    std::size_t i = 0;
    for (auto w : want) {
      if (w != "*" && w != seg[i]) return false;
      ++i;
    }
    return true;
  }
};

// Each side answers the authenticated requests that are its own, with `mu` held; nothing when
// the request is not one of its own.
std::optional<Reply> route_servers(TestNode::State& state, const Caller& caller, const Route& route,
                                   std::vector<Push>& pushes);
std::optional<Reply> route_blobs(TestNode::State& state, const Caller& caller, const Route& route,
                                 std::vector<Push>& pushes);
std::optional<Reply> route_admin(TestNode::State& state, const Caller& caller, const Route& route,
                                 std::vector<Push>& pushes);
// The refusal of a registration under the node's registration mode; nothing when it may go on.
std::optional<Reply> registration_refusal(const TestNode::State& state, const std::optional<std::string>& invite);
std::optional<Reply> route_sfu(TestNode::State& state, const Caller& caller, const Route& route,
                               std::vector<Push>& pushes);
// Display names, blocks, pins, typing notices and presence.
std::optional<Reply> route_profile(TestNode::State& state, const Caller& caller, const Route& route);
// The media server's join below the node's web address, without `mu` held: it waits for the
// WebRTC answer.
std::optional<Reply> serve_sfu_join(TestNode::State& state, const Request& req);

}  // namespace ravik::testnode
