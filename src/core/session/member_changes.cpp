/*
 * Adds and removes members of a conversation and makes the role, join request and invite calls
 * around it. Adding and removing concern both the MLS group and the node's member list, so those
 * methods hold `mls_lock` from before the role check until they return. A stopped run can leave
 * the two sides apart, which is why an add first looks for unfinished work to resume and a removal
 * also handles users whom the node does not list. The remaining methods do not change the group
 * and take no lock.
 */
#include "core/session/member_changes.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/net/endpoints_invites.h"
#include "core/net/endpoints_members.h"
#include "core/session/commit.h"
#include "core/session/groups.h"
#include "core/session/history.h"
#include "core/session/permissions.h"
#include "core/session/unfinished_adds.h"
#include "crypto/mls_groups.h"
#include "i18n/i18n.h"

namespace ravik::session {
namespace {

using common::Uuid;
using NamedMember = std::pair<Uuid, std::string>;

bool is_moderator_or_owner(const std::optional<std::string>& role) {
  return role && (*role == "owner" || *role == "moderator");
}

// Takes every leaf of a user the node does not list out of the group, and forgets the user's
// unfinished add; no leaf: the text `missing_id` with the user name.
AsyncResult<void> remove_unlisted_leaves(SessionPtr session, Uuid conversation_id, std::string name,
                                         std::string missing_id) {
  // Callers hold `mls_lock` for the whole call. The unfinished add is forgotten only after the
  // commit succeeded; if the commit fails, its record is left as it was.
  auto committing =
      commit_with_retry(session, conversation_id, remove_user_step(name, session->node_host, missing_id));
  CO_TRYV(co_await std::move(committing));
  auto forgetting = put_unfinished_add(session, conversation_id, name, std::nullopt);
  co_return co_await std::move(forgetting);
}

}  // namespace

AsyncResult<void> add_member(SessionPtr session, std::string username, Uuid conversation_id) {
  // The name is parsed before the lock is taken, so a malformed one is refused without waiting for
  // other group changes.
  CO_TRY(std::string name, parse_user_ref(*session, username));
  auto mls_guard = co_await session->mls_lock.lock();
  auto checking = require_own_role_at_least(session, conversation_id, "moderator");
  CO_TRYV(co_await std::move(checking));
  std::function<AsyncResult<void>()> registration = member_registration(session, conversation_id, name, std::nullopt);
  auto resuming = find_resumable_add(session, conversation_id, name);
  CO_TRY(std::optional<UnfinishedAdd> unfinished, co_await std::move(resuming));
  // An add that stopped half-way is carried on from its record, with no new claim of key packages
  // and no commit made here. Both paths end in `finish_add` with the same registration.
  if (unfinished) {
    auto finishing = finish_add(session, conversation_id, std::move(*unfinished), std::move(registration));
    co_return co_await std::move(finishing);
  }
  auto claiming = claim_key_packages_for_group(session, conversation_id, name);
  CO_TRY(ClaimedDevices claimed, co_await std::move(claiming));
  // The keys are read out here because the next statement moves the packages away. The recipients
  // are copied into the step instead, since the record of the accepted add needs them afterwards.
  std::vector<Bytes> keys = signature_keys_of(claimed.key_packages);
  // Each attempt of the commit works on its own copy of the key packages.
  auto committing = commit_with_retry(session, conversation_id,
                                      add_members_step(std::move(claimed.key_packages), claimed.recipients));
  CO_TRY(CommitOutcome outcome, co_await std::move(committing));
  UnfinishedAdd add = accepted_add(name, std::nullopt, std::move(claimed.recipients), std::move(keys),
                                   std::move(outcome));
  auto finishing = finish_add(session, conversation_id, std::move(add), std::move(registration));
  co_return co_await std::move(finishing);
}

AsyncResult<void> remove_member(SessionPtr session, Uuid conversation_id, Uuid user_id) {
  auto mls_guard = co_await session->mls_lock.lock();
  auto checking = require_own_role_at_least(session, conversation_id, "moderator");
  CO_TRY(std::string own, co_await std::move(checking));
  // An owner skips this request and may remove members of any role. A moderator is refused when
  // the target is a moderator or owner; a target with another role, or with none, goes on, so
  // leftover leaves of an unlisted user can still be removed.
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
  // Points into `members`, which therefore has to outlive the last use of `found` below.
  const NamedMember* found = nullptr;
  for (const auto& member : members) {
    if (member.first == user_id) {
      found = &member;
      break;
    }
  }
  if (found == nullptr) {
    // Not a member on the node, but maybe still in the group (an add that stopped half-way):
    // known by name from a list seen before, its leaves go all the same.
    std::optional<std::string> known;
    {
      // The name is copied out so that the mutex is released before the removal waits on anything.
      std::lock_guard lock(session->member_usernames_mutex);
      if (auto it = session->member_usernames.find(user_id); it != session->member_usernames.end()) known = it->second;
    }
    if (!known) co_return fail(std::string(i18n::tr("core-remove-member-2")));
    auto removing = remove_unlisted_leaves(session, conversation_id, *known, "core-remove-member-2");
    co_return co_await std::move(removing);
  }
  UnfinishedRemoval removal{user_id, found->second, std::nullopt};
  auto finishing = remove_listed_member(session, conversation_id, std::move(removal), "core-remove-member-3");
  co_return co_await std::move(finishing);
}

AsyncResult<void> remove_unlisted_member(SessionPtr session, Uuid conversation_id, std::string username) {
  // The normalised name is what gets compared with the node's list, so another spelling of a
  // listed member does not pass as unlisted.
  CO_TRY(std::string name, parse_user_ref(*session, username));
  auto mls_guard = co_await session->mls_lock.lock();
  auto checking = require_own_role_at_least(session, conversation_id, "moderator");
  CO_TRYV(co_await std::move(checking));
  auto reading = conversation_members(session, conversation_id);
  CO_TRY(std::vector<NamedMember> members, co_await std::move(reading));
  // A listed member leaves through the node's list, with its role checked.
  const bool listed = std::ranges::any_of(members, [&](const NamedMember& m) { return m.second == name; });
  if (listed) co_return fail(std::string(i18n::tr("core-remove-unlisted-member-1")));
  auto removing = remove_unlisted_leaves(session, conversation_id, name, "core-remove-member-3");
  co_return co_await std::move(removing);
}

// Makes one request and leaves the group alone, so `mls_lock` is not taken. A refusal by the node
// comes back as this call's error.
AsyncResult<void> set_member_role(SessionPtr session, Uuid conversation_id, Uuid user_id, std::string role) {
  auto changing = with_token_retry<void>(session, [session, conversation_id, user_id, role](std::string token) {
    return net::api_patch_conversation_member_role(session->api, std::move(token), conversation_id, user_id, role);
  });
  co_return co_await std::move(changing);
}

AsyncResult<void> decline_join_request(SessionPtr session, Uuid conversation_id, std::int64_t request_id) {
  // The own role is checked first, so an account below moderator gets its refusal without the
  // delete being sent.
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
  // Both limits are captured by value and the call does not alter them, so a retry with another
  // token asks for the same invite. An absent limit is passed on as absent.
  auto creating =
      with_token_retry<Uuid>(session, [session, conversation_id, expires_at, max_uses](std::string token) {
        return net::api_post_conversation_invites(session->api, std::move(token), conversation_id, expires_at,
                                                  max_uses);
      });
  co_return co_await std::move(creating);
}

}  // namespace ravik::session
