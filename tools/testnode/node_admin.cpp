// Administration, history transfers and avatars.
#include "testnode/node_admin.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "crypto/primitives.h"
#include "testnode/node_state.h"

namespace ravik::testnode {

struct DirectReport {
  std::int64_t id = 0;
  std::string conversation_id;
  std::int64_t message_id = 0;
  std::string reporter_username;
  std::optional<std::string> author_id;
  std::optional<std::string> author_username;
  std::string text;
  std::optional<std::string> reason;
  std::string created_at;
};

struct NodeInvite {
  std::string code;
  bool grants_admin = false;
  std::uint64_t max_uses = 1;
  std::uint64_t valid_days = 7;
  std::string created_at;
};

// One new device's request for the history of another device of the same account. The node
// only relays: it never checks the signature, that is the other devices' job.
struct HistoryTransfer {
  std::string id;
  std::string account_id;
  std::string device_id;
  Bytes hpke_pubkey;
  Bytes signature;
  std::optional<Bytes> blob;  // none until an older device uploaded it
};

struct AdminSide {
  std::set<std::string> admins;  // account ids
  std::string registration_mode = "open";
  std::map<std::string, std::string> disabled_at;  // account id to the time it was disabled
  std::vector<NodeInvite> invites;
  std::map<std::int64_t, DirectReport> reports;  // open reports only
  std::int64_t next_report_id = 1;
  std::vector<HistoryTransfer> transfers;  // in the order they were made
  std::map<std::string, Bytes> user_avatars;    // by user id
  std::map<std::string, Bytes> server_avatars;  // by server id
  std::map<std::string, Bytes> emoji_pictures;    // by emoji id
  std::map<std::string, Bytes> sticker_pictures;  // by sticker id
  // "METHOD /admin/..." to the raw JSON answered in place of the node's own reply.
  std::map<std::string, std::string> reply_overrides;
};

std::shared_ptr<AdminSide> make_admin_side() { return std::make_shared<AdminSide>(); }

bool account_disabled(const AdminSide& side, const std::string& account_id) {
  return side.disabled_at.contains(account_id);
}

namespace {

Reply no_content() {
  Reply r;
  r.status = 204;
  return r;
}

Reply raw_reply(const Bytes& bytes) {
  Reply r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  r.body.assign(bytes.begin(), bytes.end());
  return r;
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// ---- Administration ----

Reply admin_stats(const TestNode::State& state, const AdminSide& side) {
  std::uint64_t messages = 0;
  for (const auto& [id, c] : state.conversations) messages += c.messages.size();
  std::uint64_t active = 0;
  for (const auto& [id, a] : state.accounts) active += a.devices.empty() ? 0 : 1;
  std::uint64_t media = 0;
  for (const auto& [id, image] : side.user_avatars) media += image.size();
  for (const auto& [id, image] : side.server_avatars) media += image.size();
  json j = json::object();
  j["users"] = state.accounts.size();
  j["active_users_7d"] = active;
  // Servers and blobs are kept by other sides of the node; this side does not count them.
  j["servers"] = 0;
  j["conversations"] = state.conversations.size();
  j["messages"] = messages;
  j["database_bytes"] = 0;
  j["blobs"] = 0;
  j["blob_bytes"] = 0;
  j["media_bytes"] = media;
  return json_reply(200, j);
}

Reply admin_health() {
  std::error_code ec;
  const auto space = std::filesystem::space(std::filesystem::temp_directory_path(ec), ec);
  json j = json::object();
  j["database_ms"] = 0;
  j["disk_free_bytes"] = ec ? 0 : space.available;
  j["disk_total_bytes"] = ec ? 0 : space.capacity;
  j["turn"] = "not_configured";  // the node answers /voice/turn_config with 404
  j["warnings"] = json::array();
  return json_reply(200, j);
}

Reply admin_put_settings(AdminSide& side, const Request& req) {
  auto body = json_object(req);
  if (!body) return bad_request();
  auto mode = get_string(*body, "registration_mode");
  if (!mode || (*mode != "open" && *mode != "invite" && *mode != "closed")) return bad_request();
  side.registration_mode = *mode;
  return no_content();
}

Reply admin_invites(const AdminSide& side) {
  json list = json::array();
  for (const auto& invite : side.invites) {
    json j = json::object();
    j["code"] = invite.code;
    j["grants_admin"] = invite.grants_admin;
    j["max_uses"] = invite.max_uses;
    j["uses"] = 0;
    j["valid_days"] = invite.valid_days;
    j["created_at"] = invite.created_at;
    list.push_back(std::move(j));
  }
  return json_reply(200, list);
}

Reply admin_post_invite(TestNode::State& state, AdminSide& side, const Request& req) {
  auto body = json_object(req);
  if (!body) return bad_request();
  auto grants = get_bool(*body, "grants_admin");
  auto max_uses = get_u64(*body, "max_uses");
  auto valid_days = get_u64(*body, "valid_days");
  if (!grants || !max_uses || *max_uses == 0 || !valid_days || *valid_days == 0) return bad_request();
  NodeInvite invite;
  invite.code = b64(crypto::random_bytes(12));
  // Standard base64 may hold "/" and "+", which a link path cannot carry as they are.
  for (char& c : invite.code) {
    if (c == '/') c = '_';
    if (c == '+') c = '-';
  }
  invite.grants_admin = *grants;
  invite.max_uses = *max_uses;
  invite.valid_days = *valid_days;
  invite.created_at = now_text();
  json j = json::object();
  j["link"] = state.server->url("/invite/" + invite.code);
  side.invites.push_back(std::move(invite));
  return json_reply(200, j);
}

Reply admin_users(const TestNode::State& state, const AdminSide& side) {
  json list = json::array();
  for (const auto& [name, id] : state.user_ids) {
    json j = json::object();
    j["username"] = name;
    j["is_admin"] = side.admins.contains(id);
    auto disabled = side.disabled_at.find(id);
    j["disabled_at"] = disabled == side.disabled_at.end() ? json(nullptr) : json(disabled->second);
    list.push_back(std::move(j));
  }
  return json_reply(200, list);
}

Reply admin_set_enabled(TestNode::State& state, AdminSide& side, const std::string& username, bool enable) {
  Account* account = state.account_by_name(username);
  if (account == nullptr) return not_found();
  if (enable) {
    side.disabled_at.erase(account->id);
  } else {
    side.disabled_at.try_emplace(account->id, now_text());
  }
  return no_content();
}

Reply admin_reports(const AdminSide& side) {
  json list = json::array();
  for (const auto& [id, report] : side.reports) {
    json j = json::object();
    j["id"] = report.id;
    j["conversation_id"] = report.conversation_id;
    j["channel_name"] = nullptr;
    j["message_id"] = report.message_id;
    j["reporter_username"] = report.reporter_username;
    j["author_id"] = optional_text(report.author_id);
    j["author_username"] = optional_text(report.author_username);
    j["text"] = report.text;
    if (report.reason) j["reason"] = *report.reason;
    j["created_at"] = report.created_at;
    list.push_back(std::move(j));
  }
  return json_reply(200, list);
}

Reply admin_resolve_report(AdminSide& side, const std::string& id_text, const Request& req) {
  auto id = parse_i64(id_text);
  if (!id) return not_found();
  auto it = side.reports.find(*id);
  if (it == side.reports.end()) return not_found();
  auto body = json_object(req);
  if (!body) return bad_request();
  auto resolution = get_string(*body, "resolution");
  if (!resolution || (*resolution != "actioned" && *resolution != "dismissed")) return bad_request();
  side.reports.erase(it);
  return no_content();
}

// A report on a message of a conversation that is no server channel (those go to the server's
// moderators first): kept for the node administrator. Only a member may report.
Reply post_direct_report(TestNode::State& state, AdminSide& side, const Caller& caller, const Request& req) {
  auto body = json_object(req);
  if (!body) return bad_request();
  auto conv = get_uuid(*body, "conversation_id");
  auto message = body->find("message_id");
  auto text = get_string(*body, "text");
  auto reason = get_nullable_string(*body, "reason");
  if (!conv || message == body->end() || !message->is_number_integer() || !text || !reason) return bad_request();
  const Conversation* c = state.conversation(*conv);
  if (c == nullptr || !c->has_member(caller.account->id)) return not_member();
  DirectReport report;
  report.id = side.next_report_id++;
  report.conversation_id = c->id;
  report.message_id = message->get<std::int64_t>();
  report.reporter_username = caller.account->username;
  for (const auto& m : c->messages) {
    if (m.id != report.message_id) continue;
    report.author_id = m.sender_user_id;
    auto author = state.accounts.find(m.sender_user_id);
    if (author != state.accounts.end()) report.author_username = author->second.username;
  }
  report.text = *text;
  report.reason = std::move(*reason);
  report.created_at = now_text();
  json j = json::object();
  j["id"] = report.id;
  side.reports.emplace(report.id, std::move(report));
  return json_reply(200, j);
}

std::optional<Reply> route_administration(TestNode::State& state, AdminSide& side, const Caller& caller,
                                          const Route& r) {
  std::string key = r.req.method + " /";
  for (std::size_t i = 0; i < r.seg.size(); ++i) key += (i == 0 ? "" : "/") + r.seg[i];
  if (auto it = side.reply_overrides.find(key); it != side.reply_overrides.end()) {
    Reply reply;
    reply.status = 200;
    reply.headers.emplace_back("Content-Type", "application/json");
    reply.body = it->second;
    return reply;
  }
  const bool admin = side.admins.contains(caller.account->id);
  if (r.is("GET", {"admin", "me"})) {
    json j = json::object();
    j["is_admin"] = admin;
    return json_reply(200, j);
  }
  if (!admin) return error_reply(403, "not_admin");
  if (r.is("GET", {"admin", "stats"})) return admin_stats(state, side);
  if (r.is("GET", {"admin", "health"})) return admin_health();
  if (r.is("GET", {"admin", "settings"})) {
    json j = json::object();
    j["registration_mode"] = side.registration_mode;
    return json_reply(200, j);
  }
  if (r.is("PUT", {"admin", "settings"})) return admin_put_settings(side, r.req);
  if (r.is("GET", {"admin", "invites"})) return admin_invites(side);
  if (r.is("POST", {"admin", "invites"})) return admin_post_invite(state, side, r.req);
  if (r.is("GET", {"admin", "users"})) return admin_users(state, side);
  if (r.is("POST", {"admin", "users", "*", "enable"})) return admin_set_enabled(state, side, r.seg[2], true);
  if (r.is("POST", {"admin", "users", "*", "disable"})) return admin_set_enabled(state, side, r.seg[2], false);
  if (r.is("GET", {"admin", "reports"})) return admin_reports(side);
  if (r.is("POST", {"admin", "reports", "*", "resolve"})) return admin_resolve_report(side, r.seg[2], r.req);
  return not_found();
}

// ---- History transfers ----

HistoryTransfer* find_transfer(AdminSide& side, const Caller& caller, const std::string& id) {
  auto text = uuid_text(id);
  if (!text) return nullptr;
  for (auto& t : side.transfers) {
    if (t.id == *text && t.account_id == caller.account->id) return &t;
  }
  return nullptr;
}

Reply post_history_transfer(TestNode::State& state, AdminSide& side, const Caller& caller, const Request& req) {
  auto body = json_object(req);
  if (!body) return bad_request();
  auto device_id = get_uuid(*body, "device_id");
  auto key = get_b64(*body, "hpke_pubkey");
  auto signature = get_b64(*body, "signature");
  if (!device_id || !key || !signature) return bad_request();
  if (!state.owns_live_device(caller.account->id, *device_id)) return error_reply(403, "not_own_device");
  HistoryTransfer t;
  t.id = new_uuid();
  t.account_id = caller.account->id;
  t.device_id = *device_id;
  t.hpke_pubkey = std::move(*key);
  t.signature = std::move(*signature);
  json j = json::object();
  j["id"] = t.id;
  side.transfers.push_back(std::move(t));
  return json_reply(200, j);
}

// The account's requests that no device has answered yet, oldest first.
Reply list_history_transfers(const TestNode::State& state, const AdminSide& side, const Caller& caller) {
  json list = json::array();
  for (const auto& t : side.transfers) {
    if (t.account_id != caller.account->id || t.blob) continue;
    auto device = state.devices.find(t.device_id);
    json j = json::object();
    j["id"] = t.id;
    j["device_id"] = t.device_id;
    j["device_name"] = device == state.devices.end() ? std::string() : device->second.name;
    j["hpke_pubkey"] = b64(t.hpke_pubkey);
    j["signature"] = b64(t.signature);
    list.push_back(std::move(j));
  }
  return json_reply(200, list);
}

Reply put_history_blob(AdminSide& side, const Caller& caller, const std::string& id, const Request& req) {
  HistoryTransfer* t = find_transfer(side, caller, id);
  if (t == nullptr) return not_found();
  if (req.body.empty()) return bad_request();
  t->blob = Bytes(req.body.begin(), req.body.end());
  return no_content();
}

// 202 while nothing was uploaded; the blob once, to the device that asked; then the request is
// done and the node forgets it (404 from then on).
Reply get_history_blob(AdminSide& side, const Caller& caller, const std::string& id, const Request& req) {
  HistoryTransfer* t = find_transfer(side, caller, id);
  if (t == nullptr) return not_found();
  const auto query = parse_query(req.target);
  auto device = query.find("device_id");
  if (device == query.end() || uuid_text(device->second) != t->device_id) return not_found();
  if (!t->blob) {
    Reply r;
    r.status = 202;
    return r;
  }
  Reply r = raw_reply(*t->blob);
  std::erase_if(side.transfers, [&](const HistoryTransfer& other) { return &other == t; });
  return r;
}

std::optional<Reply> route_history(TestNode::State& state, AdminSide& side, const Caller& caller,
                                   const Route& r) {
  if (r.is("POST", {"history_transfers"})) return post_history_transfer(state, side, caller, r.req);
  if (r.is("GET", {"history_transfers"})) return list_history_transfers(state, side, caller);
  if (r.is("PUT", {"history_transfers", "*", "blob"})) return put_history_blob(side, caller, r.seg[1], r.req);
  if (r.is("GET", {"history_transfers", "*", "blob"})) return get_history_blob(side, caller, r.seg[1], r.req);
  return std::nullopt;
}

// ---- Avatars ----

Reply get_avatar(const std::map<std::string, Bytes>& avatars, const std::string& id) {
  auto text = uuid_text(id);
  if (!text) return not_found();
  auto it = avatars.find(*text);
  if (it == avatars.end()) return error_reply(404, "no_avatar");
  json j = json::object();
  j["image_b64"] = b64(it->second);
  return json_reply(200, j);
}

Reply put_own_avatar(AdminSide& side, const Caller& caller, const Request& req) {
  auto body = json_object(req);
  if (!body) return bad_request();
  auto image = get_b64(*body, "image_b64");
  if (!image || image->empty()) return bad_request();
  side.user_avatars[caller.account->id] = std::move(*image);
  return no_content();
}

// Only the server's owner changes its avatar.
Reply change_server_avatar(TestNode::State& state, AdminSide& side, const Caller& caller, const Route& r) {
  auto id = uuid_text(r.seg[2]);
  if (!id) return not_found();
  if (!is_server_owner(*state.servers, *id, caller.account->id)) return error_reply(403, "not_owner");
  if (r.req.method == "DELETE") {
    side.server_avatars.erase(*id);
    return no_content();
  }
  auto body = json_object(r.req);
  if (!body) return bad_request();
  auto image = get_b64(*body, "image_b64");
  if (!image || image->empty()) return bad_request();
  side.server_avatars[*id] = std::move(*image);
  return no_content();
}

std::optional<Reply> route_avatars(TestNode::State& state, AdminSide& side, const Caller& caller, const Route& r) {
  if (r.is("GET", {"emojis", "*"})) return get_avatar(side.emoji_pictures, r.seg[1]);
  if (r.is("GET", {"stickers", "*"})) return get_avatar(side.sticker_pictures, r.seg[1]);
  if (r.is("PUT", {"avatars", "servers", "*"}) || r.is("DELETE", {"avatars", "servers", "*"})) {
    return change_server_avatar(state, side, caller, r);
  }
  if (r.is("GET", {"avatars", "users", "*"})) return get_avatar(side.user_avatars, r.seg[2]);
  if (r.is("GET", {"avatars", "servers", "*"})) return get_avatar(side.server_avatars, r.seg[2]);
  if (r.is("PUT", {"avatars", "users"})) return put_own_avatar(side, caller, r.req);
  if (r.is("DELETE", {"avatars", "users"})) {
    side.user_avatars.erase(caller.account->id);
    return no_content();
  }
  return std::nullopt;
}

}  // namespace

std::optional<Reply> route_admin(TestNode::State& state, const Caller& caller, const Route& route,
                                 std::vector<Push>& /*pushes*/) {
  AdminSide& side = *state.admin;
  if (!route.seg.empty() && route.seg[0] == "admin") return route_administration(state, side, caller, route);
  if (route.is("POST", {"reports"})) return post_direct_report(state, side, caller, route.req);
  if (auto reply = route_history(state, side, caller, route)) return reply;
  return route_avatars(state, side, caller, route);
}

// ---- Test switches ----

bool set_node_admin(TestNode& node, std::string_view username, bool admin) {
  auto& state = node.internal_state();
  std::lock_guard lock(state.mu);
  Account* account = state.account_by_name(username);
  if (account == nullptr) return false;
  if (admin) {
    state.admin->admins.insert(account->id);
  } else {
    state.admin->admins.erase(account->id);
  }
  return true;
}

void set_avatar(TestNode& node, AvatarOf kind, std::string_view id, std::optional<Bytes> image) {
  auto& state = node.internal_state();
  std::lock_guard lock(state.mu);
  auto& avatars = kind == AvatarOf::kUser ? state.admin->user_avatars : state.admin->server_avatars;
  const std::string key = uuid_text(id).value_or(std::string(id));
  if (image) {
    avatars[key] = std::move(*image);
  } else {
    avatars.erase(key);
  }
}

void set_custom_picture(TestNode& node, PictureOf kind, std::string_view id, std::optional<Bytes> image) {
  auto& state = node.internal_state();
  std::lock_guard lock(state.mu);
  auto& pictures = kind == PictureOf::kEmoji ? state.admin->emoji_pictures : state.admin->sticker_pictures;
  const std::string key = uuid_text(id).value_or(std::string(id));
  if (image) {
    pictures[key] = std::move(*image);
  } else {
    pictures.erase(key);
  }
}

std::optional<std::int64_t> add_direct_report(TestNode& node, std::string_view conversation_id,
                                              std::int64_t message_id, std::string_view reporter_username,
                                              std::optional<std::string> author_username, std::string text,
                                              std::optional<std::string> reason) {
  auto& state = node.internal_state();
  std::lock_guard lock(state.mu);
  auto conversation = uuid_text(conversation_id);
  if (!conversation || state.account_by_name(reporter_username) == nullptr) return std::nullopt;
  AdminSide& side = *state.admin;
  DirectReport report;
  report.id = side.next_report_id++;
  report.conversation_id = *conversation;
  report.message_id = message_id;
  report.reporter_username = std::string(reporter_username);
  if (author_username) {
    if (const Account* author = state.account_by_name(*author_username)) report.author_id = author->id;
  }
  report.author_username = std::move(author_username);
  report.text = std::move(text);
  report.reason = std::move(reason);
  report.created_at = now_text();
  const std::int64_t id = report.id;
  side.reports.emplace(id, std::move(report));
  return id;
}

std::size_t open_direct_reports(const TestNode& node) {
  auto& state = node.internal_state();
  std::lock_guard lock(state.mu);
  return state.admin->reports.size();
}

std::optional<Reply> registration_refusal(const TestNode::State& state, const std::optional<std::string>& invite) {
  const AdminSide& side = *state.admin;
  if (side.registration_mode == "closed") return error_reply(403, "registration_closed");
  if (side.registration_mode != "invite") return std::nullopt;
  if (!invite || invite->empty()) return error_reply(403, "registration_invite_required");
  for (const auto& known : side.invites) {
    if (known.code == *invite) return std::nullopt;
  }
  return error_reply(403, "invite_invalid");
}

void set_registration_mode(TestNode& node, std::string mode) {
  auto& state = node.internal_state();
  std::lock_guard lock(state.mu);
  state.admin->registration_mode = std::move(mode);
}

std::string registration_mode(const TestNode& node) {
  auto& state = node.internal_state();
  std::lock_guard lock(state.mu);
  return state.admin->registration_mode;
}

std::optional<std::string> disabled_at(const TestNode& node, std::string_view username) {
  auto& state = node.internal_state();
  std::lock_guard lock(state.mu);
  Account* account = state.account_by_name(username);
  if (account == nullptr) return std::nullopt;
  auto it = state.admin->disabled_at.find(account->id);
  if (it == state.admin->disabled_at.end()) return std::nullopt;
  return it->second;
}

std::size_t history_transfers_of(const TestNode& node, std::string_view username) {
  auto& state = node.internal_state();
  std::lock_guard lock(state.mu);
  Account* account = state.account_by_name(username);
  if (account == nullptr) return 0;
  std::size_t n = 0;
  for (const auto& t : state.admin->transfers) n += t.account_id == account->id ? 1 : 0;
  return n;
}

void override_admin_reply(TestNode& node, std::string method, std::string path, std::optional<std::string> raw_json) {
  auto& state = node.internal_state();
  std::lock_guard lock(state.mu);
  const std::string key = method + " " + path;
  if (raw_json) {
    state.admin->reply_overrides[key] = std::move(*raw_json);
  } else {
    state.admin->reply_overrides.erase(key);
  }
}

}  // namespace ravik::testnode
