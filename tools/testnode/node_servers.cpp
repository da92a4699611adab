// Servers: their roles, members, channels (each one a conversation of the node under the
// channel's id), invites, join requests and bans, and the node's own permission and rank rules
// on every change, so a client that skips its own checks is still refused. Also the invites and
// join requests of conversations, reports about channel messages, and the account's
// notification levels.
#include "testnode/node_servers.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <expected>
#include <limits>

#include "testnode/node_state.h"

namespace ravik::testnode {

namespace {

// These are the bits of `Role::permissions`, one power of two each, so that `may` can test one
// with `&`. A role with 0x03 holds kInvite and kKick and nothing else. The invite bit covers
// adding people to the server and its channels, making, listing and deleting server invites, and
// handling its join requests.
constexpr std::int64_t kInvite = 0x01;
// Besides removing members from the server or a channel, this right covers placing and lifting
// bans and reading the ban list and the moderation log.
constexpr std::int64_t kKick = 0x02;
// Covers making channels, setting slow mode and choosing the default call mode for later channels.
constexpr std::int64_t kChannels = 0x04;
constexpr std::int64_t kRoles = 0x08;
// Covers deleting channel messages and handling reports; a holder is also exempt from slow mode.
constexpr std::int64_t kMessages = 0x10;
constexpr std::string_view kDefaultFirstChannelName = "general";

// What a role grants is independent of its place: `permissions` says what its holders may do at
// all, `rank` over whom. A higher number stands above a lower one, and equal ranks have no power
// over each other. The owner is held to neither.
struct Role {
  std::string id;
  std::string name;
  std::int64_t permissions = 0;
  std::int64_t rank = 0;
  bool is_default = false;
};

// A member holds exactly one role, by id. `role_of` reads an id that no longer matches as the
// default role.
struct Member {
  std::string account_id;
  std::string role_id;
};

// The server's own view of a channel. Its members, their channel roles and its messages live in
// the conversation with the same id in `State::conversations`, so the two must be made together.
struct ChannelRecord {
  std::string id;
  std::optional<std::string> name;
  bool is_private = false;
  // Zero means slow mode is off.
  std::int64_t slow_mode_secs = 0;
  std::optional<std::string> category_id;
};

// A category, a custom emoji or a sticker: an id and a name.
struct NamedRecord {
  std::string id;
  std::string name;
};

struct JoinRequestRecord {
  std::int64_t id = 0;
  std::string account_id;
};

// An ended ban is not removed from the map when its time comes. `banned` compares `expires` with
// the clock on each question, so a mere entry in `Server::bans` does not prove that someone is
// banned.
struct Ban {
  std::string banned_at;
  std::optional<std::time_t> expires;  // none: without end
};

// One type serves servers and conversations; which of the two `server_id` names depends on the map
// that holds the invite.
struct Invite {
  std::string id;
  std::string server_id;
  std::string created_by;  // account id
  std::string created_at;
  std::optional<std::string> expires_at;
  std::optional<std::int64_t> max_uses;
  // Counts the join requests made through the invite, not the people let in; declining a request
  // does not give the use back.
  std::int64_t use_count = 0;
};

// A report copies what it needs at the time it is made, such as the channel's name and the
// message's author, so it stays readable after the message has been deleted.
struct ServerReport {
  std::int64_t id = 0;
  std::string conversation_id;
  std::optional<std::string> channel_name;
  std::int64_t message_id = 0;
  std::string reporter_id;
  std::optional<std::string> author_id;  // none: the message is gone
  std::string text;
  std::optional<std::string> reason;
  std::string created_at;
};

// `actor_id` and `target_id` are account ids and are turned into usernames only when the log is
// read, so the log shows the names the accounts have then.
struct ModLogRecord {
  std::string created_at;
  std::string actor_id;
  std::string action;
  std::optional<std::string> target_id;
  std::optional<std::string> detail;
};

// Two rules hold for every stored server: `roles` is never empty and starts with the default role,
// and the owner is among `members`. `role_of` relies on the first and `may` on the second.
// Creating a server sets both up, and the handlers that delete roles, remove members or hand over
// ownership keep them.
struct Server {
  std::string id;
  std::string name;
  std::string owner_id;
  bool voice_encrypted_default = true;
  std::vector<Role> roles;        // the default role first
  std::vector<Member> members;    // in the order they joined, the owner first
  std::vector<ChannelRecord> channels;  // in the order they were made
  std::vector<JoinRequestRecord> join_requests;
  std::map<std::string, Ban> bans;  // by account id
  std::vector<ServerReport> reports;  // open ones, oldest first
  std::vector<ModLogRecord> mod_log;  // oldest first
  // Made by the node's own administration (no endpoint of the client makes them), in that order.
  std::vector<NamedRecord> categories, emojis, stickers;
};

// Gives UTC as text with a closing Z, the same layout that `slow_mode_refusal` parses. A
// four-digit year makes 20 characters plus the terminator, which fits the buffer. `gmtime_r`
// writes into the local `tm` rather than into storage shared between threads.
std::string time_text(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::time_t now_time() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

// A JSON integer that fits the signed 32-bit range, or for permissions also the unsigned one.
std::optional<std::int64_t> get_int(const json& o, const char* key, std::int64_t lo, std::int64_t hi) {
  // A missing key, a fraction, a string and a value out of range all give the same empty result,
  // which the callers answer as a bad request.
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  std::int64_t v = 0;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    // The JSON library keeps non-negative integers as unsigned. Without this test
    // 18446744073709551615 would turn into -1 in the cast below and then pass as a valid rank.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    v = static_cast<std::int64_t>(u);
  } else {
    v = it->get<std::int64_t>();
  }
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

Reply forbidden() { return error_reply(403, "forbidden"); }

}  // namespace

// All that the node knows about servers, held in one object beside the rest of the state.
// `servers` and `channel_server` must change together: handlers that start from a channel look up
// its server with `at`, which throws if the entry points to a server that is gone.
struct ServerSide {
  std::map<std::string, Server> servers;           // by server id
  std::map<std::string, std::string> channel_server;  // channel id to server id
  std::map<std::string, Invite> invites;           // by invite id
  // Server and conversation join requests draw from this one counter, so an id is not repeated
  // between them.
  std::int64_t next_join_request = 1;
  // Shared by all servers, so a report id is not reused in another server.
  std::int64_t next_report = 1;
  // Replies put in place of the node's own by a test (server id to the raw channel list).
  std::map<std::string, std::string> channel_reply_overrides;
  // Conversation invites and join requests (kept here beside the server ones).
  std::map<std::string, Invite> conversation_invites;  // by invite id; server_id holds the conversation
  // Requests stay here after the person has been added to the conversation; the listing leaves
  // those out.
  std::map<std::string, std::vector<JoinRequestRecord>> conversation_requests;  // by conversation id
  // Ids of messages removed by moderators, in the order of removal, so that channel members can
  // ask which messages to drop.
  std::map<std::string, std::vector<std::int64_t>> moderated_deletes;            // by channel id
  // Account id to (conversation id to notification level).
  std::map<std::string, std::map<std::string, std::string>> notification_levels;

