#include "testnode/test_node.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <utility>
#include <variant>

#include "common/address.h"
#include "common/username.h"
#include "common/uuid.h"
#include "crypto/primitives.h"

namespace ravik::testnode {

using json = nlohmann::json;

namespace {

// ---- Small codecs of the node's own ----

std::string b64(ByteView bytes) {
  if (bytes.empty()) return {};
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Standard padded base64 and nothing else: no white space, no missing padding.
std::optional<Bytes> unb64(std::string_view text) {
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// A usable Ed25519 public key: 32 bytes of a point on the curve, not of small order.
bool is_ed25519_key(ByteView key) {
  return key.size() == crypto::ed25519::kPublicKeySize && crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

std::string new_uuid() {
  common::Uuid id;
  crypto::random_bytes(std::span<std::uint8_t>(id.bytes));
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id.to_string();
}

// The lower-case hyphenated form of a UUID text, or nothing.
std::optional<std::string> uuid_text(std::string_view text) {
  auto id = common::parse_uuid(text);
  if (!id) return std::nullopt;
  return id->to_string();
}

std::string now_text() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    out.push_back(percent_decode(path.substr(at, end - at), false));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

std::map<std::string, std::string> parse_query(std::string_view target) {
  std::map<std::string, std::string> out;
  const auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    std::string name = percent_decode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    out.emplace(std::move(name), std::move(value));  // the first of a repeated name counts
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::int64_t v = 0;
  const auto* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end || text.empty()) return std::nullopt;
  return v;
}

// ---- Replies ----

Reply json_reply(int status, const json& body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body.dump();
  return r;
}

Reply ok_empty() {
  Reply r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = "{}";
  return r;
}

Reply error_reply(int status, std::string_view code) {
  json body = json::object();
  body["code"] = std::string(code);
  return json_reply(status, body);
}

Reply bad_request() { return error_reply(400, "bad_request"); }
Reply not_found() { return error_reply(404, "not_found"); }
Reply not_member() { return error_reply(403, "not_member"); }

// ---- Reading request bodies ----

std::optional<json> json_object(const Request& req) {
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::optional<std::string> get_string(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<Bytes> get_b64(const json& o, const char* key) {
  auto s = get_string(o, key);
  if (!s) return std::nullopt;
  return unb64(*s);
}

std::optional<std::string> get_uuid(const json& o, const char* key) {
  auto s = get_string(o, key);
  if (!s) return std::nullopt;
  return uuid_text(*s);
}

// A JSON integer that is not negative; text, fractions and negatives are refused.
std::optional<std::uint64_t> get_u64(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

// ---- The node's state ----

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
  std::string fail_prefix;  // with fail_prefix_count: only requests under this path fail
  std::size_t fail_prefix_count = 0;
  int fail_prefix_status = 503;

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

  // The test switches that apply to every request; a reply when one fires.
  std::optional<Reply> take_fault(std::string_view path = {}) {
    if (fail_prefix_count > 0 && path.starts_with(fail_prefix)) {
      --fail_prefix_count;
      return error_reply(fail_prefix_status, "unavailable");
    }
    if (hang_count > 0) {
      --hang_count;
      Reply r;
      r.head_delay = std::chrono::hours(24);  // cut short when the node stops
      r.close = true;
      return r;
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
  Reply get_messages(const Caller& caller, const std::string& conv, const Request& req);
  Reply post_message(const Caller& caller, const std::string& conv, const Request& req, std::vector<Push>& pushes);
  Reply post_welcome(const Caller& caller, const std::string& conv, const Request& req);
  Reply put_group_info(const Caller& caller, const std::string& conv, const Request& req);
  Reply get_group_info(const Caller& caller, const std::string& conv);
  Reply get_voice_encrypted(const Caller& caller, const std::string& conv);
  Reply put_voice_encrypted(const Caller& caller, const std::string& conv, const Request& req);
  Reply voice_unencrypted(const Caller& caller);
};

Reply TestNode::State::route(const Request& req, std::vector<Push>& pushes) {
  if (auto fault = take_fault(req.path)) return *fault;
  if (!req.path.starts_with("/v1/")) return not_found();
  const auto seg = split_path(std::string_view(req.path).substr(4));
  const std::string& m = req.method;
  const std::size_t n = seg.size();
  auto is = [&](std::initializer_list<std::string_view> want) {
    if (want.size() != n) return false;
    std::size_t i = 0;
    for (auto w : want) {
      if (w != "*" && w != seg[i]) return false;
      ++i;
    }
    return true;
  };

  // Public endpoints.
  if (m == "GET" && is({"info"})) return info();
  if (m == "GET" && is({"identity", "pubkey"})) return identity_pubkey(req);
  if (m == "POST" && is({"identity", "challenge"})) return identity_challenge(req);
  if (m == "POST" && is({"identity", "login"})) return identity_login(req);
  if (m == "POST" && is({"identity", "oprf"})) return identity_oprf(req);
  if (m == "POST" && is({"identity", "register"})) return identity_register(req);
  if (m == "GET" && is({"identity", "exists"})) return identity_exists(req);

  // Everything else needs a token, even to learn that a path does not exist.
  auto who = authenticate(req);
  if (auto* refusal = std::get_if<Reply>(&who)) return *refusal;
  const Caller& caller = std::get<Caller>(who);

  if (m == "POST" && is({"identity", "change_key"})) return identity_change_key(caller, req);
  if (m == "PUT" && is({"account", "dnd"})) return put_dnd(caller, req);
  if (m == "GET" && is({"account", "dnd"})) return get_dnd(caller);
  if (m == "GET" && is({"blocks"})) {
    json list = json::array();
    for (const auto& id : caller.account->blocked) {
      json j = json::object();
      j["user_id"] = id;
      j["username"] = accounts.at(id).username;
      list.push_back(std::move(j));
    }
    return json_reply(200, list);
  }
  if (m == "GET" && is({"devices"})) return list_devices(caller);
  if (m == "POST" && is({"devices"})) return register_device(caller, req);
  if (m == "DELETE" && is({"devices", "*"})) return revoke_device(caller, seg[1]);
  if (m == "GET" && is({"users", "*", "devices"})) return user_devices(seg[1]);
  if (m == "POST" && is({"key_packages"})) return post_key_package(caller, req);
  if (m == "POST" && is({"key_packages", "claim_all"})) return claim_key_packages(req);
  if (m == "GET" && is({"voice_unencrypted_conversations"})) return voice_unencrypted(caller);
  if (m == "GET" && is({"voice", "turn_config"})) return error_reply(404, "no_turn");
  if (m == "GET" && is({"conversations", "mine"})) return conversations_mine(caller);
  if (m == "POST" && is({"conversations"})) return create_conversation(caller, req);
  if (m == "GET" && is({"conversations", "pending_welcomes"})) return pending_welcomes(caller, req);
  if (m == "POST" && is({"conversations", "pending_welcomes", "*", "ack"})) return ack_welcome(caller, seg[2]);
  if (n >= 3 && seg[0] == "conversations") {
    const std::string& conv = seg[1];
    if (m == "GET" && is({"conversations", "*", "members"})) return members(caller, conv);
    if (m == "GET" && is({"conversations", "*", "my_role"})) return my_role(caller, conv);
    if (m == "GET" && is({"conversations", "*", "members", "*", "role"})) return member_role(caller, conv, seg[3]);
    if (m == "GET" && is({"conversations", "*", "messages"})) return get_messages(caller, conv, req);
    if (m == "POST" && is({"conversations", "*", "messages"})) return post_message(caller, conv, req, pushes);
    if (m == "POST" && is({"conversations", "*", "welcome"})) return post_welcome(caller, conv, req);
    if (m == "PUT" && is({"conversations", "*", "group_info"})) return put_group_info(caller, conv, req);
    if (m == "GET" && is({"conversations", "*", "group_info"})) return get_group_info(caller, conv);
    if (m == "GET" && is({"conversations", "*", "voice_encrypted"})) return get_voice_encrypted(caller, conv);
    if (m == "PUT" && is({"conversations", "*", "voice_encrypted"})) return put_voice_encrypted(caller, conv, req);
  }
  return not_found();
}

// ---- Public endpoints ----

Reply TestNode::State::info() {
  json j = json::object();
  j["server_name"] = options.server_name;
  j["name"] = "Ravik test node";
  j["version"] = "0.1.0";
  j["min_client_version"] = "1.0.0";
  j["install_url"] = "";
  return json_reply(200, j);
}

Reply TestNode::State::identity_pubkey(const Request& req) {
  const auto query = parse_query(req.target);
  auto it = query.find("username");
  if (it == query.end()) return bad_request();
  const Account* a = account_by_name(it->second);
  if (a == nullptr) return error_reply(404, "unknown_user");
  json j = json::object();
  j["identity_pubkey"] = b64(a->identity_key);
  return json_reply(200, j);
}

Reply TestNode::State::identity_challenge(const Request& req) {
  auto body = json_object(req);
  if (!body) return bad_request();
  auto username = get_string(*body, "username");
  if (!username) return bad_request();
  const Account* a = account_by_name(*username);
  if (a == nullptr) return error_reply(404, "unknown_user");
  const std::string id = new_uuid();
  Bytes nonce = crypto::random_bytes(32);
  json j = json::object();
  j["challenge_id"] = id;
  j["nonce"] = b64(nonce);
  challenges[id] = Challenge{a->id, std::move(nonce)};
  return json_reply(200, j);
}

Reply TestNode::State::identity_login(const Request& req) {
  auto body = json_object(req);
  if (!body) return bad_request();
  auto id = get_uuid(*body, "challenge_id");
  auto signature = get_b64(*body, "signature");
  if (!id || !signature) return bad_request();
  auto it = challenges.find(*id);
  if (it == challenges.end()) return error_reply(401, "unknown_challenge");
  const Challenge challenge = std::move(it->second);
  challenges.erase(it);  // one attempt per challenge
  Account& a = accounts.at(challenge.account_id);
  if (!crypto::ed25519::verify(a.identity_key, challenge.nonce, *signature)) {
    for (const auto& old : a.former_keys) {
      if (crypto::ed25519::verify(old, challenge.nonce, *signature)) return error_reply(403, "account_key_changed");
    }
    return error_reply(401, "bad_signature");
  }
  const std::string token = to_hex(crypto::random_bytes(32));
  tokens[token] = Token{a.id, TokenState::kValid};
  json j = json::object();
  j["token"] = token;
  j["user_id"] = a.id;
  return json_reply(200, j);
}

Reply TestNode::State::identity_oprf(const Request& req) {
  auto body = json_object(req);
  if (!body) return bad_request();
  auto blinded = get_b64(*body, "blinded");
  // The user name is not looked at: the answer must not tell whether the account exists.
  if (!blinded || !get_string(*body, "username")) return bad_request();
  if (blinded->size() != crypto::ristretto255::kElementSize || !crypto::ristretto255::is_valid_element(*blinded) ||
      crypto::ristretto255::is_identity(*blinded)) {
    return error_reply(400, "bad_element");
  }
  auto evaluated = crypto::ristretto255::scalarmult(oprf_key, *blinded);
  if (!evaluated) return error_reply(400, "bad_element");
  json j = json::object();
  j["evaluated"] = b64(*evaluated);
  return json_reply(200, j);
}

Reply TestNode::State::identity_register(const Request& req) {
  auto body = json_object(req);
  if (!body) return bad_request();
  auto username = get_string(*body, "username");
  auto key = get_b64(*body, "identity_pubkey");
  auto invite = body->find("invite");
  if (!username || !key || !is_ed25519_key(*key) || invite == body->end() ||
      !(invite->is_null() || invite->is_string())) {
    return bad_request();
  }
  if (auto error = common::validate_username(*username)) {
    return error_reply(400, common::username_error_code(*error));
  }
  if (user_ids.contains(*username)) return error_reply(400, "username_taken");
  Account a;
  a.id = new_uuid();
  a.username = *username;
  a.identity_key = std::move(*key);
  user_ids[a.username] = a.id;
  json j = json::object();
  j["user_id"] = a.id;
  accounts[a.id] = std::move(a);
  return json_reply(200, j);
}

Reply TestNode::State::identity_exists(const Request& req) {
  const auto query = parse_query(req.target);
  auto it = query.find("username");
  if (it == query.end()) return bad_request();
  json j = json::object();
  j["exists"] = user_ids.contains(it->second);
  return json_reply(200, j);
}

// ---- Account ----

Reply TestNode::State::identity_change_key(const Caller& caller, const Request& req) {
  auto body = json_object(req);
  if (!body) return bad_request();
  auto cert = get_b64(*body, "device_cert");
  auto device_id = get_uuid(*body, "device_id");
  auto new_key = get_b64(*body, "new_identity_pubkey");
  auto new_signature = get_b64(*body, "new_signature");
  auto old_signature = get_b64(*body, "old_signature");
  if (!cert || !device_id || !new_key || !new_signature || !old_signature || !is_ed25519_key(*new_key)) {
    return bad_request();
  }
  Account& a = *caller.account;
  auto d = devices.find(*device_id);
  if (d == devices.end() || d->second.account_id != a.id) return error_reply(404, "unknown_device");
  if (d->second.revoked) return error_reply(403, "device_revoked");
  const std::string address = address_of(a);
  const Bytes input = common::key_change_signing_input(as_bytes(address), *new_key);
  // Both keys must sign: the old one says the account agrees, the new one that its holder exists.
  if (!crypto::ed25519::verify(a.identity_key, input, *old_signature) ||
      !crypto::ed25519::verify(*new_key, input, *new_signature)) {
    return error_reply(403, "bad_signature");
  }
  const Bytes cert_input = common::device_cert_signing_input(as_bytes(address), d->second.signature_key);
  if (!crypto::ed25519::verify(*new_key, cert_input, *cert)) return error_reply(400, "bad_cert");

  a.former_keys.push_back(a.identity_key);
  a.identity_key = std::move(*new_key);
  d->second.cert = std::move(*cert);
  // Every other sign-in of the account was made with the old key: it ends here.
  for (auto& [token, t] : tokens) {
    if (t.account_id == a.id && token != caller.token && t.state == TokenState::kValid) t.state = TokenState::kKeyChanged;
  }
  std::erase_if(challenges, [&](const auto& c) { return c.second.account_id == a.id; });
  return ok_empty();
}

Reply TestNode::State::put_dnd(const Caller& caller, const Request& req) {
  auto body = json_object(req);
  if (!body) return bad_request();
  auto until = body->find("until");
  if (until == body->end() || !(until->is_null() || until->is_string())) return bad_request();
  caller.account->dnd_until = until->is_null() ? std::nullopt : std::optional<std::string>(until->get<std::string>());
  return ok_empty();
}

Reply TestNode::State::get_dnd(const Caller& caller) {
  json j = json::object();
  j["until"] = caller.account->dnd_until ? json(*caller.account->dnd_until) : json(nullptr);
  return json_reply(200, j);
}

// ---- Devices and key packages ----

Reply TestNode::State::list_devices(const Caller& caller) {
  json list = json::array();
  for (const auto& id : caller.account->devices) {
    const Device& d = devices.at(id);
    json j = json::object();
    j["id"] = d.id;
    j["name"] = d.name;
    j["created_at"] = d.created_at;
    j["last_seen_at"] = d.last_seen_at;
    j["revoked"] = d.revoked;
    list.push_back(std::move(j));
  }
  return json_reply(200, list);
}

Reply TestNode::State::register_device(const Caller& caller, const Request& req) {
  auto body = json_object(req);
  if (!body) return bad_request();
  auto cert = get_b64(*body, "cert");
  auto id = get_uuid(*body, "device_id");
  auto name = get_string(*body, "name");
  auto key = get_b64(*body, "signature_pubkey");
  if (!cert || !id || !name || !key || !is_ed25519_key(*key) || cert->size() != crypto::ed25519::kSignatureSize) {
    return bad_request();
  }
  Account& a = *caller.account;
  const Bytes input = common::device_cert_signing_input(as_bytes(address_of(a)), *key);
  if (!crypto::ed25519::verify(a.identity_key, input, *cert)) return error_reply(400, "bad_cert");
  auto it = devices.find(*id);
  if (it != devices.end()) {
    Device& d = it->second;
    if (d.revoked) return error_reply(409, "device_revoked");
    // An id taken by another account, or by another key of this one, is not this device.
    if (d.account_id != a.id || d.signature_key != *key) return error_reply(409, "device_conflict");
    d.name = std::move(*name);
    d.cert = std::move(*cert);
    d.last_seen_at = now_text();
    return ok_empty();
  }
  Device d;
  d.id = *id;
  d.account_id = a.id;
  d.name = std::move(*name);
  d.signature_key = std::move(*key);
  d.cert = std::move(*cert);
  d.created_at = now_text();
  d.last_seen_at = d.created_at;
  a.devices.push_back(d.id);
  devices[d.id] = std::move(d);
  return ok_empty();
}

Reply TestNode::State::revoke_device(const Caller& caller, const std::string& id_text) {
  auto id = uuid_text(id_text);
  if (!id) return bad_request();
  auto it = devices.find(*id);
  if (it == devices.end() || it->second.account_id != caller.account->id) return error_reply(404, "unknown_device");
  it->second.revoked = true;
  it->second.key_packages.clear();
  std::erase_if(welcomes, [&](const auto& w) { return w.second.device_id == *id; });
  return ok_empty();
}

Reply TestNode::State::user_devices(const std::string& user) {
  // Either a user id or a user name names the user.
  const Account* a = nullptr;
  if (auto id = uuid_text(user)) {
    auto it = accounts.find(*id);
    if (it != accounts.end()) a = &it->second;
  }
  if (a == nullptr) a = account_by_name(user);
  if (a == nullptr) return error_reply(404, "unknown_user");
  json list = json::array();
  for (const auto& id : a->devices) {
    const Device& d = devices.at(id);
    if (d.revoked) continue;
    json j = json::object();
    j["id"] = d.id;
    j["signature_pubkey"] = b64(d.signature_key);
    j["cert"] = b64(d.cert);
    list.push_back(std::move(j));
  }
  return json_reply(200, list);
}

Reply TestNode::State::post_key_package(const Caller& caller, const Request& req) {
  auto body = json_object(req);
  if (!body) return bad_request();
  auto id = get_uuid(*body, "device_id");
  auto bytes = get_b64(*body, "key_package_bytes");
  if (!id || !bytes || bytes->empty()) return bad_request();
  auto it = devices.find(*id);
  if (it == devices.end()) return error_reply(404, "unknown_device");
  if (it->second.account_id != caller.account->id) return error_reply(403, "forbidden");
  if (it->second.revoked) return error_reply(403, "device_revoked");
  it->second.key_packages.push_back(std::move(*bytes));
  return ok_empty();
}

Reply TestNode::State::claim_key_packages(const Request& req) {
  auto body = json_object(req);
  if (!body) return bad_request();
  auto username = get_string(*body, "username");
  if (!username) return bad_request();
  const Account* a = account_by_name(*username);
  if (a == nullptr) return error_reply(404, "unknown_user");
  json list = json::array();
  for (const auto& id : a->devices) {
    Device& d = devices.at(id);
    if (d.revoked || d.key_packages.empty()) continue;
    json j = json::object();
    j["device_id"] = d.id;
    j["key_package_bytes"] = b64(d.key_packages.front());
    d.key_packages.erase(d.key_packages.begin());  // each key package serves one group only
    list.push_back(std::move(j));
  }
  if (list.empty()) return error_reply(404, "no_key_packages");
  json j = json::object();
  j["key_packages"] = std::move(list);
  return json_reply(200, j);
}

// ---- Conversations ----

Reply TestNode::State::conversations_mine(const Caller& caller) {
  json list = json::array();
  for (const auto& id : caller.account->conversations) list.push_back(id);
  return json_reply(200, list);
}

Reply TestNode::State::create_conversation(const Caller& caller, const Request& req) {
  auto body = json_object(req);
  if (!body) return bad_request();
  auto id = get_uuid(*body, "conversation_id");
  auto names = body->find("member_usernames");
  auto voice = body->find("voice_encrypted");
  if (!id || names == body->end() || !names->is_array() || voice == body->end() || !voice->is_boolean()) {
    return bad_request();
  }
  if (conversations.contains(*id)) return error_reply(409, "conversation_exists");
  Conversation c;
  c.id = *id;
  c.voice_encrypted = voice->get<bool>();
  c.members.push_back(caller.account->id);
  c.roles[caller.account->id] = "owner";
  for (const auto& name : *names) {
    if (!name.is_string()) return bad_request();
    Account* a = account_by_name(name.get<std::string>());
    if (a == nullptr) return error_reply(404, "unknown_user");
    if (c.has_member(a->id)) continue;
    c.members.push_back(a->id);
    c.roles[a->id] = "member";
  }
  for (const auto& member : c.members) accounts.at(member).conversations.push_back(c.id);
  conversations[c.id] = std::move(c);
  return ok_empty();
}

Reply TestNode::State::members(const Caller& caller, const std::string& conv) {
  Conversation* c = conversation(conv);
  if (c == nullptr || !c->has_member(caller.account->id)) return not_member();
  json list = json::array();
  for (const auto& id : c->members) {
    const Account& a = accounts.at(id);
    json j = json::object();
    j["user_id"] = a.id;
    j["username"] = a.username;
    j["role"] = c->roles.at(id);
    list.push_back(std::move(j));
  }
  return json_reply(200, list);
}

Reply TestNode::State::my_role(const Caller& caller, const std::string& conv) {
  // A stranger learns "no role", the same for a conversation that does not exist.
  Conversation* c = conversation(conv);
  json j = json::object();
  if (c != nullptr && c->has_member(caller.account->id)) {
    j["role"] = c->roles.at(caller.account->id);
  } else {
    j["role"] = nullptr;
  }
  return json_reply(200, j);
}

Reply TestNode::State::member_role(const Caller& caller, const std::string& conv, const std::string& user) {
  Conversation* c = conversation(conv);
  if (c == nullptr || !c->has_member(caller.account->id)) return not_member();
  auto id = uuid_text(user);
  json j = json::object();
  if (id && c->has_member(*id)) {
    j["role"] = c->roles.at(*id);
  } else {
    j["role"] = nullptr;
  }
  return json_reply(200, j);
}

Reply TestNode::State::get_messages(const Caller& caller, const std::string& conv, const Request& req) {
  Conversation* c = conversation(conv);
  if (c == nullptr || !c->has_member(caller.account->id)) return not_member();
  const auto query = parse_query(req.target);
  std::int64_t since = std::numeric_limits<std::int64_t>::min();
  if (auto it = query.find("since"); it != query.end()) {
    auto v = parse_i64(it->second);
    if (!v) return bad_request();
    since = *v;
  }
  json list = json::array();
  for (const auto& msg : c->messages) {
    if (msg.id <= since) continue;
    json j = json::object();
    j["id"] = msg.id;
    j["sender_user_id"] = msg.sender_user_id;
    j["ciphertext"] = b64(msg.ciphertext);
    j["created_at"] = msg.created_at;
    list.push_back(std::move(j));
  }
  return json_reply(200, list);
}

Reply TestNode::State::post_message(const Caller& caller, const std::string& conv, const Request& req,
                                    std::vector<Push>& pushes) {
  Conversation* c = conversation(conv);
  if (c == nullptr || !c->has_member(caller.account->id)) return not_member();
  auto body = json_object(req);
  if (!body) return bad_request();
  auto ciphertext = get_b64(*body, "ciphertext");
  if (!ciphertext || ciphertext->empty()) return bad_request();
  StoredMessage msg;
  if (auto push = body->find("push"); push != body->end()) {
    if (!push->is_boolean()) return bad_request();
    msg.push = push->get<bool>();
  }
  if (auto mention = body->find("mention_everyone"); mention != body->end()) {
    if (!mention->is_boolean()) return bad_request();
    msg.mention_everyone = mention->get<bool>();
  }
  if (body->contains("commit_epoch")) {
    auto epoch = get_u64(*body, "commit_epoch");
    if (!epoch) return bad_request();
    // The first commit of an epoch wins it; a later one was made on a state that is gone.
    if (*epoch < c->commit_floor) return error_reply(409, "stale_epoch");
    c->commit_floor = *epoch + 1;
    msg.commit_epoch = *epoch;
  }
  msg.id = next_message_id++;
  msg.sender_user_id = caller.account->id;
  msg.created_at = now_text();
  msg.ciphertext = std::move(*ciphertext);
  json j = json::object();
  j["id"] = msg.id;
  c->messages.push_back(std::move(msg));
  pushes = notices(*c, caller.token);
  return json_reply(200, j);
}

Reply TestNode::State::post_welcome(const Caller& caller, const std::string& conv, const Request& req) {
  Conversation* c = conversation(conv);
  if (c == nullptr || !c->has_member(caller.account->id)) return not_member();
  auto body = json_object(req);
  if (!body) return bad_request();
  auto tree = get_b64(*body, "ratchet_tree_bytes");
  auto device_id = get_uuid(*body, "recipient_device_id");
  auto username = get_string(*body, "recipient_username");
  auto welcome = get_b64(*body, "welcome_bytes");
  if (!tree || !device_id || !username || !welcome || welcome->empty()) return bad_request();
  const Account* recipient = account_by_name(*username);
  if (recipient == nullptr) return error_reply(404, "unknown_user");
  if (!c->has_member(recipient->id)) return error_reply(403, "recipient_not_member");
  auto d = devices.find(*device_id);
  if (d == devices.end() || d->second.account_id != recipient->id || d->second.revoked) {
    return error_reply(404, "unknown_device");
  }
  Welcome w{next_welcome_id++, c->id, *device_id, std::move(*welcome), std::move(*tree)};
  welcomes[w.id] = std::move(w);
  return ok_empty();
}

Reply TestNode::State::pending_welcomes(const Caller& caller, const Request& req) {
  const auto query = parse_query(req.target);
  auto it = query.find("device_id");
  if (it == query.end()) return bad_request();
  auto id = uuid_text(it->second);
  if (!id) return bad_request();
  auto d = devices.find(*id);
  if (d == devices.end()) return error_reply(404, "unknown_device");
  if (d->second.account_id != caller.account->id) return error_reply(403, "forbidden");
  if (d->second.revoked) return error_reply(403, "device_revoked");
  json list = json::array();
  for (const auto& [wid, w] : welcomes) {
    if (w.device_id != *id) continue;
    json j = json::object();
    j["id"] = w.id;
    j["conversation_id"] = w.conversation_id;
    j["welcome_bytes"] = b64(w.welcome);
    j["ratchet_tree_bytes"] = b64(w.ratchet_tree);
    list.push_back(std::move(j));
  }
  return json_reply(200, list);
}

Reply TestNode::State::ack_welcome(const Caller& caller, const std::string& id_text) {
  auto id = parse_i64(id_text);
  if (!id) return bad_request();
  auto it = welcomes.find(*id);
  if (it == welcomes.end() || devices.at(it->second.device_id).account_id != caller.account->id) {
    return not_found();
  }
  welcomes.erase(it);
  return ok_empty();
}

Reply TestNode::State::put_group_info(const Caller& caller, const std::string& conv, const Request& req) {
  Conversation* c = conversation(conv);
  if (c == nullptr || !c->has_member(caller.account->id)) return not_member();
  auto body = json_object(req);
  if (!body) return bad_request();
  auto epoch = get_u64(*body, "epoch");
  auto bytes = get_b64(*body, "group_info");
  if (!epoch || !bytes || bytes->empty()) return bad_request();
  if (c->group_info && *epoch < c->group_info->epoch) return error_reply(409, "stale_epoch");
  c->group_info = GroupInfo{*epoch, std::move(*bytes)};
  // A group at this epoch takes commits made in it, not in an earlier one.
  c->commit_floor = std::max(c->commit_floor, *epoch);
  return ok_empty();
}

Reply TestNode::State::get_group_info(const Caller& caller, const std::string& conv) {
  Conversation* c = conversation(conv);
  if (c == nullptr || !c->has_member(caller.account->id)) return not_member();
  if (!c->group_info) return error_reply(404, "no_group_info");
  json j = json::object();
  j["epoch"] = c->group_info->epoch;
  j["group_info"] = b64(c->group_info->bytes);
  return json_reply(200, j);
}

Reply TestNode::State::get_voice_encrypted(const Caller& caller, const std::string& conv) {
  Conversation* c = conversation(conv);
  if (c == nullptr || !c->has_member(caller.account->id)) return not_member();
  json j = json::object();
  j["voiceEncrypted"] = c->voice_encrypted;
  return json_reply(200, j);
}

Reply TestNode::State::put_voice_encrypted(const Caller& caller, const std::string& conv, const Request& req) {
  Conversation* c = conversation(conv);
  if (c == nullptr || !c->has_member(caller.account->id)) return not_member();
  auto body = json_object(req);
  if (!body) return bad_request();
  auto mode = body->find("voiceEncrypted");
  if (mode == body->end() || !mode->is_boolean()) return bad_request();
  c->voice_encrypted = mode->get<bool>();
  return ok_empty();
}

Reply TestNode::State::voice_unencrypted(const Caller& caller) {
  json ids = json::array();
  for (const auto& id : caller.account->conversations) {
    if (!conversations.at(id).voice_encrypted) ids.push_back(id);
  }
  json j = json::object();
  j["conversation_ids"] = std::move(ids);
  return json_reply(200, j);
}

// ---- The node ----

namespace {

crypto::SecretBytes node_oprf_key(const std::optional<Bytes>& given) {
  if (given) return crypto::SecretBytes(ByteView(*given));
  return crypto::ristretto255::random_scalar();
}

}  // namespace

TestNode::TestNode(TestNodeOptions options)
    : state_(std::make_shared<State>()), server_(options.port) {
  // The node calls libsodium directly too (base64, point checks); initialising twice is harmless.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  if (options.oprf_key && (options.oprf_key->size() != crypto::ristretto255::kScalarSize ||
                           !crypto::ristretto255::is_canonical_scalar(*options.oprf_key) ||
                           crypto::constant_time_equal(*options.oprf_key, Bytes(32, 0)))) {
    // A test that asked for a key of its own must not silently run with another.
    throw std::invalid_argument("the OPRF key is not a non-zero ristretto255 scalar");
  }
  state_->oprf_key = node_oprf_key(options.oprf_key);
  state_->next_message_id = options.first_message_id;
  state_->options = std::move(options);
  state_->server = &server_;

  std::weak_ptr<State> weak = state_;
  server_.on_any([weak](const Request& req) {
    auto state = weak.lock();
    if (!state) return Reply{.status = 503};
    std::vector<Push> pushes;
    Reply reply;
    {
      std::lock_guard lock(state->mu);
      reply = state->route(req, pushes);
    }
    for (auto& p : pushes) state->server->push_text_to(p.session, std::move(p.text));
    return reply;
  });

  WsScript ws;
  ws.gate = [weak](const Request& req) -> std::optional<Reply> {
    auto state = weak.lock();
    if (!state) return Reply{.status = 503};
    std::lock_guard lock(state->mu);
    if (auto fault = state->take_fault()) return fault;
    auto who = state->authenticate(req);
    if (auto* refusal = std::get_if<Reply>(&who)) return *refusal;
    return std::nullopt;
  };
  ws.on_session_open = [weak](std::uint64_t session, const Request& req) {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard lock(state->mu);
    auto header = req.header("Authorization").value_or("");
    state->ws_tokens[session] = header.substr(std::min<std::size_t>(header.size(), 7));
  };
  ws.on_session_close = [weak](std::uint64_t session) {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard lock(state->mu);
    state->ws_tokens.erase(session);
  };
  server_.on_websocket("/v1/ws", std::move(ws));
}

TestNode::~TestNode() = default;

std::uint16_t TestNode::port() const { return server_.port(); }
std::string TestNode::address() const { return server_.url(); }
std::string TestNode::api_base() const { return server_.url("/v1"); }
const std::string& TestNode::server_name() const { return state_->options.server_name; }

void TestNode::expire_tokens(std::string_view username) {
  std::lock_guard lock(state_->mu);
  const Account* a = state_->account_by_name(username);
  if (a == nullptr) return;
  for (auto& [token, t] : state_->tokens) {
    if (t.account_id == a->id && t.state == TokenState::kValid) t.state = TokenState::kExpired;
  }
}

bool TestNode::block(std::string_view username, std::string_view blocked_username) {
  std::lock_guard lock(state_->mu);
  Account* who = nullptr;
  const Account* whom = nullptr;
  for (auto& [id, a] : state_->accounts) {
    if (a.username == username) who = &a;
    if (a.username == blocked_username) whom = &a;
  }
  if (who == nullptr || whom == nullptr) return false;
  who->blocked.push_back(whom->id);
  return true;
}

bool TestNode::corrupt_device_cert(std::string_view device_id) {
  std::lock_guard lock(state_->mu);
  auto it = state_->devices.find(device_id);
  if (it == state_->devices.end() || it->second.cert.empty()) return false;
  it->second.cert[0] ^= 0x01;
  return true;
}

void TestNode::refuse_next_tokens(std::size_t n) {
  std::lock_guard lock(state_->mu);
  state_->refuse_tokens = n;
}

void TestNode::fail_next(std::size_t n, int status) {
  std::lock_guard lock(state_->mu);
  state_->fail_count = n;
  state_->fail_status = status;
}

void TestNode::fail_path(std::string prefix, std::size_t n, int status) {
  std::lock_guard lock(state_->mu);
  state_->fail_prefix = std::move(prefix);
  state_->fail_prefix_count = n;
  state_->fail_prefix_status = status;
}

void TestNode::cut_next(std::size_t n) {
  std::lock_guard lock(state_->mu);
  state_->cut_count = n;
}

void TestNode::hang_next(std::size_t n) {
  std::lock_guard lock(state_->mu);
  state_->hang_count = n;
}

void TestNode::drop_websockets() { server_.close_websockets(); }

std::optional<std::string> TestNode::user_id_of(std::string_view username) const {
  std::lock_guard lock(state_->mu);
  const Account* a = state_->account_by_name(username);
  if (a == nullptr) return std::nullopt;
  return a->id;
}

std::size_t TestNode::websocket_sessions() const {
  std::lock_guard lock(state_->mu);
  return state_->ws_tokens.size();
}

std::size_t TestNode::websocket_sessions_of(std::string_view username) const {
  std::lock_guard lock(state_->mu);
  const Account* a = state_->account_by_name(username);
  if (a == nullptr) return 0;
  std::size_t n = 0;
  for (const auto& [session, token] : state_->ws_tokens) {
    auto t = state_->tokens.find(token);
    if (t != state_->tokens.end() && t->second.account_id == a->id) ++n;
  }
  return n;
}

std::size_t TestNode::key_packages_of(std::string_view device_id) const {
  std::lock_guard lock(state_->mu);
  auto id = uuid_text(device_id);
  if (!id) return 0;
  auto it = state_->devices.find(*id);
  return it == state_->devices.end() ? 0 : it->second.key_packages.size();
}

std::vector<StoredMessage> TestNode::messages_of(std::string_view conversation_id) const {
  std::lock_guard lock(state_->mu);
  const Conversation* c = state_->conversation(conversation_id);
  return c == nullptr ? std::vector<StoredMessage>{} : c->messages;
}

std::vector<Request> TestNode::requests() const { return server_.requests(); }

}  // namespace ravik::testnode
