/*
 * Parses the text into a single link and branches on the kind of its target. The node check comes
 * before any request, so a link to another node is refused without traffic. Invites end in a join
 * request and a user link in a direct conversation; the outcome variant tells the caller which of
 * these happened.
 */
#include "core/session/open_link.h"

#include <optional>
#include <utility>
#include <vector>

#include "common/app_link.h"
#include "common/text.h"
#include "core/net/endpoints_identity.h"
#include "core/net/endpoints_invites.h"
#include "core/session/groups.h"
#include "core/session/servers.h"
#include "core/wire/node_errors.h"
#include "i18n/i18n.h"

namespace ravik::session {
namespace {

using common::Uuid;

// True when the host equals that of the API base address exactly, or the session's node_host with
// ASCII case ignored: "NODE.example" matches a node_host of "node.example".
bool is_own_node(const Session& session, const std::string& host) {
  return host == common::link_host(session.api.base) || common::ascii_iequals(host, session.node_host);
}

AsyncResult<OpenLinkOutcome> ask_server(SessionPtr session, Uuid invite_id) {
  auto asking = request_server_join(session, invite_id);
  CO_TRYV(co_await std::move(asking));
  co_return OpenLinkOutcome{link_outcome::ServerJoinRequested{}};
}

AsyncResult<OpenLinkOutcome> ask_conversation(SessionPtr session, Uuid invite_id) {
  // The token is an argument, so the request can be built again for another token; the session and
  // id are captured by value for the same reason.
  auto asking = with_token_retry<void>(session, [session, invite_id](std::string token) {
    return net::api_post_conversations_invite_request(session->api, std::move(token), invite_id);
  });
  CO_TRYV(co_await std::move(asking));
  co_return OpenLinkOutcome{link_outcome::ConversationJoinRequested{}};
}

// A fingerprint in the link is compared with the key the node returns before the conversation is
// started, so a missing key or a mismatch creates nothing. Without a fingerprint no key is looked
// up here.
AsyncResult<OpenLinkOutcome> talk_to(SessionPtr session, common::link_target::User user) {
  if (user.fingerprint) {
    auto looking_up = net::api_get_identity_pubkey(session->api, user.username);
    CO_TRY(std::optional<Bytes> key, co_await std::move(looking_up));
    const auto lang = i18n::current_language();
    if (!key) co_return fail(format_message(lang, "core-open-link-1", {{"name", user.username}}));
    if (common::key_fingerprint(*key) != *user.fingerprint) {
      co_return fail(format_message(lang, "core-open-link-2", {{"name", user.username}}));
    }
  }
  // The name is copied, not moved, because the outcome below still needs it.
  std::vector<std::string> names{user.username};
  auto starting = start_group_conversation(session, std::move(names), true);
  CO_TRY(Uuid conversation_id, co_await std::move(starting));
  co_return OpenLinkOutcome{link_outcome::DirectConversation{std::move(user.username), conversation_id}};
}

}  // namespace

AsyncResult<OpenLinkOutcome> open_link(SessionPtr session, std::string text, bool bare_id_is_server) {
  std::optional<common::AppLink> link = common::parse_app_link(text);
  if (!link) co_return fail(wire::not_a_link_error());
  // A link that names no node passes this check and is treated as one of this node.
  if (link->node && !is_own_node(*session, *link->node)) co_return fail(wire::other_node_link_error());
  if (auto* server = std::get_if<common::link_target::Server>(&link->target)) {
    auto asking = ask_server(session, server->id);
    co_return co_await std::move(asking);
  }
  if (auto* conversation = std::get_if<common::link_target::Conversation>(&link->target)) {
    auto asking = ask_conversation(session, conversation->id);
    co_return co_await std::move(asking);
  }
  if (auto* id = std::get_if<common::link_target::Id>(&link->target)) {
    auto asking = bare_id_is_server ? ask_server(session, id->id) : ask_conversation(session, id->id);
    co_return co_await std::move(asking);
  }
  if (std::holds_alternative<common::link_target::Invite>(link->target)) {
    co_return fail(wire::invite_while_logged_in_error());
  }
  // std::get throws std::bad_variant_access for another alternative, so a new kind of target needs
  // its own branch above.
  auto talking = talk_to(session, std::get<common::link_target::User>(std::move(link->target)));
  co_return co_await std::move(talking);
}

}  // namespace ravik::session