  // Text that is not a UUID and an id without a server both give null. The pointer stays good
  // while other servers are added, because map nodes do not move, but it dangles once
  // `delete_server` has erased this one.
  Server* server(std::string_view id) {
    auto text = uuid_text(id);
    if (!text) return nullptr;
    auto it = servers.find(*text);
    return it == servers.end() ? nullptr : &it->second;
  }
};

std::shared_ptr<ServerSide> make_server_side() { return std::make_shared<ServerSide>(); }

// Lets code that has no `ServerRoutes` ask about ownership. A malformed id or an unknown server is
// answered with false, not with an error.
bool is_server_owner(const ServerSide& side, std::string_view server_id, const std::string& account_id) {
  auto text = uuid_text(server_id);
  if (!text) return false;
  auto it = side.servers.find(*text);
  return it != side.servers.end() && it->second.owner_id == account_id;
}

namespace {

// Everything below runs with `State::mu` held.
struct ServerRoutes {
  // These references are borrowed for the length of one request. The object is built in
  // `route_servers`, used once and dropped, so nothing here may be kept for later.
  TestNode::State& state;
  ServerSide& side;
  const Caller& caller;

  // The pointer goes into `s.members`, so adding or removing a member can leave it dangling. Use
  // it before changing the list.
  const Member* member_of(const Server& s, const std::string& account_id) const {
    for (const auto& m : s.members) {
      if (m.account_id == account_id) return &m;
    }
    return nullptr;
  }
  // Falls back to the default role when the id matches none, so the caller always gets a role to
  // read. This needs `roles` to be non-empty.
  const Role& role_of(const Server& s, const Member& m) const {
    for (const auto& r : s.roles) {
      if (r.id == m.role_id) return r;
    }
    return s.roles.front();
  }
  bool is_owner(const Server& s, const std::string& account_id) const { return s.owner_id == account_id; }
  // Someone outside the server gets the lowest possible number, below any rank a role can have,
  // since roles are limited to 32 bits. The owner gets the rank of their role, often 0, so callers
  // must ask `is_owner` first.
  std::int64_t rank_of(const Server& s, const std::string& account_id) const {
    const Member* m = member_of(s, account_id);
    return m == nullptr ? std::numeric_limits<std::int64_t>::min() : role_of(s, *m).rank;
  }
  // Membership is checked before ownership and rights, so an outsider is refused whatever is
  // asked. The owner passes for every bit, even with the default role, whose permissions are 0.
  bool may(const Server& s, const std::string& account_id, std::int64_t bit) const {
    const Member* m = member_of(s, account_id);
    if (m == nullptr) return false;
    return is_owner(s, account_id) || (role_of(s, *m).permissions & bit) != 0;
  }
  // Never over the owner; the owner over anyone else; otherwise only over a lower rank. Someone
  // who is not a member has no rank to respect.
  bool outranks(const Server& s, const std::string& actor, const std::string& target) const {
    if (is_owner(s, target)) return false;
    if (is_owner(s, actor)) return true;
    if (member_of(s, target) == nullptr) return true;
    // Strictly greater: with rank 5 on both sides neither may act on the other, and 5 may act on
    // 4. It also makes a member without ownership unable to act on themselves.
    return rank_of(s, actor) > rank_of(s, target);
  }
  // A ban with an end holds while that end is later than now; in the very second it names, the ban
  // is already over.
  bool banned(const Server& s, const std::string& account_id) const {
    auto it = s.bans.find(account_id);
    if (it == s.bans.end()) return false;
    return !it->second.expires || *it->second.expires > now_time();
  }

  // Gives JSON null for someone who is not a member, so the same field can say both which role
  // someone has and that they have none. `permissions` and `rank` are those of the role alone; a
  // reader must look at `isOwner` for the owner's wider power.
  json authority(const Server& s, const std::string& account_id) const {
    const Member* m = member_of(s, account_id);
    if (m == nullptr) return nullptr;
    const Role& r = role_of(s, *m);
    json j = json::object();
    j["isOwner"] = is_owner(s, account_id);
    j["roleId"] = r.id;
    j["roleName"] = r.name;
    j["permissions"] = r.permissions;
    j["rank"] = r.rank;
    return j;
  }

  json role_json(const Role& r) const {
    json j = json::object();
    j["id"] = r.id;
    j["name"] = r.name;
    j["permissions"] = r.permissions;
    j["rank"] = r.rank;
    j["isDefault"] = r.is_default;
    return j;
  }

  // The actor is always the caller of the current request. Handlers call this after the change has
  // been made, so refused attempts leave no entry.
  void log_action(Server& s, std::string action, std::optional<std::string> target,
                  std::optional<std::string> detail = std::nullopt) {
    s.mod_log.push_back(ModLogRecord{now_text(), caller.account->id, std::move(action), std::move(target),
                                     std::move(detail)});
  }

  // ---- Channel conversations ----
  Reply create_channel(Server& s, const std::string& channel_id, std::optional<std::string> name, bool is_private,
                       bool voice_encrypted) {
    // A channel takes an id chosen by the client, which may already belong to any conversation of
    // the node. Refusing it here keeps an existing conversation from being overwritten.
    if (state.conversations.contains(channel_id)) return error_reply(409, "conversation_exists");
    Conversation c;
    c.id = channel_id;
    c.voice_encrypted = voice_encrypted;
    state.conversations[channel_id] = std::move(c);
    // Joining works on the stored conversation, because `c` has been moved from. The maker becomes
    // the channel's owner, a role of the conversation that is separate from owning the server.
    state.join_conversation(state.conversations.at(channel_id), caller.account->id, "owner");
    s.channels.push_back(ChannelRecord{channel_id, std::move(name), is_private, 0, std::nullopt});
    // Without this entry the channel would be treated as an ordinary conversation: no slow mode,
    // no ban check on a Welcome and no reports to moderators.
    side.channel_server[channel_id] = s.id;
    return ok_empty();
  }
  // Searches this server's channels only, so the id of another server's channel gives null and
  // rights in one server cannot be used on another's. The pointer goes into `s.channels` and must
  // not outlive a change to that list.
  ChannelRecord* channel_of(Server& s, std::string_view id) {
    auto text = uuid_text(id);
    if (!text) return nullptr;
    for (auto& ch : s.channels) {
      if (ch.id == *text) return &ch;
    }
    return nullptr;
  }

  // ---- Servers ----
  Reply list_servers() {
    json list = json::array();
    // Goes through all servers and keeps those the caller is in, ordered by server id and not by
    // when the caller joined.
    for (const auto& [id, s] : side.servers) {
      const Member* m = member_of(s, caller.account->id);
      if (m == nullptr) continue;
      json j = json::object();
      j["id"] = s.id;
      j["name"] = s.name;
      j["roleName"] = role_of(s, *m).name;
      j["isOwner"] = is_owner(s, caller.account->id);
      j["voiceEncryptedDefault"] = s.voice_encrypted_default;
      list.push_back(std::move(j));
    }
    return json_reply(200, list);
  }

