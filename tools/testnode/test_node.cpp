/*
 * Runs a chat server for tests and lets the test plan its faults. The handler set up in the
 * constructor passes a request through the hooks and, with mu held, to route, which tries planned
 * faults, the client version, public endpoints and the token before the endpoints that need a
 * caller. These change the shared State and only collect notices in pushes, which are sent once mu
 * is released. Test-side methods lock the same state to plan faults or to read what was stored. In
 * each conversation commit_floor decides which commits are still accepted.
 */
#include "testnode/test_node.h"

#include "testnode/node_state.h"

#include <sodium.h>

#include <algorithm>
#include <array>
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

// "1.4.2" as three numbers, a missing part 0 ("1.4" is 1.4.0); none for any other text.
std::optional<std::array<std::uint64_t, 3>> version_parts(std::string_view text) {
  // The array starts as zeros, which gives a missing part its value: for "1.4" the text ends after
  // the second part and {1, 4, 0} is returned.
  std::array<std::uint64_t, 3> out{};
  std::size_t part = 0;
  while (true) {
    // A fourth part is refused here, before out[part] would reach past the end: after "1.4.2."
    // part is 3.
    if (part == out.size()) return std::nullopt;
    // For an unsigned type from_chars accepts digits only, so a sign or a space fails, as does a
    // number too large for 64 bits. A trailing dot leaves an empty text, which fails as well.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out[part]);
    if (ec != std::errc{} || end == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    ++part;
    if (text.empty()) return out;
    // After a number only a dot may follow, so "1.4-rc1" ends here with no result.
    if (text.front() != '.') return std::nullopt;
    text.remove_prefix(1);
  }
}

}  // namespace


// Runs with mu held, so that one request sees and changes the state as a whole. The order of the
// steps decides the answer: a planned fault wins over the version check, and the version check
// over each endpoint, the public ones included.
Reply TestNode::State::route(const Request& req, std::vector<Push>& pushes) {
  if (auto fault = take_fault(req.path, req.method)) return *fault;
  if (options.min_client_version) {
    // A client that names no version, or one the node cannot read, is no newer than the minimum.
    auto sent = req.header("x-ravik-version");
    auto have = sent ? version_parts(*sent) : std::nullopt;
    auto least = version_parts(*options.min_client_version);
    // The arrays compare part by part as numbers, so 1.9.0 is older than 1.10.0, which a
    // comparison of the texts would get wrong. If the minimum itself cannot be read, least is
    // empty and no client is refused.
    if (least && (!have || *have < *least)) {
      json j = json::object();
      j["code"] = "client_outdated";
      j["min_version"] = *options.min_client_version;
      j["install_url"] = options.install_url;
      return json_reply(426, j);
    }
  }
  if (!req.path.starts_with("/v1/")) return not_found();
  // Cuts off the four characters of "/v1/", so that "/v1/devices/ab" gives the segments "devices"
  // and "ab".
  const auto seg = split_path(std::string_view(req.path).substr(4));
  // A "*" in the patterns below stands for one segment of the caller's choice. Handlers get that
  // segment from seg by its index, so pattern and index must be changed together: "devices", "*"
  // goes with seg[1].
  const Route r{req, seg};

  // Public endpoints.
  if (r.is("GET", {"info"})) return info();
  if (r.is("GET", {"identity", "pubkey"})) return identity_pubkey(req);
  if (r.is("POST", {"identity", "challenge"})) return identity_challenge(req);
  if (r.is("POST", {"identity", "login"})) return identity_login(req);
  if (r.is("POST", {"identity", "oprf"})) return identity_oprf(req);
  if (r.is("POST", {"identity", "register"})) return identity_register(req);
  if (r.is("GET", {"identity", "exists"})) return identity_exists(req);

  // Everything else needs a token, even to learn that a path does not exist.
  auto who = authenticate(req);
  // authenticate gives either the caller or a finished refusal, which is sent unchanged.
  if (auto* refusal = std::get_if<Reply>(&who)) return *refusal;
  const Caller& caller = std::get<Caller>(who);

  // An empty result passes the request on to the next group; the first reply ends the search.
  if (auto reply = route_servers(*this, caller, r, pushes)) return std::move(*reply);
  if (auto reply = route_blobs(*this, caller, r, pushes)) return std::move(*reply);
  if (auto reply = route_admin(*this, caller, r, pushes)) return std::move(*reply);
  if (auto reply = route_sfu(*this, caller, r, pushes)) return std::move(*reply);
  if (auto reply = route_profile(*this, caller, r)) return std::move(*reply);

  if (r.is("POST", {"identity", "change_key"})) return identity_change_key(caller, req);
  if (r.is("PUT", {"account", "dnd"})) return put_dnd(caller, req);
  if (r.is("GET", {"account", "dnd"})) return get_dnd(caller);
  if (r.is("POST", {"account", "delete"})) return delete_account(caller, req);
  if (r.is("GET", {"blocks"})) {
    json list = json::array();
    for (const auto& id : caller.account->blocked) {
      json j = json::object();
      j["user_id"] = id;
      // delete_account keeps the account record, so at() still finds a blocked account that has
      // since been deleted.
      j["username"] = accounts.at(id).username;
      list.push_back(std::move(j));
    }
    return json_reply(200, list);
  }
  if (r.is("GET", {"devices"})) return list_devices(caller);
  if (r.is("POST", {"devices"})) return register_device(caller, req);
  if (r.is("DELETE", {"devices", "*"})) return revoke_device(caller, seg[1]);
  if (r.is("GET", {"users", "*", "devices"})) return user_devices(seg[1]);
  if (r.is("POST", {"key_packages"})) return post_key_package(caller, req);
  if (r.is("POST", {"key_packages", "claim_all"})) return claim_key_packages(req);
  if (r.is("GET", {"voice_unencrypted_conversations"})) return voice_unencrypted(caller);
  // The path is known but has an error code of its own, so a client can tell "no TURN server here"
  // from a path that does not exist.
  if (r.is("GET", {"voice", "turn_config"})) return error_reply(404, "no_turn");
  if (r.is("GET", {"conversations", "mine"})) return conversations_mine(caller);
  if (r.is("POST", {"conversations"})) return create_conversation(caller, req);
  if (r.is("GET", {"conversations", "pending_welcomes"})) return pending_welcomes(caller, req);
  if (r.is("POST", {"conversations", "pending_welcomes", "*", "ack"})) return ack_welcome(caller, seg[2]);
  // The size test makes seg[1] valid before it is read. Shorter paths fall through to not_found.
  if (seg.size() >= 3 && seg[0] == "conversations") {
    const std::string& conv = seg[1];
    if (r.is("GET", {"conversations", "*", "members"})) return members(caller, conv);
    if (r.is("GET", {"conversations", "*", "my_role"})) return my_role(caller, conv);
    if (r.is("GET", {"conversations", "*", "members", "*", "role"})) return member_role(caller, conv, seg[3]);
    if (r.is("POST", {"conversations", "*", "members"})) return add_member(caller, conv, req);
    if (r.is("DELETE", {"conversations", "*", "members", "*"})) return remove_member(caller, conv, seg[3]);
    if (r.is("GET", {"conversations", "*", "messages"})) return get_messages(caller, conv, req);
    if (r.is("POST", {"conversations", "*", "messages"})) return post_message(caller, conv, req, pushes);
    if (r.is("POST", {"conversations", "*", "welcome"})) return post_welcome(caller, conv, req);
    if (r.is("PUT", {"conversations", "*", "group_info"})) return put_group_info(caller, conv, req);
    if (r.is("GET", {"conversations", "*", "group_info"})) return get_group_info(caller, conv);
    if (r.is("GET", {"conversations", "*", "voice_encrypted"})) return get_voice_encrypted(caller, conv);
    if (r.is("PUT", {"conversations", "*", "voice_encrypted"})) return put_voice_encrypted(caller, conv, req);
  }
  return not_found();
}

