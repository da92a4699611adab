#include "core/session/member_changes.h"

#include <optional>
#include <utility>
#include <vector>

#include "core/net/endpoints_invites.h"
#include "core/net/endpoints_members.h"
#include "core/session/commit.h"
#include "core/session/groups.h"
#include "core/session/history.h"
#include "core/session/permissions.h"
#include "i18n/i18n.h"

namespace ravik::session {
namespace {

using common::Uuid;
using NamedMember = std::pair<Uuid, std::string>;

bool is_moderator_or_owner(const std::optional<std::string>& role) {
  return role && (*role == "owner" || *role == "moderator");
}

}  // namespace

AsyncResult<void> add_member(SessionPtr session, std::string username, Uuid conversation_id) {
  CO_TRY(std::string name, parse_user_ref(*session, username));
  auto mls_guard = co_await session->mls_lock.lock();
  auto checking = require_own_role_at_least(session, conversation_id, "moderator");
  CO_TRYV(co_await std::move(checking));
  auto claiming = claim_key_packages_for_group(session, conversation_id, name);
  CO_TRY(ClaimedDevices claimed, co_await std::move(claiming));
  // Each attempt of the commit works on its own copy of the key packages.
  auto committing = commit_with_retry(session, conversation_id,
                                      add_members_step(std::move(claimed.key_packages), claimed.recipients));
  CO_TRY(CommitOutcome outcome, co_await std::move(committing));
  auto welcoming = send_welcome(session, conversation_id, std::move(claimed.recipients), std::move(outcome.welcome),
                                std::move(outcome.ratchet_tree));
  CO_TRYV(co_await std::move(welcoming));
  auto registering = with_token_retry<void>(session, [session, conversation_id, name](std::string token) {
    return net::api_post_conversation_members(session->api, std::move(token), conversation_id, name);
  });
  co_return co_await std::move(registering);
}

AsyncResult<void> remove_member(SessionPtr session, Uuid conversation_id, Uuid user_id) {
  auto mls_guard = co_await session->mls_lock.lock();
  auto checking = require_own_role_at_least(session, conversation_id, "moderator");
  CO_TRY(std::string own, co_await std::move(checking));
  if (own != "owner") {
    auto asking = with_token_retry<std::optional<std::string>>(
        session, [session, conversation_id, user_id](std::string token) {
          return net::api_get_conversation_member_role(session->api, std::move(token), conversation_id, user_id);
        });
    CO_TRY(std::optional<std::string> target, co_await std::move(asking));
    if (is_moderator_or_owner(target)) co_return fail(std::string(i18n::tr("core-remove-member-1")));
  }
  auto reading = conversation_members(session, conversation_id);
  CO_TRY(std::vector<NamedMember> members, co_await std::move(reading));
  const NamedMember* found = nullptr;
  for (const auto& member : members) {
    if (member.first == user_id) {
      found = &member;
      break;
    }
  }
  if (found == nullptr) co_return fail(std::string(i18n::tr("core-remove-member-2")));
  auto committing =
      commit_with_retry(session, conversation_id, remove_user_step(found->second, session->node_host,
                                                                   "core-remove-member-3"));
  CO_TRYV(co_await std::move(committing));
  auto removing = with_token_retry<void>(session, [session, conversation_id, user_id](std::string token) {
    return net::api_delete_conversation_member(session->api, std::move(token), conversation_id, user_id);
  });
  co_return co_await std::move(removing);
}

AsyncResult<void> set_member_role(SessionPtr session, Uuid conversation_id, Uuid user_id, std::string role) {
  auto changing = with_token_retry<void>(session, [session, conversation_id, user_id, role](std::string token) {
    return net::api_patch_conversation_member_role(session->api, std::move(token), conversation_id, user_id, role);
  });
  co_return co_await std::move(changing);
}

AsyncResult<void> decline_join_request(SessionPtr session, Uuid conversation_id, std::int64_t request_id) {
  auto checking = require_own_role_at_least(session, conversation_id, "moderator");
  CO_TRYV(co_await std::move(checking));
  auto declining = with_token_retry<void>(session, [session, conversation_id, request_id](std::string token) {
    return net::api_delete_conversation_join_request(session->api, std::move(token), conversation_id, request_id);
  });
  co_return co_await std::move(declining);
}

AsyncResult<Uuid> create_conversation_invite(SessionPtr session, Uuid conversation_id,
                                             std::optional<std::string> expires_at,
                                             std::optional<std::int32_t> max_uses) {
  auto checking = require_own_role_at_least(session, conversation_id, "moderator");
  CO_TRYV(co_await std::move(checking));
  auto creating =
      with_token_retry<Uuid>(session, [session, conversation_id, expires_at, max_uses](std::string token) {
        return net::api_post_conversation_invites(session->api, std::move(token), conversation_id, expires_at,
                                                  max_uses);
      });
  co_return co_await std::move(creating);
}

}  // namespace ravik::session