  Reply create_server(const Request& req) {
    auto body = json_object(req);
    if (!body) return bad_request();
    auto server_id = get_uuid(*body, "server_id");
    auto channel_id = get_uuid(*body, "channel_id");
    auto name = get_string(*body, "name");
    // This is an optional within an optional: the outer one is empty when the field is
    // unacceptable, the inner one when the client sent null. Null is allowed and leads to the
    // default name below.
    auto first = get_nullable_string(*body, "first_channel_name");
    if (!server_id || !channel_id || !name || !first) return bad_request();
    if (side.servers.contains(*server_id)) return error_reply(409, "server_exists");
    // `create_channel` checks this too, but by then the server is already stored. Testing first
    // means a taken channel id leaves no server without a channel behind; the lock held throughout
    // keeps the answer true until then.
    if (state.conversations.contains(*channel_id)) return error_reply(409, "conversation_exists");
    Server s;
    s.id = *server_id;
    s.name = *name;
    s.owner_id = caller.account->id;
    // The default role must be the first one, as `role_of`, `add_member` and `delete_role` all
    // take `roles.front()` for it. It has no permissions and rank 0, so a plain member may do
    // nothing that needs a bit.
    s.roles.push_back(Role{new_uuid(), "member", 0, 0, true});
    s.members.push_back(Member{caller.account->id, s.roles.front().id});
    // The map key is read from `s.id` before the assignment moves `s`, as `std::move` by itself
    // moves nothing. From here on only `stored` may be used.
    Server& stored = side.servers[s.id] = std::move(s);
    // A server made without naming its first channel gets the name the client gives it locally,
    // so that every member (and the owner after a restart) reads the same name back.
    std::string first_name = first->value_or(std::string(kDefaultFirstChannelName));
    return create_channel(stored, *channel_id, std::move(first_name), false, stored.voice_encrypted_default);
  }

  // The default call mode of the server's future channels; its channels keep their own.
  Reply put_voice_default(Server& s, const Request& req) {
    if (!may(s, caller.account->id, kChannels)) return forbidden();
    auto body = json_object(req);
    if (!body) return bad_request();
    auto encrypted = get_bool(*body, "voiceEncrypted");
    if (!encrypted) return bad_request();
    s.voice_encrypted_default = *encrypted;
    return ok_empty();
  }

  // Takes a pointer because an unknown server is answered with a null authority and status 200,
  // just as for a server the caller is not in.
  Reply my_role(Server* s) {
    json j = json::object();
    j["authority"] = s == nullptr ? json(nullptr) : authority(*s, caller.account->id);
    return json_reply(200, j);
  }

  Reply members(Server& s) {
    if (member_of(s, caller.account->id) == nullptr) return not_member();
    json list = json::array();
    for (const auto& m : s.members) {
      const Role& r = role_of(s, m);
      json j = json::object();
      j["user_id"] = m.account_id;
      // `at` throws for an unknown account, so an account must not be removed while a server still
      // lists it.
      j["username"] = state.accounts.at(m.account_id).username;
      j["roleId"] = r.id;
      j["roleName"] = r.name;
      j["permissions"] = r.permissions;
      j["rank"] = r.rank;
      j["isOwner"] = is_owner(s, m.account_id);
      list.push_back(std::move(j));
    }
    return json_reply(200, list);
  }

  Reply member_role(Server& s, const std::string& user) {
    if (member_of(s, caller.account->id) == nullptr) return not_member();
    auto id = uuid_text(user);
    json j = json::object();
    // Malformed ids, unknown accounts and people outside the server all give a null authority;
    // only a caller from outside the server is refused.
    j["authority"] = id ? authority(s, *id) : json(nullptr);
    return json_reply(200, j);
  }

  // The account that the body's "username" names, when it exists and is not banned from the
  // server; otherwise the refusal.
  std::expected<Account*, Reply> invitee(const Server& s, const Request& req) {
    auto body = json_object(req);
    if (!body) return std::unexpected(bad_request());
    auto username = get_string(*body, "username");
    if (!username) return std::unexpected(bad_request());
    Account* a = state.account_by_name(*username);
    if (a == nullptr) return std::unexpected(error_reply(404, "unknown_user"));
    if (banned(s, a->id)) return std::unexpected(error_reply(403, "banned"));
    return a;
  }

  Reply add_member(Server& s, const Request& req) {
    if (!may(s, caller.account->id, kInvite)) return forbidden();
    auto found = invitee(s, req);
    if (!found) return found.error();
    // A copy of the id serves both the removal of the request and the new entry.
    const std::string id = (*found)->id;
    // Adding someone is also how a join request is accepted, so their open request goes. It goes
    // even if they are already a member, which clears one left over.
    std::erase_if(s.join_requests, [&](const JoinRequestRecord& r) { return r.account_id == id; });
    // The membership test keeps a second add from listing someone twice; it then succeeds without
    // changing their role.
    if (member_of(s, id) == nullptr) s.members.push_back(Member{id, s.roles.front().id});
    return ok_empty();
  }

  // Handles both a kick and, with `ban=true` in the query, a ban. All checks come before the first
  // change, so a refused request alters nothing. A ban may also name an account outside the
  // server, to keep it from joining, while a kick needs a member.
  Reply remove_member(Server& s, const std::string& user, const Request& req) {
    if (!may(s, caller.account->id, kKick)) return forbidden();
    auto id = uuid_text(user);
    if (!id || !state.accounts.contains(*id)) return not_found();
    // This must be asked while the target is still a member: after removal they would have no
    // rank, and anyone with the right would outrank them.
    if (!outranks(s, caller.account->id, *id)) return forbidden();
    const auto query = parse_query(req.target);
    std::optional<Ban> ban;
    if (auto it = query.find("ban"); it != query.end()) {
      // `ban=false` is refused rather than read as a kick, so a client cannot get the milder
      // action by a mistaken value.
      if (it->second != "true") return bad_request();
      ban = Ban{now_text(), std::nullopt};
      if (auto d = query.find("ban_duration_secs"); d != query.end()) {
        auto secs = parse_i64(d->second);
        // The limit is 3153600000 seconds either way, a hundred years of 365 days. That product
        // does not fit in a 32-bit int, hence the LL, and the limit keeps the sum with the current
        // time well within range.
        if (!secs || *secs > 100LL * 365 * 86400 || *secs < -100LL * 365 * 86400) return bad_request();
        ban->expires = now_time() + static_cast<std::time_t>(*secs);
      }
    } else if (query.contains("ban_duration_secs")) {
      // A duration without a ban is an error, since carrying out a plain kick would hide that the
      // caller meant to ban.
      return bad_request();
    }
    const bool was_member = member_of(s, *id) != nullptr;
    if (!was_member && !ban) return not_found();
    drop_member(s, *id);
    // Replaces an earlier ban of the same account, both its start and its end, so a new ban can
    // shorten as well as lengthen the old one.
    if (ban) s.bans[*id] = *ban;
    log_action(s, ban ? "ban" : "kick", *id);
    return ok_empty();
  }

  // Out of the server; the channels are the client's to leave, one by one.
  void drop_member(Server& s, const std::string& account_id) {
    // `account_id` must not refer to a string inside `s.members`, as the removal moves the
    // elements while it still compares with it. Removing someone who is not there does nothing.
    std::erase_if(s.members, [&](const Member& m) { return m.account_id == account_id; });
  }

  Reply leave(Server& s) {
    if (member_of(s, caller.account->id) == nullptr) return not_member();
    // The owner has to hand the server over or delete it; otherwise it would be left with an owner
    // who is not a member.
    if (is_owner(s, caller.account->id)) return error_reply(403, "owner_cannot_leave");
    drop_member(s, caller.account->id);
    return ok_empty();
  }

