/*
 * Compares the leaves of a conversation's MLS group with the member list and device lists the node
 * gives, and removes those that no longer fit. One pass runs under `mls_lock`: half-done removals
 * come first, then the leaves are read, judged one by one, removed in a single commit, and read
 * again to see who remains. Leaves are followed by signature key and not by index, as the group is
 * loaded afresh between steps. Two things outlive a pass: `session->stray_leaves_seen`, with the
 * previous findings per conversation, and the caller's device cache.
 */
#include "core/session/stray_leaves.h"

#include <algorithm>
#include <iostream>
#include <set>
#include <utility>

#include "common/text.h"
#include "core/net/endpoints_devices.h"
#include "core/session/commit.h"
#include "core/session/groups.h"
#include "core/session/history.h"
#include "core/session/permissions.h"
#include "core/session/unfinished_adds.h"
#include "core/wire/node_errors.h"
#include "crypto/mls/group.h"
#include "crypto/mls_groups.h"
#include "i18n/i18n.h"

namespace ravik::session {
namespace {

using common::Uuid;

// The signature key is what tells a user's devices apart: someone with three devices has three
// leaves under one username.
struct GroupLeaf {
  std::string username;
  Bytes signature_key;
};

// The group's leaves of users on this node, this device's own left out.
std::vector<GroupLeaf> other_leaves(const Session& session, const mls::GroupState& group) {
  std::vector<GroupLeaf> out;
  const mls::PublicTree& tree = group.tree();
  for (std::uint32_t i = 0; i < tree.leaf_count(); ++i) {
    const mls::LeafNode* leaf = tree.leaf(i);
    // A removed member leaves a blank slot in the tree, so null is normal here. The identity is
    // read as text only for basic credentials.
    if (leaf == nullptr || leaf->credential.credential_type != mls::credential_type::kBasic) continue;
    // MLS does not let a committer remove its own leaf, so it must not become a candidate. Other
    // devices of the same account stay in the list.
    if (leaf->signature_key == session.mls.signature_key) continue;
    const std::string identity(leaf->credential.identity.begin(), leaf->credential.identity.end());
    std::optional<std::string> user = mls::local_username(identity, session.node_host);
    if (!user) continue;  // another node's user: not ours to judge
    out.push_back(GroupLeaf{std::move(*user), leaf->signature_key});
  }
  return out;
}

// Goes to the node only for a username not yet in the cache. A failed read is cached as none too,
// so the user is not asked about again while the same cache is in use.
AsyncResult<std::optional<std::vector<Bytes>>> device_keys(SessionPtr session, std::string username,
                                                          std::shared_ptr<DeviceKeysCache> cache) {
  if (auto it = cache->find(username); it != cache->end()) co_return it->second;
  auto listing = with_token_retry<std::vector<wire::DeviceRecord>>(session, [session, username](std::string token) {
    return net::api_get_user_devices(session->api, std::move(token), username);
  });
  auto records = co_await std::move(listing);
  std::optional<std::vector<Bytes>> keys;
  if (records.has_value()) {
    // Turns none into an empty list before filling it: a user with no devices has all leaves
    // judged stray, while after a failed read none of them are.
    keys.emplace();
    for (wire::DeviceRecord& r : *records) keys->push_back(std::move(r.signature_pubkey));
  }
  (*cache)[username] = keys;
  co_return keys;
}

// Removes the leaves with these signature keys that are still in the group, in one commit.
CommitStep remove_keys_step(std::set<Bytes> keys) {
  return [keys = std::move(keys)](const mls::MlsContext& context, mls::GroupState& group) -> Result<CommitStepOutput> {
    std::vector<std::uint32_t> leaves;
    for (const Bytes& key : keys) {
      if (auto leaf = mls::member_leaf_index(group, key)) leaves.push_back(*leaf);
    }
    // With nothing left to remove the step fails instead of making a commit without removals.
    if (leaves.empty()) return fail(std::string(i18n::tr("core-revoke-device-2")));
    // The indices were collected in the byte order of the keys, say 5, 2, 9, and go in as 2, 5, 9.
    std::sort(leaves.begin(), leaves.end());
    Bytes commit = TRY(mls::remove_members_from_group(context, group, leaves));
    return CommitStepOutput{std::move(commit), {}, {}, {}, {}, {}};
  };
}

}  // namespace

// A failed read of the member list or of the stored notes ends the pass with an error, before any
// sighting is recorded. A failed removal does not: its leaves show up in the returned names.
AsyncResult<std::vector<std::string>> tidy_group_leaves(SessionPtr session, Uuid conversation_id,
                                                        std::shared_ptr<DeviceKeysCache> devices) {
  // Held until the function returns, as `remove_listed_member` expects of its caller.
  auto mls_guard = co_await session->mls_lock.lock();
  if (!mls::load_group(*session->mls.provider, group_id_of(conversation_id)).has_value()) {
    co_return std::vector<std::string>{};
  }
  auto reading = conversation_members(session, conversation_id);
  CO_TRY(auto members, co_await std::move(reading));
  std::set<std::string> listed;
  for (const auto& m : members) listed.insert(m.second);

  // Removals of this device's that stopped half-way are finished first.
  auto noting = load_unfinished_removals(session, conversation_id);
  CO_TRY(std::vector<UnfinishedRemoval> removals, co_await std::move(noting));
  for (UnfinishedRemoval& r : removals) {
    // Copied because `r` is moved into the removal below, while the name is still needed after it.
    const common::Uuid user_id = r.user_id;
    const std::string username = r.username;
    const bool still_listed = std::ranges::any_of(members, [&](const auto& m) { return m.first == user_id; });
    if (!still_listed) {
      // The node dropped the member meanwhile; leaves left behind are judged below as any others.
      auto dropping = put_unfinished_removal(session, conversation_id, user_id, std::nullopt);
      // The result is not looked at: a note that could not be dropped is met again by the next
      // pass.
      co_await std::move(dropping);
      continue;
    }
    auto finishing = remove_listed_member(session, conversation_id, std::move(r), "core-remove-member-3");
    auto finished = co_await std::move(finishing);
    if (finished.has_value()) {
      // The member list was read before this removal, so the name is taken out by hand. A leaf the
      // user still has is then judged as that of an unlisted user.
      listed.erase(username);
    } else {
      std::cerr << "[members] удаление " << username << " из " << conversation_id.to_string()
                << " не завершено: " << common::escape_for_log(wire::error_text(finished.error())) << '\n';
    }
  }

  std::vector<GroupLeaf> leaves;
  {
    // Loaded again, since the removals above may have changed the tree. The scope lets go of the
    // state before the next await.
    auto group = mls::load_group(*session->mls.provider, group_id_of(conversation_id));
    if (!group.has_value()) co_return std::vector<std::string>{};
    leaves = other_leaves(*session, *group);
  }
  auto loading = load_unfinished_adds(session, conversation_id);
  CO_TRY(std::vector<UnfinishedAdd> unfinished, co_await std::move(loading));
  // Users whose add this device can still finish. Their leaves are spared from removal but still
  // count as stray, so the names are reported.
  std::set<std::string> resumable;
  for (const UnfinishedAdd& a : unfinished) resumable.insert(a.username);

  // A conversation met for the first time gets an empty set here, so its first pass removes no
  // leaf of an unlisted user.
  std::set<Bytes>& seen_before = session->stray_leaves_seen[conversation_id];
  std::set<Bytes> seen_now;
  std::set<Bytes> removable;
  std::set<Bytes> stray_keys;
  bool only_own = true;
  for (const GroupLeaf& leaf : leaves) {
    bool stray = false;
    bool remove_now = false;
    if (!listed.contains(leaf.username)) {
      stray = true;
      seen_now.insert(leaf.signature_key);
      // Leaf K of an unlisted user is only noted in `seen_now` by the first pass; the second finds
      // K in `seen_before` and removes it. If the user was listed in between, K was not noted then
      // and the count starts over.
      remove_now = !resumable.contains(leaf.username) && seen_before.contains(leaf.signature_key);
    } else {
      auto reading_devices = device_keys(session, leaf.username, devices);
      CO_TRY(std::optional<std::vector<Bytes>> keys, co_await std::move(reading_devices));
      // With keys A and B listed, a leaf with key C goes in this very pass. An unread list leaves
      // the leaf alone.
      if (keys && std::ranges::find(*keys, leaf.signature_key) == keys->end()) {
        stray = true;
        remove_now = true;
      }
    }
    if (!stray) continue;
    stray_keys.insert(leaf.signature_key);
    if (!remove_now) continue;
    removable.insert(leaf.signature_key);
    // Looks only at leaves about to go: another user's leaf still waiting for its second sighting
    // does not raise the role needed.
    if (leaf.username != session->username) only_own = false;
  }
  // Replaced and not merged, so a sighting counts only for the pass right after it. This comes
  // before the commit, so a leaf whose removal fails is still known next time.
  seen_before = std::move(seen_now);

  if (!removable.empty()) {
    // The role is asked for only when another user's leaf is to go. If that check fails, the whole
    // commit is skipped, own devices' leaves included.
    bool allowed = only_own;
    if (!allowed) {
      auto checking = require_own_role_at_least(session, conversation_id, "moderator");
      allowed = (co_await std::move(checking)).has_value();
    }
    if (allowed) {
      auto committing = commit_with_retry(session, conversation_id, remove_keys_step(removable));
      auto committed = co_await std::move(committing);
      if (!committed.has_value()) {
        std::cerr << "[devices] лишние листья в " << conversation_id.to_string()
                  << " не удалены: " << common::escape_for_log(wire::error_text(committed.error())) << '\n';
      }
    }
  }

  // Who is still there after the removal.
  std::vector<std::string> remaining;
  // The group itself, not the result of the commit, decides who is reported: the commit may have
  // been skipped or have failed.
  auto group = mls::load_group(*session->mls.provider, group_id_of(conversation_id));
  if (!group.has_value()) co_return remaining;
  for (const GroupLeaf& leaf : other_leaves(*session, *group)) {
    // Only keys judged stray above count, and a user with two such leaves is named once.
    if (stray_keys.contains(leaf.signature_key) && std::ranges::find(remaining, leaf.username) == remaining.end()) {
      remaining.push_back(leaf.username);
    }
  }
  std::sort(remaining.begin(), remaining.end());
  co_return remaining;
}

}  // namespace ravik::session