// ---- Public endpoints ----

Reply TestNode::State::info() {
  json j = json::object();
  j["server_name"] = options.server_name;
  j["name"] = "Ravik test node";
  j["version"] = "0.1.0";
  // What is told here is not always enforced: without the option the answer says 1.0.0, while
  // route compares versions only when the option is set.
  j["min_client_version"] = options.min_client_version.value_or("1.0.0");
  j["install_url"] = options.install_url;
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

// The first half of a sign-in: hands out 32 random bytes which identity_login expects to be signed
// with the account's key. Each call makes a challenge with a new id, so several can be open for
// one account at once.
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
  // Encoded before the nonce is moved into the stored challenge below.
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
  // Moved out first, because erase destroys the entry. As the challenge is gone before the
  // signature is checked, a client that fails has to ask for a new one.
  const Challenge challenge = std::move(it->second);
  challenges.erase(it);  // one attempt per challenge
  Account& a = accounts.at(challenge.account_id);
  if (!crypto::ed25519::verify(a.identity_key, challenge.nonce, *signature)) {
    // A signature by a key the account used before is told apart from a wrong one: its holder gets
    // 403 account_key_changed instead of 401. identity_change_key fills former_keys.
    for (const auto& old : a.former_keys) {
      if (crypto::ed25519::verify(old, challenge.nonce, *signature)) return error_reply(403, "account_key_changed");
    }
    return error_reply(401, "bad_signature");
  }
  // Told only to whoever proved to hold the account's key.
  if (account_disabled(*admin, a.id)) return error_reply(401, "account_disabled");
  // 32 random bytes make a text of 64 hexadecimal characters, which is also the key of the entry
  // in tokens.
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
  // The size is tested first, so that the other two checks get the bytes of exactly one element.
  // The identity is refused although it is a proper element, because multiplying it by any scalar
  // gives the identity again.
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
  auto invite = get_nullable_string(*body, "invite");
  // The invite field must be present but may be null. get_nullable_string leaves the outer
  // optional empty only for a missing field or a wrong type; the inner value goes on to
  // registration_refusal.
  if (!username || !key || !is_ed25519_key(*key) || !invite) return bad_request();
  if (auto error = common::validate_username(*username)) {
    return error_reply(400, common::username_error_code(*error));
  }
  // The form, the rules for names, a taken name and the invite are tested in this order, and the
  // account is created only after the last of them.
  if (user_ids.contains(*username)) return error_reply(400, "username_taken");
  if (auto refused = registration_refusal(*this, *invite)) return *refused;
  Account a;
  a.id = new_uuid();
  a.username = *username;
  a.identity_key = std::move(*key);
  // user_ids leads from the name to the id and accounts from the id to the record, so both entries
  // must be written together.
  user_ids[a.username] = a.id;
  json j = json::object();
  j["user_id"] = a.id;
  // The reply has its copy of the id before a is moved from. Within this statement std::move is
  // only a cast, so operator[] still reads the whole a.id.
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
  // The signed input is built from the address of the account and the new key, so signatures made
  // for one account or one key do not fit another.
  const Bytes input = common::key_change_signing_input(as_bytes(address), *new_key);
  // Both keys must sign: the old one says the account agrees, the new one that its holder exists.
  if (!crypto::ed25519::verify(a.identity_key, input, *old_signature) ||
      !crypto::ed25519::verify(*new_key, input, *new_signature)) {
    return error_reply(403, "bad_signature");
  }
  // The device keeps its own signature key; only the certificate over that key is renewed, and it
  // must verify against the new identity key before that key is in force.
  const Bytes cert_input = common::device_cert_signing_input(as_bytes(address), d->second.signature_key);
  if (!crypto::ed25519::verify(*new_key, cert_input, *cert)) return error_reply(400, "bad_cert");

  // The replaced key is kept so that identity_login can recognise a signature made with it.
  a.former_keys.push_back(a.identity_key);
  a.identity_key = std::move(*new_key);
  d->second.cert = std::move(*cert);
  // Every other sign-in of the account was made with the old key: it ends here. The device that
  // changed the key goes on with a token of the new key; its old one has merely expired.
  for (auto& [token, t] : tokens) {
    // Only valid tokens change their state here; one that had already expired stays expired.
    if (t.account_id != a.id || t.state != TokenState::kValid) continue;
    t.state = token == caller.token ? TokenState::kExpired : TokenState::kKeyChanged;
  }
  // Challenges handed out before the change are dropped, so the next sign-in begins with a new
  // one.
  std::erase_if(challenges, [&](const auto& c) { return c.second.account_id == a.id; });
  const std::string token = to_hex(crypto::random_bytes(32));
  // Added after the loop above, which would otherwise have marked this token kKeyChanged along
  // with the others.
  tokens[token] = Token{a.id, TokenState::kValid};
  // The change is complete at this point, and the setting decides only what the client hears:
  // kStoreThenDrop loses the answer, kToken sends the new token, and otherwise an empty object
  // goes out without it.
  if (key_change_answer == KeyChangeAnswer::kStoreThenDrop) return Reply{.drop = true};
  json j = json::object();
  if (key_change_answer == KeyChangeAnswer::kToken) j["token"] = token;
  return json_reply(200, j);
}