  // Only the owner deletes a server; its channels go with it, for every member.
  Reply delete_server(Server& s) {
    if (member_of(s, caller.account->id) == nullptr) return not_member();
    if (!is_owner(s, caller.account->id)) return error_reply(403, "not_owner");
    for (const auto& ch : s.channels) {
      Conversation& c = state.conversations.at(ch.id);
      // The loop runs over a copy because `leave_conversation` is given the conversation itself to
      // change, and its member list must not change under the loop.
      const std::vector<std::string> members = c.members;
      for (const auto& m : members) state.leave_conversation(c, m);
      side.channel_server.erase(ch.id);
    }
    // The id is copied because it is still needed while the server, and `s.id` with it, is being
    // destroyed. After the erase `s` may not be touched.
    const std::string id = s.id;
    // Invites have to go before their server does: `request_join` and `delete_invite` look the
    // server up with `at` and count on finding it.
    std::erase_if(side.invites, [&](const auto& entry) { return entry.second.server_id == id; });
    side.servers.erase(id);
    return ok_empty();
  }

  // Only the owner hands the server over, and only to another member.
  Reply put_owner(Server& s, const Request& req) {
    if (member_of(s, caller.account->id) == nullptr) return not_member();
    if (!is_owner(s, caller.account->id)) return error_reply(403, "not_owner");
    auto body = json_object(req);
    if (!body) return bad_request();
    auto user = get_uuid(*body, "user_id");
    if (!user) return bad_request();
    if (member_of(s, *user) == nullptr) return not_found();
    // Ownership is this one field. Both people keep their roles, so the former owner is left with
    // what their role grants, and may now be removed by anyone who outranks them.
    s.owner_id = *user;
    return ok_empty();
  }

  Reply mod_log(Server& s) {
    if (!may(s, caller.account->id, kKick)) return forbidden();
    json list = json::array();
    for (const auto& entry : s.mod_log) {
      json j = json::object();
      j["created_at"] = entry.created_at;
      j["actor_username"] = state.accounts.at(entry.actor_id).username;
      j["action"] = entry.action;
      j["target_username"] = entry.target_id ? json(state.accounts.at(*entry.target_id).username) : json(nullptr);
      j["detail"] = entry.detail ? json(*entry.detail) : json(nullptr);
      list.push_back(std::move(j));
    }
    return json_reply(200, list);
  }

  // The server's categories, emoji or stickers, for its members.
  Reply named_list(const Server& s, const std::vector<NamedRecord>& records) {
    if (member_of(s, caller.account->id) == nullptr) return not_member();
    json list = json::array();
    for (const auto& record : records) {
      json j = json::object();
      j["id"] = record.id;
      j["name"] = record.name;
      list.push_back(std::move(j));
    }
    return json_reply(200, list);
  }

  // ---- Roles ----
  Reply roles(Server& s) {
    if (member_of(s, caller.account->id) == nullptr) return not_member();
    json list = json::array();
    for (const auto& r : s.roles) list.push_back(role_json(r));
    return json_reply(200, list);
  }

  Reply create_role(Server& s, const Request& req) {
    if (!may(s, caller.account->id, kRoles)) return forbidden();
    auto body = json_object(req);
    if (!body) return bad_request();
    auto name = get_string(*body, "name");
    // The range takes both readings of a 32-bit mask. As signed it can be -1 and as unsigned
    // 4294967295, and in either form all five permission bits are set.
    auto permissions = get_int(*body, "permissions", std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::uint32_t>::max());
    auto rank = get_int(*body, "rank", std::numeric_limits<std::int32_t>::min(),
                        std::numeric_limits<std::int32_t>::max());
    if (!name || !permissions || !rank) return bad_request();
    // The new role must stand strictly below its maker: a member of rank 10 may make one of rank 9
    // but not 10. Otherwise they could create roles equal to or above their own.
    if (!is_owner(s, caller.account->id) && *rank >= rank_of(s, caller.account->id)) return forbidden();
    Role r{new_uuid(), *name, *permissions, *rank, false};
    json j = json::object();
    // The id is copied into the reply before the role is moved into the list.
    j["roleId"] = r.id;
    s.roles.push_back(std::move(r));
    return json_reply(200, j);
  }

  Reply delete_role(Server& s, const std::string& role) {
    if (!may(s, caller.account->id, kRoles)) return forbidden();
    auto id = uuid_text(role);
    // An id that is not a UUID matches no role, so it ends in the same not found answer as an
    // unknown one.
    auto it = std::find_if(s.roles.begin(), s.roles.end(), [&](const Role& r) { return id && r.id == *id; });
    if (it == s.roles.end()) return not_found();
    // The default role is what new members get and what the members of a deleted role fall back
    // to, so it has to stay, even for the owner.
    if (it->is_default) return error_reply(409, "default_role");
    if (!is_owner(s, caller.account->id) && it->rank >= rank_of(s, caller.account->id)) return forbidden();
    for (auto& m : s.members) {
      // Holders are moved to the default role before the erase, because `it` is not valid
      // afterwards and their ids would point to no role.
      if (m.role_id == it->id) m.role_id = s.roles.front().id;
    }
    s.roles.erase(it);
    return ok_empty();
  }

  // Two rank rules apply besides the right itself: the caller must outrank the member being
  // changed, and the new role must be below the caller's own. With rank 10, one may move a member
  // from rank 3 to 9, but may neither touch a member of rank 10 nor hand out that rank.
  Reply set_member_role(Server& s, const std::string& user, const Request& req) {
    if (!may(s, caller.account->id, kRoles)) return forbidden();
    auto body = json_object(req);
    if (!body) return bad_request();
    auto role_id = get_uuid(*body, "role_id");
    if (!role_id) return bad_request();
    auto id = uuid_text(user);
    Member* target = nullptr;
    for (auto& m : s.members) {
      if (id && m.account_id == *id) target = &m;
    }
    if (target == nullptr) return not_found();
    auto role = std::find_if(s.roles.begin(), s.roles.end(), [&](const Role& r) { return r.id == *role_id; });
    if (role == s.roles.end()) return not_found();
    if (!outranks(s, caller.account->id, target->account_id)) return forbidden();
    if (!is_owner(s, caller.account->id) && role->rank >= rank_of(s, caller.account->id)) return forbidden();
    target->role_id = role->id;
    // The detail is the role's name, not its id, so the log still makes sense after the role has
    // been deleted.
    log_action(s, "role_change", target->account_id, role->name);
    return ok_empty();
  }

  // ---- Channels ----
  Reply channels(Server& s) {
    if (member_of(s, caller.account->id) == nullptr) return not_member();
    if (auto it = side.channel_reply_overrides.find(s.id); it != side.channel_reply_overrides.end()) {
      // The reply is built in the usual way and only its body replaced, so a test can send text
      // that is not a valid channel list, or not JSON at all. Outsiders are still refused first.
      Reply r = json_reply(200, json::array());
      r.body = it->second;
      return r;
    }
    json list = json::array();
    for (const auto& ch : s.channels) {
      // A private channel is shown to its members only.
      if (ch.is_private && !state.conversations.at(ch.id).has_member(caller.account->id)) continue;
      json j = json::object();
      j["id"] = ch.id;
      j["name"] = ch.name ? json(*ch.name) : json(nullptr);
      j["isPrivate"] = ch.is_private;
      // Left out when zero, as is the category when there is none, whereas a missing name is sent
      // as null.
      if (ch.slow_mode_secs != 0) j["slowModeSecs"] = ch.slow_mode_secs;
      if (ch.category_id) j["categoryId"] = *ch.category_id;
      list.push_back(std::move(j));
    }
    return json_reply(200, list);
  }

