/*
 * Fetches what moderators changed and passes it on, one event per successful call for deletions
 * and one combined event for the lists. Requests go through with_token_retry, each with a callable
 * that holds the session by value and takes the token. The lists are asked for one after the
 * other, and a failed one does not stop the rest.
 */
#include "gui/backend/moderation_refresh.h"

#include <iostream>
#include <optional>
#include <utility>
#include <vector>

#include "core/net/endpoints_activity.h"
#include "core/net/endpoints_channels.h"
#include "core/net/endpoints_server_roles.h"
#include "gui/backend/report.h"

namespace ravik::backend {

namespace {

// One list request with the re-login retry; a failure is shown and gives none.
template <class T, class Call>
asio::awaitable<std::optional<std::vector<T>>> fetch_list(session::SessionPtr session, const EmitPair& out,
                                                          Call call) {
  // `out` is a reference used again after this wait, so the caller's pair must live until the
  // coroutine is done.
  auto asking = session::with_token_retry<std::vector<T>>(session, std::move(call));
  Result<std::vector<T>> got = co_await std::move(asking);
  if (!got.has_value()) {
    emit_error(out, got.error());
    // No value means the list could not be read; a list that was read and is empty comes back as
    // an empty vector.
    co_return std::nullopt;
  }
  co_return std::move(*got);
}

}  // namespace

asio::awaitable<void> fetch_moderated_deletes(session::SessionPtr session, const EmitPair& out,
                                              common::Uuid conversation_id) {
  auto asking = session::with_token_retry<std::vector<std::int64_t>>(
      session, [session, conversation_id](std::string token) {
        return net::api_get_conversation_moderated_deletes(session->api, std::move(token), conversation_id);
      });
  auto ids = co_await std::move(asking);
  if (!ids.has_value()) {
    std::cerr << "не смог получить удалённые модератором: " << ids.error().text() << "\n";
    co_return;
  }
  // Emitted even when there are no ids.
  emit(out, event::ModeratedDeletes{conversation_id, std::move(*ids)});
}

asio::awaitable<void> fetch_moderation_lists(common::Uuid server_id, session::SessionPtr session,
                                             const EmitPair& out, bool bans_and_log, bool invites) {
  // Parts that were not asked for stay absent just like failed ones, so the event alone does not
  // tell the two apart.
  event::ModerationLists lists;
  lists.server_id = server_id;
  if (bans_and_log) {
    auto banning = fetch_list<wire::ServerBan>(session, out, [session, server_id](std::string token) {
      return net::api_get_server_bans(session->api, std::move(token), server_id);
    });
    lists.bans = co_await std::move(banning);
    auto logging = fetch_list<wire::ModLogEntry>(session, out, [session, server_id](std::string token) {
      return net::api_get_server_mod_log(session->api, std::move(token), server_id);
    });
    lists.log = co_await std::move(logging);
  }
  if (invites) {
    auto inviting = fetch_list<wire::ServerInviteInfo>(session, out, [session, server_id](std::string token) {
      return net::api_get_server_invites(session->api, std::move(token), server_id);
    });
    lists.invites = co_await std::move(inviting);
  }
  // With both flags false this still sends an event that carries only the server id.
  emit(out, std::move(lists));
}

}  // namespace ravik::backend