Reply TestNode::State::delete_account(const Caller& caller, const Request& req) {
  auto body = json_object(req);
  if (!body) return bad_request();
  auto signature = get_b64(*body, "signature");
  if (!signature || signature->size() != crypto::ed25519::kSignatureSize) return bad_request();
  Account& a = *caller.account;
  // The token alone does not delete: the identity key must say so, for this account.
  if (!crypto::ed25519::verify(a.identity_key, common::account_deletion_statement(a.id), *signature)) {
    return error_reply(403, "bad_signature");
  }
  // The loop runs over a copy, so that leave_conversation is free to change a.conversations
  // meanwhile.
  for (const auto& conv : std::vector<std::string>(a.conversations)) leave_conversation(conversations.at(conv), a.id);
  // The devices stay as revoked records, so that ids held elsewhere can still be looked up, but
  // their key packages and waiting welcomes are removed.
  for (const auto& id : a.devices) {
    Device& d = devices.at(id);
    d.revoked = true;
    d.key_packages.clear();
    std::erase_if(welcomes, [&](const auto& w) { return w.second.device_id == id; });
  }
  // Tokens go in whatever state they are, the one that made this request included.
  std::erase_if(tokens, [&](const auto& t) { return t.second.account_id == a.id; });
  std::erase_if(challenges, [&](const auto& c) { return c.second.account_id == a.id; });
  // The record stays for the messages and lists that name its id; nothing reaches it by name
  // or token any more, and the name is free again.
  user_ids.erase(a.username);
  return ok_empty();
}

Reply TestNode::State::put_dnd(const Caller& caller, const Request& req) {
  auto body = json_object(req);
  if (!body) return bad_request();
  auto until = get_nullable_string(*body, "until");
  if (!until) return bad_request();
  // A null in the request leaves the inner optional empty and so clears the setting. The text is
  // stored as sent, without a check that it is a time.
  caller.account->dnd_until = std::move(*until);
  return ok_empty();
}

Reply TestNode::State::get_dnd(const Caller& caller) {
  json j = json::object();
  // Both branches are made json because the conditional operator needs one common type.
  j["until"] = caller.account->dnd_until ? json(*caller.account->dnd_until) : json(nullptr);
  return json_reply(200, j);
}

// ---- Devices and key packages ----

Reply TestNode::State::list_devices(const Caller& caller) {
  json list = json::array();
  // Revoked devices are listed as well, with their flag set. user_devices, which anyone signed in
  // can ask about any user, leaves them out.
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

// Adds a device or renews a known one, so a client may repeat the request: the same id with the
// same key updates the name, the certificate and last_seen_at, while created_at stays as it was.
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
  // Checked against the identity key the account has now; after identity_change_key a certificate
  // made with the former key is refused.
  if (!crypto::ed25519::verify(a.identity_key, input, *cert)) return error_reply(400, "bad_cert");
  auto it = devices.find(*id);
  if (it != devices.end()) {
    Device& d = it->second;
    // A revoked id cannot be registered again, not even by its owner with the same key; the client
    // needs a new device id.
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
  // The account's list and the devices map must both know the device. The id is copied into the
  // list before d is moved from.
  a.devices.push_back(d.id);
  devices[d.id] = std::move(d);
  return ok_empty();
}

// The record stays in devices, marked as revoked, which is how register_device can refuse the id
// later. Revoking twice gives the same answer as revoking once, and a device of another account is
// answered like an unknown one.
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
  // The path names the user by user name, as the client's callers give it.
  const Account* a = account_by_name(user);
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
  // Added at the end, while claim_key_packages takes from the front, so key packages are used in
  // the order they arrived.
  it->second.key_packages.push_back(std::move(*bytes));
  return ok_empty();
}

// Takes one key package from each device that is not revoked and has any left. For devices holding
// 2, 0 and 1 the answer has two entries, and 1, 0 and 0 remain.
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
    // The bytes are encoded before the erase below destroys them.
    j["key_package_bytes"] = b64(d.key_packages.front());
    d.key_packages.erase(d.key_packages.begin());  // each key package serves one group only
    list.push_back(std::move(j));
  }
  // A device without key packages is passed over in silence; the request fails only when no device
  // could give one.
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

// Builds the conversation in a local and stores it only when each name has been resolved, so a
// name that is not text or not known leaves nothing behind.
Reply TestNode::State::create_conversation(const Caller& caller, const Request& req) {
  auto body = json_object(req);
  if (!body) return bad_request();
  auto id = get_uuid(*body, "conversation_id");
  auto names = body->find("member_usernames");
  auto voice = get_bool(*body, "voice_encrypted");
  if (!id || names == body->end() || !names->is_array() || !voice) return bad_request();
  if (conversations.contains(*id)) return error_reply(409, "conversation_exists");
  Conversation c;
  c.id = *id;
  c.voice_encrypted = *voice;
  // The creator goes in first. If the list names the creator too, or someone twice, has_member
  // below skips the repeated name, and the owner role is not overwritten with "member".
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
  // Membership is kept on both sides, in the conversation and in the list of each account. This
  // loop still needs c and so must run before c is moved from.
  for (const auto& member : c.members) accounts.at(member).conversations.push_back(c.id);
  conversations[c.id] = std::move(c);
  return ok_empty();
}