  Reply post_channel(Server& s, const Request& req) {
    if (!may(s, caller.account->id, kChannels)) return forbidden();
    auto body = json_object(req);
    if (!body) return bad_request();
    auto channel_id = get_uuid(*body, "channel_id");
    auto name = get_string(*body, "name");
    auto is_private = get_bool(*body, "is_private");
    auto voice = get_bool(*body, "voice_encrypted");
    if (!channel_id || !name || !is_private || !voice) return bad_request();
    // Whoever makes the channel is its first and so far only member; other server members have to
    // be added, even if the channel is not private.
    return create_channel(s, *channel_id, *name, *is_private, *voice);
  }

  Reply add_channel_member(Server& s, const std::string& channel, const Request& req) {
    ChannelRecord* ch = channel_of(s, channel);
    if (ch == nullptr) return not_found();
    Conversation& c = state.conversations.at(ch->id);
    // The server right alone is not enough: the caller must be in the channel as well, so nobody
    // can bring people into a private channel they are not in themselves.
    if (!may(s, caller.account->id, kInvite) || !c.has_member(caller.account->id)) return forbidden();
    auto found = invitee(s, req);
    if (!found) return found.error();
    state.join_conversation(c, (*found)->id, "member");
    return ok_empty();
  }

  Reply remove_channel_member(Server& s, const std::string& channel, const std::string& user) {
    ChannelRecord* ch = channel_of(s, channel);
    if (ch == nullptr) return not_found();
    if (!may(s, caller.account->id, kKick)) return forbidden();
    auto id = uuid_text(user);
    Conversation& c = state.conversations.at(ch->id);
    if (!id || !c.has_member(*id)) return not_found();
    // The ranks compared are those in the server. Someone in the channel who has left the server
    // has none, so the right is enough to remove them, but the server's owner cannot be removed.
    if (!outranks(s, caller.account->id, *id)) return forbidden();
    state.leave_conversation(c, *id);
    return ok_empty();
  }

  Reply put_slow_mode(Server& s, const std::string& channel, const Request& req) {
    ChannelRecord* ch = channel_of(s, channel);
    if (ch == nullptr) return not_found();
    if (!may(s, caller.account->id, kChannels)) return forbidden();
    auto body = json_object(req);
    if (!body) return bad_request();
    // Zero is allowed and turns slow mode off; a negative number is refused.
    auto seconds = get_int(*body, "seconds", 0, std::numeric_limits<std::int32_t>::max());
    if (!seconds) return bad_request();
    ch->slow_mode_secs = *seconds;
    return ok_empty();
  }

  Reply delete_channel_message(Server& s, const std::string& channel, const std::string& message) {
    ChannelRecord* ch = channel_of(s, channel);
    if (ch == nullptr) return not_found();
    if (!may(s, caller.account->id, kMessages)) return forbidden();
    auto id = parse_i64(message);
    if (!id) return bad_request();
    auto& messages = state.conversations.at(ch->id).messages;
    // Only this channel's messages are searched, so a message id from another conversation is not
    // found.
    const auto removed = std::erase_if(messages, [&](const StoredMessage& m) { return m.id == *id; });
    if (removed == 0) return not_found();
    // Noted only once something was really removed. The members' clients learn of the removal from
    // this list.
    side.moderated_deletes[ch->id].push_back(*id);
    return ok_empty();
  }

  Reply moderated_deletes(const std::string& conv) {
    Conversation* c = state.conversation(conv);
    if (c == nullptr || !c->has_member(caller.account->id)) return not_member();
    json list = json::array();
    // A conversation without such deletions gives an empty list. The lookup uses the stored id,
    // not the text from the path.
    for (const std::int64_t id : side.moderated_deletes[c->id]) list.push_back(id);
    return json_reply(200, list);
  }

  // Slow mode is kept on posting: a member's next message comes `slow_mode_secs` after their last
  // one at the earliest. Commits never wait (the group's state depends on them), and the owner
  // and those who may manage messages are not slowed.
  std::optional<Reply> slow_mode_refusal(const std::string& channel, const Request& req) {
    Conversation* c = state.conversation(channel);
    if (c == nullptr || !c->has_member(caller.account->id)) return std::nullopt;
    auto owner = side.channel_server.find(c->id);
    if (owner == side.channel_server.end()) return std::nullopt;
    Server& s = side.servers.at(owner->second);
    ChannelRecord* ch = channel_of(s, c->id);
    // A moderator of the server skips the wait in every channel, because `may` reads the server
    // role and not the role in the channel.
    if (ch == nullptr || ch->slow_mode_secs <= 0 || may(s, caller.account->id, kMessages)) return std::nullopt;
    auto body = json_object(req);
    if (!body || body->contains("commit_epoch")) return std::nullopt;
    // Goes from the newest message back and stops at the caller's first one that is not a commit;
    // that message alone decides, so older ones are not looked at.
    for (auto it = c->messages.rbegin(); it != c->messages.rend(); ++it) {
      if (it->sender_user_id != caller.account->id || it->commit_epoch) continue;
      std::tm tm{};
      // `strptime` may leave fields unset, hence the zeroed `tm`. If the stored time cannot be
      // read the message is let through, and `timegm` takes it as UTC to match the Z.
      if (strptime(it->created_at.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) == nullptr) return std::nullopt;
      const std::int64_t waited = now_time() - timegm(&tm);
      if (waited >= ch->slow_mode_secs) return std::nullopt;
      json j = json::object();
      j["code"] = "slow_mode";
      // With 30 seconds of slow mode and 12 waited, 18 are left. If the clock was set back and
      // `waited` is negative, it counts as 0, so the answer is never longer than the full 30.
      j["retry_after"] = ch->slow_mode_secs - std::max<std::int64_t>(waited, 0);
      return json_reply(429, j);
    }
    return std::nullopt;
  }

  // A Welcome for someone a server member with the invite right is adding to a channel: the
  // recipient becomes a channel member only after the Welcome is on its way.
  std::optional<Reply> channel_welcome(const std::string& channel, const Request& req) {
    Conversation* c = state.conversation(channel);
    if (c == nullptr) return std::nullopt;
    auto owner = side.channel_server.find(c->id);
    if (owner == side.channel_server.end()) return std::nullopt;
    Server& s = side.servers.at(owner->second);
    auto body = json_object(req);
    if (!body) return std::nullopt;
    auto username = get_string(*body, "recipient_username");
    Account* recipient = username ? state.account_by_name(*username) : nullptr;
    if (recipient == nullptr || c->has_member(recipient->id)) return std::nullopt;  // the usual rules
    if (!c->has_member(caller.account->id)) return not_member();
    if (!may(s, caller.account->id, kInvite)) return forbidden();
    // Checked here as well as in `add_channel_member`, because the Welcome is sent first and a
    // banned person should not receive it.
    if (banned(s, recipient->id)) return error_reply(403, "banned");
    auto tree = get_b64(*body, "ratchet_tree_bytes");
    auto device_id = get_uuid(*body, "recipient_device_id");
    auto welcome = get_b64(*body, "welcome_bytes");
    if (!tree || !device_id || !welcome || welcome->empty()) return bad_request();
    auto d = state.devices.find(*device_id);
    // The device must belong to the named recipient and not be revoked. The three cases share one
    // answer, so the caller does not learn which of them applied.
    if (d == state.devices.end() || d->second.account_id != recipient->id || d->second.revoked) {
      return error_reply(404, "unknown_device");
    }
    Welcome w{state.next_welcome_id++, c->id, *device_id, std::move(*welcome), std::move(*tree)};
    state.welcomes[w.id] = std::move(w);
    return ok_empty();
  }

