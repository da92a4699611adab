/*
 * Reads the account's conversation role or server authority from the node, then leaves the
 * decision to the check functions in wire. Nothing is kept between calls, so each answer holds
 * only for the moment it was asked. An empty answer is not handled here but passed on to the check
 * as it is.
 */
#include "core/session/permissions.h"

#include <optional>

#include "core/net/endpoints_members.h"
#include "core/net/endpoints_servers.h"

namespace ravik::session {
namespace {

AsyncResult<std::optional<std::string>> my_conversation_role(SessionPtr session, common::Uuid conversation_id) {
  auto asking = with_token_retry<std::optional<std::string>>(session, [session, conversation_id](std::string token) {
    return net::api_get_conversation_my_role(session->api, std::move(token), conversation_id);
  });
  co_return co_await std::move(asking);
}

AsyncResult<std::optional<wire::MemberAuthority>> my_server_authority(SessionPtr session, common::Uuid server_id) {
  auto asking = with_token_retry<std::optional<wire::MemberAuthority>>(session, [session, server_id](std::string token) {
    return net::api_get_server_my_role(session->api, std::move(token), server_id);
  });
  co_return co_await std::move(asking);
}

}  // namespace

// The required role arrives as text and is converted to a rank for the comparison, while the text
// returned is the node's own.
AsyncResult<std::string> require_own_role_at_least(SessionPtr session, common::Uuid conversation_id,
                                                   std::string required) {
  auto asking = my_conversation_role(session, conversation_id);
  CO_TRY(std::optional<std::string> role, co_await std::move(asking));
  CO_TRYV(wire::check_role_at_least(role, wire::conversation_role(required)));
  // Dereferencing relies on the check above having turned an empty role into an error, so the
  // order of the two must stay.
  co_return std::move(*role);
}

AsyncResult<wire::MemberAuthority> require_own_server_permission(SessionPtr session, common::Uuid server_id,
                                                                 std::uint32_t permission) {
  auto asking = my_server_authority(session, server_id);
  CO_TRY(std::optional<wire::MemberAuthority> authority, co_await std::move(asking));
  // The bit keeps its 32 bits in the signed set; the owner passes whatever the set says.
  const auto bit = static_cast<wire::ServerPermission>(static_cast<std::int32_t>(permission));
  // The check's result is returned directly, so the optional is never dereferenced here.
  co_return wire::check_server_permission(authority, bit);
}

}  // namespace ravik::session