Reply TestNode::State::members(const Caller& caller, const std::string& conv) {
  Conversation* c = conversation(conv);
  // The test can open the lists to strangers with open_member_lists. A conversation that does not
  // exist is answered with not_member even then, the same as one the caller is not in.
  if (c == nullptr || (!c->has_member(caller.account->id) && !open_member_lists)) return not_member();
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
  // Text that is not a UUID gives a null role, just like the id of someone outside the
  // conversation.
  auto id = uuid_text(user);
  json j = json::object();
  if (id && c->has_member(*id)) {
    j["role"] = c->roles.at(*id);
  } else {
    j["role"] = nullptr;
  }
  return json_reply(200, j);
}

namespace {

bool is_moderator_role(const std::string& role) { return role == "owner" || role == "moderator"; }

}  // namespace

Reply TestNode::State::add_member(const Caller& caller, const std::string& conv, const Request& req) {
  Conversation* c = conversation(conv);
  if (c == nullptr || !c->has_member(caller.account->id)) return not_member();
  // The role is tested before the body is read, so a plain member gets 403 even for a malformed
  // request.
  if (!is_moderator_role(c->roles.at(caller.account->id))) return error_reply(403, "forbidden");
  auto body = json_object(req);
  if (!body) return bad_request();
  auto username = get_string(*body, "username");
  if (!username) return bad_request();
  Account* a = account_by_name(*username);
  if (a == nullptr) return error_reply(404, "unknown_user");
  join_conversation(*c, a->id, "member");
  return ok_empty();
}

// Accounts cannot remove themselves this way: a plain member fails the first role test, and a
// moderator or the owner fails the second, where own_role and target_role are then the same.
Reply TestNode::State::remove_member(const Caller& caller, const std::string& conv, const std::string& user) {
  Conversation* c = conversation(conv);
  if (c == nullptr || !c->has_member(caller.account->id)) return not_member();
  const std::string& own_role = c->roles.at(caller.account->id);
  if (!is_moderator_role(own_role)) return error_reply(403, "forbidden");
  auto id = uuid_text(user);
  if (!id) return bad_request();
  if (!c->has_member(*id)) return error_reply(404, "not_member");
  // Only the owner may remove a moderator; nobody removes the owner.
  const std::string& target_role = c->roles.at(*id);
  // Both roles are references into c->roles and are read here for the last time, before
  // leave_conversation changes the conversation.
  if (target_role == "owner" || (target_role == "moderator" && own_role != "owner")) {
    return error_reply(403, "forbidden");
  }
  // Welcomes already waiting for the removed account's devices stay until acknowledged.
  leave_conversation(*c, *id);
  return ok_empty();
}

Reply TestNode::State::get_messages(const Caller& caller, const std::string& conv, const Request& req) {
  Conversation* c = conversation(conv);
  if (c == nullptr || !c->has_member(caller.account->id)) return not_member();
  const auto query = parse_query(req.target);
  // The lowest possible value stands for "no since given", because the first message id comes from
  // the options and need not be positive. The bound itself is excluded: since=7 returns ids from 8
  // on.
  std::int64_t since = std::numeric_limits<std::int64_t>::min();
  if (auto it = query.find("since"); it != query.end()) {
    auto v = parse_i64(it->second);
    if (!v) return bad_request();
    since = *v;
  }
  json list = json::array();
  for (const auto& msg : c->messages) {
    // A held-back commit is left out even when messages with higher ids are already listed, until
    // release_held_commits lifts the mark.
    if (msg.id <= since || msg.held_back) continue;
    json j = json::object();
    j["id"] = msg.id;
    j["sender_user_id"] = msg.sender_user_id;
    j["ciphertext"] = b64(msg.ciphertext);
    j["created_at"] = msg.created_at;
    list.push_back(std::move(j));
  }
  return json_reply(200, list);
}