  // ---- Invites, join requests and bans ----
  // A new invite into the server or conversation `owner`, kept in `into`; its id is the reply.
  Reply make_invite(std::map<std::string, Invite>& into, const std::string& owner, const Request& req) {
    auto body = json_object(req);
    if (!body) return bad_request();
    auto expires = get_nullable_string(*body, "expires_at");
    auto max_uses = body->find("max_uses");
    // `max_uses` must be present, though it may be null for no limit; leaving it out is an error
    // and not a silent choice of an unlimited invite.
    if (!expires || max_uses == body->end() || !(max_uses->is_null() || max_uses->is_number_integer())) {
      return bad_request();
    }
    Invite inv;
    inv.id = new_uuid();
    inv.server_id = owner;
    inv.created_by = caller.account->id;
    inv.created_at = now_text();
    inv.expires_at = std::move(*expires);
    if (max_uses->is_number_integer()) inv.max_uses = max_uses->get<std::int64_t>();
    json j = json::object();
    j["invite_id"] = inv.id;
    into[inv.id] = std::move(inv);
    return json_reply(200, j);
  }

  // The caller's join request through `inv`, unless it is already in or has already asked; only
  // a new request uses the invite up.
  Reply ask_through(Invite& inv, bool already_in, std::vector<JoinRequestRecord>& requests) {
    if (already_in) return ok_empty();
    for (const auto& r : requests) {
      if (r.account_id == caller.account->id) return ok_empty();
    }
    ++inv.use_count;
    requests.push_back(JoinRequestRecord{side.next_join_request++, caller.account->id});
    return ok_empty();
  }

  Reply post_invite(Server& s, const Request& req) {
    if (!may(s, caller.account->id, kInvite)) return forbidden();
    // The stored id is passed on, not the text of the request, because invites are later matched
    // to their server by comparing ids exactly.
    return make_invite(side.invites, s.id, req);
  }

  Reply invites(Server& s) {
    if (!may(s, caller.account->id, kInvite)) return forbidden();
    json list = json::array();
    for (const auto& [id, inv] : side.invites) {
      if (inv.server_id != s.id) continue;
      json j = json::object();
      j["invite_id"] = inv.id;
      j["created_by_username"] = state.accounts.at(inv.created_by).username;
      j["created_at"] = inv.created_at;
      j["expires_at"] = inv.expires_at ? json(*inv.expires_at) : json(nullptr);
      j["max_uses"] = inv.max_uses ? json(*inv.max_uses) : json(nullptr);
      j["use_count"] = inv.use_count;
      list.push_back(std::move(j));
    }
    return json_reply(200, list);
  }

  Reply delete_invite(const std::string& invite) {
    auto id = uuid_text(invite);
    // Malformed and unknown ids both lead to the end iterator, and so to one answer.
    auto it = id ? side.invites.find(*id) : side.invites.end();
    if (it == side.invites.end()) return error_reply(404, "invite_invalid");
    // The path names no server, so the invite itself tells in which one the caller needs the
    // right.
    if (!may(side.servers.at(it->second.server_id), caller.account->id, kInvite)) return forbidden();
    side.invites.erase(it);
    return ok_empty();
  }

  Reply request_join(const std::string& invite) {
    auto id = uuid_text(invite);
    auto it = id ? side.invites.find(*id) : side.invites.end();
    if (it == side.invites.end()) return error_reply(404, "invite_invalid");
    Invite& inv = it->second;
    // A limit of 0 makes the invite unusable from the start, since 0 uses already reach it. A used
    // up invite answers 410 and an unknown one 404, under the same code.
    if (inv.max_uses && inv.use_count >= *inv.max_uses) return error_reply(410, "invite_invalid");
    Server& s = side.servers.at(inv.server_id);
    // Tested before `ask_through`, so a banned person neither uses the invite up nor shows up
    // among the requests.
    if (banned(s, caller.account->id)) return error_reply(403, "banned");
    return ask_through(inv, member_of(s, caller.account->id) != nullptr, s.join_requests);
  }

  Reply join_requests(Server& s) {
    if (!may(s, caller.account->id, kInvite)) return forbidden();
    json list = json::array();
    for (const auto& r : s.join_requests) {
      json j = json::object();
      j["id"] = r.id;
      j["user_id"] = r.account_id;
      j["username"] = state.accounts.at(r.account_id).username;
      list.push_back(std::move(j));
    }
    return json_reply(200, list);
  }

  Reply decline_join_request(Server& s, const std::string& request) {
    if (!may(s, caller.account->id, kInvite)) return forbidden();
    auto id = parse_i64(request);
    if (!id) return bad_request();
    // Declining removes the request and keeps no note of it, so the same person can ask again.
    const auto removed = std::erase_if(s.join_requests, [&](const JoinRequestRecord& r) { return r.id == *id; });
    return removed == 0 ? not_found() : ok_empty();
  }

  Reply bans(Server& s) {
    if (!may(s, caller.account->id, kKick)) return forbidden();
    json list = json::array();
    for (const auto& [id, ban] : s.bans) {
      // Ended bans are still in the map and are skipped here.
      if (!banned(s, id)) continue;
      json j = json::object();
      j["user_id"] = id;
      j["username"] = state.accounts.at(id).username;
      j["banned_at"] = ban.banned_at;
      j["expires_at"] = ban.expires ? json(time_text(*ban.expires)) : json(nullptr);
      list.push_back(std::move(j));
    }
    return json_reply(200, list);
  }

  Reply lift_ban(Server& s, const std::string& user) {
    if (!may(s, caller.account->id, kKick)) return forbidden();
    auto id = uuid_text(user);
    // The erase counts what it removed, so lifting a ban that does not exist is not found and
    // writes no log entry.
    if (!id || s.bans.erase(*id) == 0) return not_found();
    log_action(s, "unban", *id);
    return ok_empty();
  }

  // ---- Reports about channel messages, for the server's moderators ----
  // Reports about other conversations are not the servers' business: nothing is answered here.
  std::optional<Reply> post_report(const Request& req) {
    auto body = json_object(req);
    if (!body) return std::nullopt;
    auto conv = get_uuid(*body, "conversation_id");
    if (!conv) return std::nullopt;
    // Being in `channel_server` is what makes a conversation a server's channel; it also means
    // that the server and the conversation exist for the two `at` calls below.
    auto owner = side.channel_server.find(*conv);
    if (owner == side.channel_server.end()) return std::nullopt;
    Server& s = side.servers.at(owner->second);
    const Conversation& c = state.conversations.at(*conv);
    if (!c.has_member(caller.account->id)) return not_member();
    auto message = body->find("message_id");
    auto text = get_string(*body, "text");
    auto reason = get_nullable_string(*body, "reason");
    if (message == body->end() || !message->is_number_integer() || !text || !reason) return bad_request();
    ServerReport r;
    r.id = side.next_report++;
    r.conversation_id = c.id;
    if (const ChannelRecord* ch = channel_of(s, c.id)) r.channel_name = ch->name;
    r.message_id = message->get<std::int64_t>();
    r.reporter_id = caller.account->id;
    for (const auto& m : c.messages) {
      // The author is looked up by the node and not taken from the reporter's word. If the message
      // is no longer there, the report is still accepted, with no author.
      if (m.id == r.message_id) r.author_id = m.sender_user_id;
    }
    r.text = *text;
    r.reason = std::move(*reason);
    r.created_at = now_text();
    json j = json::object();
    j["id"] = r.id;
    s.reports.push_back(std::move(r));
    return json_reply(200, j);
  }

