// What the node keeps in the clear about accounts and conversations besides messages: display
// names, the block list, the pinned message of a conversation, typing notices and who is online.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>

#include "testnode/node_state.h"

namespace ravik::testnode {

struct ProfileSide {
  std::map<std::string, std::string> display_names;           // account id to display name
  std::map<std::string, std::int64_t> pinned;                 // conversation id to message id
  // The last typing notice of a member: when, and how many messages the conversation held then.
  struct TypingMark {
    std::chrono::steady_clock::time_point at;
    std::size_t messages_then = 0;
  };
  // Conversation id to (account id to its last typing notice).
  std::map<std::string, std::map<std::string, TypingMark>> typing;
};

std::shared_ptr<ProfileSide> make_profile_side() { return std::make_shared<ProfileSide>(); }

namespace node_profile {

constexpr std::size_t kMaxDisplayNameChars = 32;

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The node keeps a display name with its words joined by single spaces; no words: no name.
std::string collapse_spaces(const std::string& text) {
  std::string out;
  bool gap = false;
  for (unsigned char c : text) {
    if (is_space(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += static_cast<char>(c);
  }
  return out;
}

std::size_t utf8_chars(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

json name_or_null(const ProfileSide& side, const std::string& account_id) {
  auto it = side.display_names.find(account_id);
  return it == side.display_names.end() ? json(nullptr) : json(it->second);
}

Reply put_display_name(ProfileSide& side, const Caller& caller, const Request& req) {
  auto body = json_object(req);
  if (!body) return bad_request();
  auto name = get_string(*body, "display_name");
  if (!name) return bad_request();
  const std::string kept = collapse_spaces(*name);
  if (utf8_chars(kept) > kMaxDisplayNameChars) return error_reply(400, "display_name_too_long");
  if (kept.empty()) {
    side.display_names.erase(caller.account->id);
  } else {
    side.display_names[caller.account->id] = kept;
  }
  json j = json::object();
  j["display_name"] = name_or_null(side, caller.account->id);
  return json_reply(200, j);
}

// Only the names of users that have a display name are keys of the reply.
Reply post_display_names(TestNode::State& state, const ProfileSide& side, const Request& req) {
  auto body = json_object(req);
  if (!body) return bad_request();
  auto it = body->find("usernames");
  if (it == body->end() || !it->is_array()) return bad_request();
  json out = json::object();
  for (const auto& name : *it) {
    if (!name.is_string()) return bad_request();
    const Account* a = state.account_by_name(name.get<std::string>());
    if (a == nullptr) continue;
    auto found = side.display_names.find(a->id);
    if (found != side.display_names.end()) out[a->username] = found->second;
  }
  return json_reply(200, out);
}

Reply get_display_name(TestNode::State& state, const ProfileSide& side, const std::string& user) {
  auto id = uuid_text(user);
  if (!id || !state.accounts.contains(*id)) return error_reply(404, "unknown_user");
  json j = json::object();
  j["display_name"] = name_or_null(side, *id);
  return json_reply(200, j);
}

Reply post_block(TestNode::State& state, const Caller& caller, const Request& req) {
  auto body = json_object(req);
  if (!body) return bad_request();
  auto name = get_string(*body, "username");
  if (!name) return bad_request();
  const Account* target = state.account_by_name(*name);
  if (target == nullptr) return error_reply(404, "unknown_user");
  if (target->id == caller.account->id) return error_reply(400, "cannot_block_self");
  auto& blocked = caller.account->blocked;
  if (std::find(blocked.begin(), blocked.end(), target->id) == blocked.end()) blocked.push_back(target->id);
  return ok_empty();
}

// Unblocking someone not blocked is no error: the list is as asked either way.
Reply delete_block(const Caller& caller, const std::string& user) {
  auto id = uuid_text(user);
  if (!id) return bad_request();
  std::erase(caller.account->blocked, *id);
  return ok_empty();
}

json id_list(const std::vector<std::string>& ids) {
  json j = json::object();
  j["user_ids"] = ids;
  return j;
}

struct ConversationRoute {
  TestNode::State& state;
  ProfileSide& side;
  const Caller& caller;
  std::chrono::steady_clock::time_point now;

  Reply get_pin(const Conversation& c) {
    json j = json::object();
    auto it = side.pinned.find(c.id);
    j["message_id"] = it == side.pinned.end() ? json(nullptr) : json(it->second);
    return json_reply(200, j);
  }

  Reply put_pin(const Conversation& c, const Request& req) {
    auto body = json_object(req);
    if (!body) return bad_request();
    auto it = body->find("message_id");
    if (it == body->end() || !it->is_number_integer()) return bad_request();
    side.pinned[c.id] = it->get<std::int64_t>();
    return ok_empty();
  }

  Reply post_typing(const Conversation& c) {
    side.typing[c.id][caller.account->id] = ProfileSide::TypingMark{now, c.messages.size()};
    return ok_empty();
  }

  // True when the member has posted to the conversation since the notice: the typing it told of
  // has ended in that message.
  static bool posted_since(const Conversation& c, const std::string& member, const ProfileSide::TypingMark& mark) {
    for (std::size_t i = mark.messages_then; i < c.messages.size(); ++i) {
      if (c.messages[i].sender_user_id == member) return true;
    }
    return false;
  }

  // Members other than the asker whose last notice is within the typing window and who have not
  // posted since, in member order.
  Reply get_typing(const Conversation& c) {
    std::vector<std::string> ids;
    const auto& marks = side.typing[c.id];
    for (const auto& member : c.members) {
      if (member == caller.account->id) continue;
      auto it = marks.find(member);
      if (it == marks.end() || now - it->second.at > state.options.typing_window) continue;
      if (!posted_since(c, member, it->second)) ids.push_back(member);
    }
    return json_reply(200, id_list(ids));
  }

  // Members other than the asker with an open push connection, in member order: the asker is
  // online by asking, and a direct conversation shows its peer as online when the list is not empty.
  Reply get_presence(const Conversation& c) {
    std::set<std::string> online;
    for (const auto& [session, token] : state.ws_tokens) {
      auto t = state.tokens.find(token);
      if (t != state.tokens.end() && t->second.state == TokenState::kValid) online.insert(t->second.account_id);
    }
    std::vector<std::string> ids;
    for (const auto& member : c.members) {
      if (member != caller.account->id && online.contains(member)) ids.push_back(member);
    }
    return json_reply(200, id_list(ids));
  }

  // Whether the sender named in the query may mention everyone (an owner or moderator of the
  // conversation may), and the asker's own role there.
  Reply get_mass_mention(const Conversation& c, const Request& req) {
    auto query = parse_query(req.target);
    auto sender = query.find("sender");
    if (sender == query.end()) return bad_request();
    auto sender_id = uuid_text(sender->second);
    if (!sender_id) return bad_request();
    auto role_of = [&](const std::string& member) -> const std::string* {
      auto it = c.roles.find(member);
      return it == c.roles.end() ? nullptr : &it->second;
    };
    const std::string* sender_role = c.has_member(*sender_id) ? role_of(*sender_id) : nullptr;
    json j = json::object();
    j["allowed"] = sender_role != nullptr && (*sender_role == "owner" || *sender_role == "moderator");
    const std::string* mine = role_of(caller.account->id);
    j["my_role"] = mine != nullptr ? json(*mine) : json(nullptr);
    return json_reply(200, j);
  }

  std::optional<Reply> route(const Route& r) {
    const bool ours = r.is("GET", {"conversations", "*", "mass_mention"}) ||
                      r.is("GET", {"conversations", "*", "pinned_message"}) ||
                      r.is("PUT", {"conversations", "*", "pinned_message"}) ||
                      r.is("DELETE", {"conversations", "*", "pinned_message"}) ||
                      r.is("POST", {"conversations", "*", "typing"}) || r.is("GET", {"conversations", "*", "typing"}) ||
                      r.is("GET", {"conversations", "*", "presence"});
    if (!ours) return std::nullopt;
    Conversation* c = state.conversation(r.seg[1]);
    if (c == nullptr || !c->has_member(caller.account->id)) return not_member();
    if (r.is("GET", {"conversations", "*", "mass_mention"})) return get_mass_mention(*c, r.req);
    if (r.is("GET", {"conversations", "*", "pinned_message"})) return get_pin(*c);
    if (r.is("PUT", {"conversations", "*", "pinned_message"})) return put_pin(*c, r.req);
    if (r.is("DELETE", {"conversations", "*", "pinned_message"})) {
      side.pinned.erase(c->id);
      return ok_empty();
    }
    if (r.is("POST", {"conversations", "*", "typing"})) return post_typing(*c);
    if (r.is("GET", {"conversations", "*", "typing"})) return get_typing(*c);
    return get_presence(*c);
  }
};

}  // namespace node_profile

std::optional<Reply> route_profile(TestNode::State& state, const Caller& caller, const Route& r) {
  ProfileSide& side = *state.profile;
  if (r.is("PUT", {"users", "display_name"})) return node_profile::put_display_name(side, caller, r.req);
  if (r.is("POST", {"users", "display_names"})) return node_profile::post_display_names(state, side, r.req);
  if (r.is("GET", {"users", "*", "display_name"})) return node_profile::get_display_name(state, side, r.seg[1]);
  if (r.is("POST", {"blocks"})) return node_profile::post_block(state, caller, r.req);
  if (r.is("DELETE", {"blocks", "*"})) return node_profile::delete_block(caller, r.seg[1]);
  node_profile::ConversationRoute conversations{state, side, caller, std::chrono::steady_clock::now()};
  return conversations.route(r);
}

}  // namespace ravik::testnode