// Stores a plain message or, when commit_epoch is present, a commit, and applies the faults the
// test has planned. A commit first lets late ones go ahead, then passes the epoch test, the forced
// refusals and the planned fault; only after these does it raise commit_floor and get stored or
// set aside.
Reply TestNode::State::post_message(const Caller& caller, const std::string& conv, const Request& req,
                                    std::vector<Push>& pushes) {
  Conversation* c = conversation(conv);
  if (c == nullptr || !c->has_member(caller.account->id)) return not_member();
  auto body = json_object(req);
  if (!body) return bad_request();
  auto ciphertext = get_b64(*body, "ciphertext");
  if (!ciphertext || ciphertext->empty()) return bad_request();
  StoredMessage msg;
  // Both flags may be left out and then keep the defaults of StoredMessage. Present with another
  // type than a boolean, they make the request bad.
  if (auto push = body->find("push"); push != body->end()) {
    if (!push->is_boolean()) return bad_request();
    msg.push = push->get<bool>();
  }
  if (auto mention = body->find("mention_everyone"); mention != body->end()) {
    if (!mention->is_boolean()) return bad_request();
    msg.mention_everyone = mention->get<bool>();
  }
  msg.sender_user_id = caller.account->id;
  msg.ciphertext = std::move(*ciphertext);
  std::optional<PlannedCommitFault> fault;
  if (body->contains("commit_epoch")) {
    auto epoch = get_u64(*body, "commit_epoch");
    if (!epoch) return bad_request();
    msg.commit_epoch = *epoch;
    // Must come before the epoch test. With commit_floor at 3, a hung commit of epoch 3 is stored
    // first and raises the floor to 4, so the commit posted now for epoch 3 is refused as stale.
    store_hung_before_next(c->id, pushes);
    // The first commit of an epoch wins it; a later one was made on a state that is gone.
    if (*epoch < c->commit_floor) return error_reply(409, "stale_epoch");
    // Counts down only for commits that passed the epoch test. The floor is left alone, so the
    // same epoch can be posted again and is taken once the count has reached 0.
    if (auto forced = stale_commits.find(c->id); forced != stale_commits.end() && forced->second > 0) {
      --forced->second;
      return error_reply(409, "stale_epoch");
    }
    fault = take_commit_fault(c->id);
    // The commit is put aside with the token it came with, and the client waits without an answer.
    // commit_floor is not raised yet, so another commit may take the epoch meanwhile;
    // store_hung_commit finds that out later.
    if (fault && fault->kind == CommitFault::kHang) {
      hung_commits.push_back(HungCommit{c->id, caller.token, std::move(msg), fault->before_next_commit});
      return no_answer();
    }
    // Once a commit of epoch 5 is taken, 6 is the lowest epoch accepted. An epoch above the floor
    // is accepted too and lifts the floor past the gap.
    c->commit_floor = *epoch + 1;
    // With kHold the commit takes its epoch and the poster gets a normal answer, but get_messages
    // does not list it and store_message makes no notices for it.
    msg.held_back = fault && fault->kind == CommitFault::kHold;
  }
  // Plain messages have their own plan of faults, so they do not use up the ones meant for
  // commits.
  if (!msg.commit_epoch) fault = take_commit_fault(c->id, false);
  // Works once: the next message to get this far is shown as sent by the other account. Commits
  // that were refused or left hanging above do not use it up.
  if (auto claimed = misattribute.find(c->id); claimed != misattribute.end()) {
    msg.sender_user_id = claimed->second;
    misattribute.erase(claimed);
  }
  std::int64_t id = 0;
  // Sets the commit aside so that messages posted after it are stored ahead of it. A conversation
  // holds one such commit at a time; while one is held, a further commit takes the else branch and
  // the new plan waits.
  if (auto reorder = reorder_commits.find(c->id);
      msg.commit_epoch && !c->held_commit && reorder != reorder_commits.end()) {
    // This id is only what the poster is told, because store_message gives the commit another one
    // when it is stored. If the next id is 10 and after_messages is 1, the poster hears 10, the
    // following message gets 11 and the commit is listed as 12.
    msg.id = next_message_id++;
    msg.created_at = now_text();
    id = msg.id;
    c->held_for = reorder->second;
    c->held_commit = std::move(msg);
    reorder_commits.erase(reorder);
  } else {
    id = store_message(*c, std::move(msg), caller.token, pushes);
    // Each message stored in this branch counts the held commit down. At 0 the commit is stored
    // within the same request, directly behind that message.
    if (c->held_commit && --c->held_for == 0) {
      StoredMessage held = std::move(*c->held_commit);
      c->held_commit.reset();
      std::vector<Push> same_notices;  // the members are told once for both
      store_message(*c, std::move(held), caller.token, same_notices);
    }
  }
  // These faults take effect after storing: the client sees an error or a cut connection although
  // its message stands. If it posts the same commit again, the raised commit_floor answers
  // stale_epoch.
  if (fault && fault->kind == CommitFault::kStoreThenFail) return error_reply(fault->status, "unavailable");
  if (fault && fault->kind == CommitFault::kStoreThenDrop) return Reply{.drop = true};
  json j = json::object();
  j["id"] = id;
  return json_reply(200, j);
}

// Gives the id and the time at the moment of storing, so ids rise in the order in which messages
// enter c.messages. Values the caller had put in these two fields are overwritten.
std::int64_t TestNode::State::store_message(Conversation& c, StoredMessage msg, const std::string& poster_token,
                                            std::vector<Push>& pushes) {
  msg.id = next_message_id++;
  msg.created_at = now_text();
  // Read before msg is moved away. A held-back message makes no notices now; release_held_commits
  // makes them when it becomes visible.
  const bool served = !msg.held_back;
  c.messages.push_back(std::move(msg));
  if (served) {
    std::vector<Push> more = notices(c, poster_token);
    pushes.insert(pushes.end(), more.begin(), more.end());
  }
  // Read from the stored copy, since msg has been moved from.
  return c.messages.back().id;
}

// Stores a commit that was left hanging, if its epoch is still open, and says whether it did. If a
// commit of epoch 5 hung and another of epoch 5 was taken meanwhile, the floor is 6 and the late
// one is lost. The notices are made with the token it was first posted with.
bool TestNode::State::store_hung_commit(HungCommit hung, std::vector<Push>& pushes) {
  Conversation* c = conversation(hung.conversation_id);
  if (c == nullptr || !hung.message.commit_epoch || *hung.message.commit_epoch < c->commit_floor) return false;
  c->commit_floor = *hung.message.commit_epoch + 1;
  store_message(*c, std::move(hung.message), hung.token, pushes);
  return true;
}

void TestNode::State::store_hung_before_next(const std::string& conversation_id, std::vector<Push>& pushes) {
  // The due commits are taken out in the order they were posted. If two have the same epoch, the
  // first raises the floor and store_hung_commit drops the second.
  std::vector<HungCommit> due;
  std::erase_if(hung_commits, [&](HungCommit& h) {
    if (h.conversation_id != conversation_id || !h.before_next_commit) return false;
    due.push_back(std::move(h));
    return true;
  });
  for (HungCommit& h : due) store_hung_commit(std::move(h), pushes);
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
  // The ratchet tree must be present but may be empty, while the Welcome itself must have bytes.
  if (!tree || !device_id || !username || !welcome || welcome->empty()) return bad_request();
  const Account* recipient = account_by_name(*username);
  if (recipient == nullptr) return error_reply(404, "unknown_user");
  // A moderator adds someone by sending the Welcome first and registering the member after it.
  if (!c->has_member(recipient->id) && !is_moderator_role(c->roles.at(caller.account->id))) {
    return error_reply(403, "recipient_not_member");
  }
  auto d = devices.find(*device_id);
  // A revoked device is answered like an unknown one: pending_welcomes turns such a device away,
  // so a Welcome stored for it could not be fetched.
  if (d == devices.end() || d->second.account_id != recipient->id || d->second.revoked) {
    return error_reply(404, "unknown_device");
  }
  Welcome w{next_welcome_id++, c->id, *device_id, std::move(*welcome), std::move(*tree)};
  welcomes[w.id] = std::move(w);
  return ok_empty();
}

// Lists the waiting Welcomes without removing them. They are offered again on the next call until
// ack_welcome deletes them, so a client that stops halfway can start over.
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
  // Revoking a device keeps its record, so at() finds the owner. A Welcome for another account is
  // answered like one that does not exist.
  if (it == welcomes.end() || devices.at(it->second.device_id).account_id != caller.account->id) {
    return not_found();
  }
  welcomes.erase(it);
  return ok_empty();
}