  Reply reports(Server& s) {
    if (!may(s, caller.account->id, kMessages)) return forbidden();
    json list = json::array();
    for (const auto& r : s.reports) {
      json j = json::object();
      j["id"] = r.id;
      j["conversation_id"] = r.conversation_id;
      j["channel_name"] = r.channel_name ? json(*r.channel_name) : json(nullptr);
      j["message_id"] = r.message_id;
      j["reporter_username"] = state.accounts.at(r.reporter_id).username;
      j["author_id"] = r.author_id ? json(*r.author_id) : json(nullptr);
      j["author_username"] = r.author_id ? json(state.accounts.at(*r.author_id).username) : json(nullptr);
      j["text"] = r.text;
      j["reason"] = r.reason ? json(*r.reason) : json(nullptr);
      j["created_at"] = r.created_at;
      list.push_back(std::move(j));
    }
    return json_reply(200, list);
  }

  Reply resolve_report(Server& s, const std::string& report, const Request& req) {
    if (!may(s, caller.account->id, kMessages)) return forbidden();
    auto id = parse_i64(report);
    auto body = json_object(req);
    // A `resolution` text is required, but it is not stored: resolving takes the report off the
    // open list.
    if (!id || !body || !get_string(*body, "resolution")) return bad_request();
    const auto removed = std::erase_if(s.reports, [&](const ServerReport& r) { return r.id == *id; });
    return removed == 0 ? not_found() : ok_empty();
  }

  // ---- Conversation invites and join requests ----
  bool moderates(const Conversation& c) const {
    if (!c.has_member(caller.account->id)) return false;
    const std::string& role = c.roles.at(caller.account->id);
    return role == "owner" || role == "moderator";
  }

  // Only the owner names or unnames moderators, and the owner's own role stays.
  Reply patch_conversation_role(const std::string& conv, const std::string& user, const Request& req) {
    Conversation* c = state.conversation(conv);
    if (c == nullptr || !c->has_member(caller.account->id)) return not_member();
    // Membership is checked before the role, so an outsider hears that they are not a member
    // rather than that they lack the right.
    if (c->roles.at(caller.account->id) != "owner") return forbidden();
    auto body = json_object(req);
    if (!body) return bad_request();
    auto role = get_string(*body, "role");
    // The role "owner" cannot be given here, so a conversation's owner cannot make a second one by
    // this route.
    if (!role || (*role != "moderator" && *role != "member")) return bad_request();
    auto id = uuid_text(user);
    if (!id || !c->has_member(*id)) return not_found();
    if (c->roles.at(*id) == "owner") return forbidden();
    c->roles[*id] = *role;
    return ok_empty();
  }

  Reply post_conversation_invite(const std::string& conv, const Request& req) {
    Conversation* c = state.conversation(conv);
    if (c == nullptr || !c->has_member(caller.account->id)) return not_member();
    if (!moderates(*c)) return forbidden();
    return make_invite(side.conversation_invites, c->id, req);
  }

  Reply request_conversation_join(const std::string& invite) {
    auto id = uuid_text(invite);
    auto it = id ? side.conversation_invites.find(*id) : side.conversation_invites.end();
    if (it == side.conversation_invites.end()) return error_reply(404, "invite_invalid");
    Invite& inv = it->second;
    if (inv.max_uses && inv.use_count >= *inv.max_uses) return error_reply(410, "invite_invalid");
    const Conversation& c = state.conversations.at(inv.server_id);
    // The lookup creates an empty request list for a conversation that has none yet, and
    // `ask_through` adds to it in place.
    return ask_through(inv, c.has_member(caller.account->id), side.conversation_requests[c.id]);
  }

  Reply conversation_join_requests(const std::string& conv) {
    Conversation* c = state.conversation(conv);
    if (c == nullptr || !c->has_member(caller.account->id)) return not_member();
    if (!moderates(*c)) return forbidden();
    json list = json::array();
    for (const auto& r : side.conversation_requests[c->id]) {
      if (c->has_member(r.account_id)) continue;  // added since
      json j = json::object();
      j["id"] = r.id;
      j["user_id"] = r.account_id;
      j["username"] = state.accounts.at(r.account_id).username;
      list.push_back(std::move(j));
    }
    return json_reply(200, list);
  }

  Reply decline_conversation_join_request(const std::string& conv, const std::string& request) {
    Conversation* c = state.conversation(conv);
    if (c == nullptr || !c->has_member(caller.account->id)) return not_member();
    if (!moderates(*c)) return forbidden();
    auto id = parse_i64(request);
    if (!id) return bad_request();
    const auto removed =
        std::erase_if(side.conversation_requests[c->id], [&](const JoinRequestRecord& r) { return r.id == *id; });
    return removed == 0 ? not_found() : ok_empty();
  }

  // ---- The account's notification levels ----
  Reply notification_levels() {
    json list = json::array();
    // Only conversations for which a level was set appear, ordered by conversation id; an account
    // that has set none gets an empty list.
    for (const auto& [conversation, level] : side.notification_levels[caller.account->id]) {
      json j = json::object();
      j["conversation_id"] = conversation;
      j["level"] = level;
      list.push_back(std::move(j));
    }
    return json_reply(200, list);
  }

  Reply put_notification_level(const std::string& conv, const Request& req) {
    Conversation* c = state.conversation(conv);
    if (c == nullptr || !c->has_member(caller.account->id)) return not_member();
    auto body = json_object(req);
    if (!body) return bad_request();
    auto level = get_string(*body, "level");
    if (!level) return bad_request();
    // The level is kept as the client wrote it, and setting it again replaces the old one.
    side.notification_levels[caller.account->id][c->id] = *level;
    return ok_empty();
  }