// Stores the group info and raises commit_floor to its epoch where the floor is lower. With the
// floor at 3, info for epoch 5 makes 5 the lowest epoch accepted; after a commit of epoch 5 the
// floor is 6, and info for epoch 5 leaves it there.
Reply TestNode::State::put_group_info(const Caller& caller, const std::string& conv, const Request& req) {
  Conversation* c = conversation(conv);
  if (c == nullptr || !c->has_member(caller.account->id)) return not_member();
  auto body = json_object(req);
  if (!body) return bad_request();
  auto epoch = get_u64(*body, "epoch");
  auto bytes = get_b64(*body, "group_info");
  if (!epoch || !bytes || bytes->empty()) return bad_request();
  // Info for the same epoch is accepted and replaces the earlier bytes; only a lower epoch is
  // refused.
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

// Any member may change the setting, whatever the role. The field is named voiceEncrypted here and
// in get_voice_encrypted but voice_encrypted in create_conversation, and the two spellings are not
// interchangeable.
Reply TestNode::State::put_voice_encrypted(const Caller& caller, const std::string& conv, const Request& req) {
  Conversation* c = conversation(conv);
  if (c == nullptr || !c->has_member(caller.account->id)) return not_member();
  auto body = json_object(req);
  if (!body) return bad_request();
  auto mode = get_bool(*body, "voiceEncrypted");
  if (!mode) return bad_request();
  c->voice_encrypted = *mode;
  return ok_empty();
}

Reply TestNode::State::voice_unencrypted(const Caller& caller) {
  json ids = json::array();
  for (const auto& id : caller.account->conversations) {
    // at() relies on each id in the account's list having its conversation; create_conversation
    // writes both for that reason.
    if (!conversations.at(id).voice_encrypted) ids.push_back(id);
  }
  json j = json::object();
  j["conversation_ids"] = std::move(ids);
  return json_reply(200, j);
}

// ---- The node ----

namespace {

// Called after mu has been released, so that sending to the sessions does not hold up other
// requests.
void send_pushes(TestNode::State& state, std::vector<Push> pushes) {
  for (auto& p : pushes) state.server->push_text_to(p.session, std::move(p.text));
}

// Copies the key the test has given or draws a random one. Tests that compare results of
// identity_oprf between two nodes have to give both the same key.
crypto::SecretBytes node_oprf_key(const std::optional<Bytes>& given) {
  if (given) return crypto::SecretBytes(ByteView(*given));
  return crypto::ristretto255::random_scalar();
}

}  // namespace

TestNode::TestNode(TestNodeOptions options)
    : state_(std::make_shared<State>()), server_(options.port) {
  // The node calls libsodium directly too (base64, point checks); initialising twice is harmless.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  // The size is tested first, so that the checks behind it get a whole scalar.
  if (options.oprf_key && (options.oprf_key->size() != crypto::ristretto255::kScalarSize ||
                           !crypto::ristretto255::is_canonical_scalar(*options.oprf_key) ||
                           crypto::constant_time_equal(*options.oprf_key, Bytes(32, 0)))) {
    // A test that asked for a key of its own must not silently run with another.
    throw std::invalid_argument("the OPRF key is not a non-zero ristretto255 scalar");
  }
  state_->oprf_key = node_oprf_key(options.oprf_key);
  state_->next_message_id = options.first_message_id;
  // Moved only now, because the lines above still read the key and the first message id from
  // options.
  state_->options = std::move(options);
  state_->server = &server_;

  // The handlers are kept by server_ and hold the state weakly, so they do not keep it alive by
  // themselves. lock() gives them a share in it for the length of one call; once the state is gone
  // they answer 503 or do nothing.
  std::weak_ptr<State> weak = state_;
  server_.on_any([weak](const Request& req) {
    auto state = weak.lock();
    if (!state) return Reply{.status = 503};
    // Tried before the hooks and without mu held here. A request answered at this point meets
    // neither a hook nor the steps of route.
    if (auto reply = serve_sfu_join(*state, req)) return *reply;
    std::shared_ptr<const RequestHook> hook;
    {
      // Only the pointer is copied under hook_mu. A request thus finishes with the hook it began
      // with, even if set_request_hook replaces it meanwhile, and mu is not held while a hook
      // runs, so the hook may call methods of the node that lock it.
      std::lock_guard lock(state->hook_mu);
      hook = state->hook;
    }
    if (hook && hook->before) {
      // A reply from the before hook takes the place of all further handling: route does not run
      // and the after hook is not called.
      if (auto instead = hook->before(req)) return *instead;
    }
    std::vector<Push> pushes;
    Reply reply;
    {
      // One lock covers the whole of route, so requests change the state one after another and a
      // handler need not lock anything of the state itself.
      std::lock_guard lock(state->mu);
      reply = state->route(req, pushes);
      // This can only turn closing on. A reply that already asks for it, such as the one from
      // no_answer, keeps its setting.
      reply.close = reply.close || state->close_after_reply;
    }
    // The notices go out once the change is stored and the lock released, but before the after
    // hook runs and before the answer is returned.
    send_pushes(*state, std::move(pushes));
    if (hook && hook->after) hook->after(req, reply);
    return reply;
  });

  WsScript ws;
  // Decides whether a WebSocket may open: an empty result lets it through, a reply refuses it.
  // Planned faults and the token check apply here as they do in route, but the minimum client
  // version is not tested.
  ws.gate = [weak](const Request& req) -> std::optional<Reply> {
    auto state = weak.lock();
    if (!state) return Reply{.status = 503};
    std::lock_guard lock(state->mu);
    if (auto fault = state->take_fault(req.path)) return fault;
    auto who = state->authenticate(req);
    if (auto* refusal = std::get_if<Reply>(&who)) return *refusal;
    return std::nullopt;
  };
  ws.on_session_open = [weak](std::uint64_t session, const Request& req) {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard lock(state->mu);
    auto header = req.header("Authorization").value_or("");
    // Drops the seven characters of "Bearer " and keeps the token. min stops substr from throwing
    // when the header is shorter than that.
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

// Runs before the members are destroyed, so the state and the server still exist while the SFU
// shuts down.
TestNode::~TestNode() { shut_down_sfu(*state_->sfu); }

TestNode::State& TestNode::internal_state() const { return *state_; }

std::uint16_t TestNode::port() const { return server_.port(); }
std::string TestNode::address() const { return server_.url(); }
std::string TestNode::api_base() const { return server_.url("/v1"); }
const std::string& TestNode::server_name() const { return state_->options.server_name; }

// Turns the account's valid tokens into expired ones. A token already marked kKeyChanged keeps
// that mark, and an unknown user name changes nothing.
void TestNode::expire_tokens(std::string_view username) {
  std::lock_guard lock(state_->mu);
  const Account* a = state_->account_by_name(username);
  if (a == nullptr) return;
  for (auto& [token, t] : state_->tokens) {
    if (t.account_id == a->id && t.state == TokenState::kValid) t.state = TokenState::kExpired;
  }
}

// Blocks in one direction only: the id of the second account is added to the list of the first,
// which the blocks endpoint then shows. If either name is not found, nothing changes and the
// result is false.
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

// Flips one bit of the first byte, so the certificate keeps its length but no longer verifies; a
// second call flips it back. The id is looked up as given, without uuid_text, so it must be in the
// lower-case hyphenated form.
bool TestNode::corrupt_device_cert(std::string_view device_id) {
  std::lock_guard lock(state_->mu);
  auto it = state_->devices.find(device_id);
  if (it == state_->devices.end() || it->second.cert.empty()) return false;
  it->second.cert[0] ^= 0x01;
  return true;
}

// Sets the count and does not add to it: a second call replaces what was left of the first. The
// setters below that assign a count work the same way.
void TestNode::refuse_next_tokens(std::size_t n) {
  std::lock_guard lock(state_->mu);
  state_->refuse_tokens = n;
}

void TestNode::fail_next(std::size_t n, int status) {
  std::lock_guard lock(state_->mu);
  state_->fail_count = n;
  state_->fail_status = status;
}

// One prefix can be planned at a time; a new call replaces the former prefix with its count and
// status. fail_request keeps a list instead.
void TestNode::fail_path(std::string prefix, std::size_t n, int status) {
  std::lock_guard lock(state_->mu);
  state_->fail_prefix = std::move(prefix);
  state_->fail_prefix_count = n;
  state_->fail_prefix_status = status;
}

void TestNode::fail_request(std::string method, std::string path, std::size_t n, int status) {
  // Each call adds an entry of its own, so faults for several requests can be planned side by
  // side. A count of 0 adds none.
  if (n == 0) return;
  std::lock_guard lock(state_->mu);
  state_->request_faults.push_back({std::move(method), std::move(path), n, status});
}

void TestNode::cut_next(std::size_t n) {
  std::lock_guard lock(state_->mu);
  state_->cut_count = n;
}

void TestNode::close_after_replies(bool close) {
  std::lock_guard lock(state_->mu);
  state_->close_after_reply = close;
}

// Has a count of its own, apart from the one hang_next sets, and holds a single prefix at a time.
void TestNode::hang_path(std::string prefix, std::size_t n) {
  std::lock_guard lock(state_->mu);
  state_->hang_prefix = std::move(prefix);
  state_->hang_prefix_count = n;
}

void TestNode::hang_next(std::size_t n) {
  std::lock_guard lock(state_->mu);
  state_->hang_count = n;
}

void TestNode::release_hangs() { server_.release_delays(); }

// Separate from options.min_client_version, which route compares on each request that no planned
// fault has answered: this plan has a count and brings its own version and install address.
void TestNode::refuse_old_client_next(std::size_t n, std::string min_version, std::string install_url) {
  std::lock_guard lock(state_->mu);
  state_->outdated_count = n;
  state_->outdated_min_version = std::move(min_version);
  state_->outdated_install_url = std::move(install_url);
}

void TestNode::rate_limit_next(std::size_t n, std::int64_t retry_after_secs) {
  std::lock_guard lock(state_->mu);
  state_->rate_limited_count = n;
  state_->rate_limited_retry_after = retry_after_secs;
}

void TestNode::drop_websockets() { server_.close_websockets(); }
void TestNode::ping_websockets() { server_.push_ping(); }

std::optional<std::string> TestNode::user_id_of(std::string_view username) const {
  std::lock_guard lock(state_->mu);
  const Account* a = state_->account_by_name(username);
  if (a == nullptr) return std::nullopt;
  return a->id;
}

std::size_t TestNode::websocket_sessions() const {
  std::lock_guard lock(state_->mu);
  // There is one entry for each open session: on_session_open adds it and on_session_close removes
  // it.
  return state_->ws_tokens.size();
}

std::size_t TestNode::websocket_sessions_of(std::string_view username) const {
  std::lock_guard lock(state_->mu);
  const Account* a = state_->account_by_name(username);
  if (a == nullptr) return 0;
  std::size_t n = 0;
  // Goes from the session to its token and from there to the account. The state of the token is
  // not looked at, so a session whose token has expired since it opened still counts.
  for (const auto& [session, token] : state_->ws_tokens) {
    auto t = state_->tokens.find(token);
    if (t != state_->tokens.end() && t->second.account_id == a->id) ++n;
  }
  return n;
}

// The result is 0 for text that is not a UUID, for an unknown device and for one with no key
// packages left; a test cannot tell these cases apart.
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
  // A copy, which the test can read after the lock is gone. It includes held-back commits, which
  // get_messages hides, but not a commit still set aside for reordering.
  return c == nullptr ? std::vector<StoredMessage>{} : c->messages;
}

std::vector<Request> TestNode::requests() const { return server_.requests(); }

void TestNode::set_request_hook(RequestHook hook) {
  std::shared_ptr<const RequestHook> next;
  // A hook with neither function set becomes a null pointer, which turns hooks off. The object is
  // built before hook_mu is taken, so the lock covers only the exchange of the pointer.
  if (hook.before || hook.after) next = std::make_shared<const RequestHook>(std::move(hook));
  std::lock_guard lock(state_->hook_mu);
  state_->hook = std::move(next);
}

void TestNode::answer_key_changes(KeyChangeAnswer answer) {
  std::lock_guard lock(state_->mu);
  state_->key_change_answer = answer;
}

void TestNode::open_member_lists(bool open) {
  std::lock_guard lock(state_->mu);
  state_->open_member_lists = open;
}

void TestNode::refuse_next_commits(std::string_view conversation_id, std::size_t n) {
  std::lock_guard lock(state_->mu);
  auto id = uuid_text(conversation_id);
  // The plan is stored under the normalised id, the form in which post_message looks it up by
  // c->id. Text that is not a UUID is ignored without notice.
  if (id) state_->stale_commits[*id] = n;
}

void TestNode::reorder_next_commit(std::string_view conversation_id, std::size_t after_messages) {
  std::lock_guard lock(state_->mu);
  auto id = uuid_text(conversation_id);
  // At least 1, because post_message lowers the count before comparing it with 0. Starting at 0 it
  // would step past that value and the commit would stay set aside.
  if (id) state_->reorder_commits[*id] = std::max<std::size_t>(after_messages, 1);
}

void TestNode::misattribute_next_message(std::string_view conversation_id, std::string_view username) {
  std::lock_guard lock(state_->mu);
  auto id = uuid_text(conversation_id);
  const Account* a = state_->account_by_name(username);
  // Kept until a message of that conversation uses it; a second call before that replaces the
  // account. With a malformed conversation id or an unknown name nothing is planned.
  if (id && a != nullptr) state_->misattribute[*id] = a->id;
}

namespace {

// Puts n equal entries into the plan of one conversation, in place of what an earlier call had
// left, so n of 0 cancels the plan. The last argument chooses between the plan for commits and the
// one for plain messages; changing one leaves the other as it is.
void plan_commit_faults(TestNode::State& state, std::string_view conversation_id, std::size_t n,
                        PlannedCommitFault fault, bool commits = true) {
  std::lock_guard lock(state.mu);
  auto id = uuid_text(conversation_id);
  if (!id) return;
  auto& plan = (commits ? state.commit_faults : state.message_faults)[*id];
  plan.clear();
  plan.insert(plan.end(), n, fault);
}

}  // namespace

void TestNode::store_then_fail_commits(std::string_view conversation_id, std::size_t n, int status) {
  plan_commit_faults(*state_, conversation_id, n, PlannedCommitFault{CommitFault::kStoreThenFail, status});
}

void TestNode::store_then_drop_commits(std::string_view conversation_id, std::size_t n) {
  plan_commit_faults(*state_, conversation_id, n, PlannedCommitFault{CommitFault::kStoreThenDrop});
}

void TestNode::store_then_fail_messages(std::string_view conversation_id, std::size_t n, int status) {
  plan_commit_faults(*state_, conversation_id, n, PlannedCommitFault{CommitFault::kStoreThenFail, status}, false);
}

void TestNode::store_then_drop_messages(std::string_view conversation_id, std::size_t n) {
  plan_commit_faults(*state_, conversation_id, n, PlannedCommitFault{CommitFault::kStoreThenDrop}, false);
}

void TestNode::hang_commits(std::string_view conversation_id, std::size_t n, bool before_next_commit) {
  // The status stays 0 because a hung commit gets no answer to carry it. With before_next_commit
  // set, the next commit posted to the conversation has it stored first; otherwise it waits for
  // store_late_commits.
  plan_commit_faults(*state_, conversation_id, n, PlannedCommitFault{CommitFault::kHang, 0, before_next_commit});
}

void TestNode::hold_commits(std::string_view conversation_id, std::size_t n) {
  // The poster is told that the commit was stored, while readers do not see it until
  // release_held_commits.
  plan_commit_faults(*state_, conversation_id, n, PlannedCommitFault{CommitFault::kHold});
}

// Stores the hung commits that are not tied to a next commit, for all conversations, and returns
// how many were stored. Those whose epoch was taken meanwhile are dropped and not counted: of two
// that hung at epoch 4 in one conversation, at most one is stored.
std::size_t TestNode::store_late_commits() {
  std::vector<Push> pushes;
  std::size_t stored = 0;
  {
    std::lock_guard lock(state_->mu);
    std::vector<HungCommit> due;
    std::erase_if(state_->hung_commits, [&](HungCommit& h) {
      // Commits tied to the next one stay in the list, where store_hung_before_next picks them up.
      if (h.before_next_commit) return false;
      due.push_back(std::move(h));
      return true;
    });
    for (HungCommit& h : due) stored += state_->store_hung_commit(std::move(h), pushes) ? 1 : 0;
  }
  send_pushes(*state_, std::move(pushes));
  return stored;
}

void TestNode::release_held_commits(std::string_view conversation_id) {
  std::vector<Push> pushes;
  {
    std::lock_guard lock(state_->mu);
    Conversation* c = state_->conversation(conversation_id);
    if (c == nullptr) return;
    // The messages keep the ids they were stored with. A client that has already read past them
    // with since is not given them by get_messages, although they are visible now.
    for (StoredMessage& m : c->messages) m.held_back = false;
    // One round of notices covers all released messages together; they are collected under the
    // lock and sent after it.
    pushes = state_->notices(*c, "");
  }
  send_pushes(*state_, std::move(pushes));
}

std::optional<StoredGroupInfo> TestNode::group_info_of(std::string_view conversation_id) const {
  std::lock_guard lock(state_->mu);
  const Conversation* c = state_->conversation(conversation_id);
  if (c == nullptr || !c->group_info) return std::nullopt;
  return StoredGroupInfo{c->group_info->epoch, c->group_info->bytes};
}

std::vector<std::string> TestNode::members_of(std::string_view conversation_id) const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> names;
  const Conversation* c = state_->conversation(conversation_id);
  if (c == nullptr) return names;
  // Names are looked up through accounts, whose records outlive the deletion of an account, so
  // at() finds each member.
  for (const auto& id : c->members) names.push_back(state_->accounts.at(id).username);
  return names;
}

std::size_t TestNode::pending_welcomes_of(std::string_view device_id) const {
  std::lock_guard lock(state_->mu);
  auto id = uuid_text(device_id);
  if (!id) return 0;
  // Counts the same entries pending_welcomes would list for the device. An acknowledged Welcome
  // has been erased and no longer counts.
  return static_cast<std::size_t>(std::count_if(state_->welcomes.begin(), state_->welcomes.end(),
                                                [&](const auto& w) { return w.second.device_id == *id; }));
}

}  // namespace ravik::testnode