  // An empty result means that no answer is given here, not that something failed. This matters
  // most for posting a message or a Welcome, where a refusal is returned if there is one and
  // nothing otherwise. The caller must therefore go on handling the request when it gets nothing.
  std::optional<Reply> route(const Route& r) {
    const auto& seg = r.seg;
    if (r.is("GET", {"notification_levels"})) return notification_levels();
    if (r.is("PUT", {"conversations", "*", "notifications"})) return put_notification_level(seg[1], r.req);
    if (r.is("POST", {"conversations", "*", "welcome"})) return channel_welcome(seg[1], r.req);
    if (r.is("POST", {"conversations", "*", "messages"})) return slow_mode_refusal(seg[1], r.req);
    if (r.is("POST", {"reports"})) return post_report(r.req);
    if (r.is("POST", {"conversations", "*", "invites"})) return post_conversation_invite(seg[1], r.req);
    if (r.is("PATCH", {"conversations", "*", "members", "*", "role"})) {
      return patch_conversation_role(seg[1], seg[3], r.req);
    }
    if (r.is("POST", {"conversations", "invites", "*", "request"})) return request_conversation_join(seg[2]);
    if (r.is("GET", {"conversations", "*", "join_requests"})) return conversation_join_requests(seg[1]);
    if (r.is("GET", {"conversations", "*", "moderated_deletes"})) return moderated_deletes(seg[1]);
    if (r.is("DELETE", {"conversations", "*", "join_requests", "*"})) {
      return decline_conversation_join_request(seg[1], seg[3]);
    }
    if (seg.empty() || seg[0] != "servers") return std::nullopt;
    if (r.is("GET", {"servers"})) return list_servers();
    if (r.is("POST", {"servers"})) return create_server(r.req);
    // The two invite routes must come before the server lookup: there "invites" would be taken for
    // a server id, match none and end as not found.
    if (r.is("POST", {"servers", "invites", "*", "request"})) return request_join(seg[2]);
    if (r.is("DELETE", {"servers", "invites", "*"})) return delete_invite(seg[2]);
    if (seg.size() < 2) return std::nullopt;
    Server* s = side.server(seg[1]);
    // Has to stand before the null check, since `my_role` answers for an unknown server too.
    if (r.is("GET", {"servers", "*", "my_role"})) return my_role(s);
    // From here on each handler gets an existing server, but must check the caller's membership or
    // rights itself.
    if (s == nullptr) return not_found();
    if (r.is("POST", {"servers", "*", "leave"})) return leave(*s);
    if (r.is("DELETE", {"servers", "*"})) return delete_server(*s);
    if (r.is("PUT", {"servers", "*", "owner"})) return put_owner(*s, r.req);
    if (r.is("PUT", {"servers", "*", "voice_default"})) return put_voice_default(*s, r.req);
    if (r.is("GET", {"servers", "*", "mod_log"})) return mod_log(*s);
    if (r.is("GET", {"servers", "*", "categories"})) return named_list(*s, s->categories);
    if (r.is("GET", {"servers", "*", "emojis"})) return named_list(*s, s->emojis);
    if (r.is("GET", {"servers", "*", "stickers"})) return named_list(*s, s->stickers);
    if (r.is("GET", {"servers", "*", "members"})) return members(*s);
    if (r.is("POST", {"servers", "*", "members"})) return add_member(*s, r.req);
    if (r.is("DELETE", {"servers", "*", "members", "*"})) return remove_member(*s, seg[3], r.req);
    if (r.is("GET", {"servers", "*", "members", "*", "role"})) return member_role(*s, seg[3]);
    if (r.is("PATCH", {"servers", "*", "members", "*", "role"})) return set_member_role(*s, seg[3], r.req);
    if (r.is("GET", {"servers", "*", "roles"})) return roles(*s);
    if (r.is("POST", {"servers", "*", "roles"})) return create_role(*s, r.req);
    if (r.is("DELETE", {"servers", "*", "roles", "*"})) return delete_role(*s, seg[3]);
    if (r.is("GET", {"servers", "*", "channels"})) return channels(*s);
    if (r.is("POST", {"servers", "*", "channels"})) return post_channel(*s, r.req);
    if (r.is("POST", {"servers", "*", "channels", "*", "members"})) return add_channel_member(*s, seg[3], r.req);
    if (r.is("DELETE", {"servers", "*", "channels", "*", "members", "*"})) {
      return remove_channel_member(*s, seg[3], seg[5]);
    }
    if (r.is("PUT", {"servers", "*", "channels", "*", "slow_mode"})) return put_slow_mode(*s, seg[3], r.req);
    if (r.is("DELETE", {"servers", "*", "channels", "*", "messages", "*"})) {
      return delete_channel_message(*s, seg[3], seg[5]);
    }
    if (r.is("GET", {"servers", "*", "invites"})) return invites(*s);
    if (r.is("POST", {"servers", "*", "invites"})) return post_invite(*s, r.req);
    if (r.is("GET", {"servers", "*", "join_requests"})) return join_requests(*s);
    if (r.is("DELETE", {"servers", "*", "join_requests", "*"})) return decline_join_request(*s, seg[3]);
    if (r.is("GET", {"servers", "*", "reports"})) return reports(*s);
    if (r.is("POST", {"servers", "*", "reports", "*", "resolve"})) return resolve_report(*s, seg[3], r.req);
    if (r.is("GET", {"servers", "*", "bans"})) return bans(*s);
    if (r.is("DELETE", {"servers", "*", "bans", "*"})) return lift_ban(*s, seg[3]);
    return std::nullopt;
  }
};

}  // namespace

// Must be called with `State::mu` held, as the handlers read and change the shared state without
// locking.
std::optional<Reply> route_servers(TestNode::State& state, const Caller& caller, const Route& route,
                                   std::vector<Push>& /*pushes*/) {
  ServerRoutes routes{state, *state.servers, caller};
  return routes.route(route);
}

// ---- Test switches ----

void override_channel_list(TestNode& node, std::string_view server_id, std::string raw_json) {
  // These switches are called by a test and not through a route, so each takes the lock itself
  // before touching the state. The text is stored even if no such server exists yet; a malformed
  // id is ignored.
  auto& state = node.internal_state();
  std::lock_guard lock(state.mu);
  if (auto id = uuid_text(server_id)) state.servers->channel_reply_overrides[*id] = std::move(raw_json);
}

// Sets the role directly, without the rules of `patch_conversation_role`: any text is accepted and
// the owner's role can be changed too. It gives false, and changes nothing, if the conversation or
// the account is unknown or the account is not a member.
bool set_conversation_role(TestNode& node, std::string_view conversation_id, std::string_view username,
                           std::string role) {
  auto& state = node.internal_state();
  std::lock_guard lock(state.mu);
  Conversation* c = state.conversation(conversation_id);
  Account* a = state.account_by_name(username);
  if (c == nullptr || a == nullptr || !c->has_member(a->id)) return false;
  c->roles[a->id] = std::move(role);
  return true;
}

std::optional<std::string> add_server_item(TestNode& node, ServerItem kind, std::string_view server_id,
                                           std::string name) {
  auto& state = node.internal_state();
  std::lock_guard lock(state.mu);
  Server* s = state.servers->server(server_id);
  if (s == nullptr) return std::nullopt;
  // The reference picks the list to add to; any kind other than category and emoji goes to the
  // stickers.
  auto& records = kind == ServerItem::kCategory ? s->categories : kind == ServerItem::kEmoji ? s->emojis : s->stickers;
  NamedRecord record{new_uuid(), std::move(name)};
  // A copy is stored, so `record.id` is still there to return.
  records.push_back(record);
  return record.id;
}

// Passing no category takes the channel out of its category. The category id is not compared with
// the server's list, so a test can also set one that does not exist.
bool set_channel_category(TestNode& node, std::string_view server_id, std::string_view channel_id,
                          std::optional<std::string> category_id) {
  auto& state = node.internal_state();
  std::lock_guard lock(state.mu);
  Server* s = state.servers->server(server_id);
  if (s == nullptr) return false;
  for (auto& ch : s->channels) {
    if (ch.id != channel_id) continue;
    ch.category_id = std::move(category_id);
    return true;
  }
  return false;
}

std::vector<std::string> channel_member_names(TestNode& node, std::string_view channel_id) {
  auto& state = node.internal_state();
  std::lock_guard lock(state.mu);
  std::vector<std::string> out;
  // An unknown conversation gives an empty list, the same as one without members, so a test cannot
  // tell the two apart by this result.
  if (Conversation* c = state.conversation(channel_id)) {
    for (const auto& id : c->members) out.push_back(state.accounts.at(id).username);
  }
  return out;
}

}  // namespace ravik::testnode
