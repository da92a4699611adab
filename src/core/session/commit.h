#pragma once
// Member changes of a conversation's group: one commit made on a freshly loaded group and posted
// into the conversation, rolled back and made again after a catch-up when another member's
// commit won the epoch; and the group's GroupInfo, published after every change so that the
// account's other devices can join the group on their own.
#include <cstdint>
#include <functional>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "base/result.h"
#include "common/uuid.h"
#include "core/session/session.h"
#include "crypto/mls_groups.h"

namespace ravik::session {

// What a commit step hands back: the commit to post and, for additions, the Welcome and the
// ratchet tree of the new epoch (both empty for a removal).
struct CommitStepOutput {
  Bytes commit;
  Bytes welcome;
  Bytes ratchet_tree;
};

// Makes one commit on the loaded group and merges it into that group at once. It is run anew on
// every attempt, on a group loaded for that attempt, so it must not keep state between runs.
using CommitStep = std::function<Result<CommitStepOutput>(const mls::MlsContext&, mls::GroupState&)>;

// What a commit step returned besides the commit.
struct CommitOutcome {
  Bytes welcome;
  Bytes ratchet_tree;
};

// A commit is posted at most this many times.
inline constexpr int kCommitAttempts = 3;

// Posts a commit made in `commit_epoch` into the conversation, with one re-login; the node's
// message id of the commit.
AsyncResult<std::int64_t> post_commit(SessionPtr session, common::Uuid conversation_id, Bytes commit,
                                      std::uint64_t commit_epoch);

// The commit step that adds the devices of these key packages.
CommitStep add_members_step(std::vector<mls::KeyPackage> key_packages);

// Commits `step` in the conversation's group. A commit the node refuses as made in an old epoch
// is undone (the storage snapshot taken before it is put back and saved), the conversation is
// fetched, and the step runs again; the fetched messages are stashed for the normal delivery.
// After a third refusal: "core-commit-with-retry-1" with the refusal as its cause. Any other
// refusal of the node (a 4xx, also a 401 whose re-login fails) is undone the same way and
// returned; a post that got no answer or a server failure keeps the merged commit, saved, since
// the node may hold it. The caller holds `mls_lock` for the whole call.
AsyncResult<CommitOutcome> commit_with_retry(SessionPtr session, common::Uuid conversation_id, CommitStep step);

// Publishes the group's GroupInfo with its tree and remembers its epoch under
// "group_info_epoch:{conversation id}". Never fails: problems are logged. The GroupInfo is
// exported before this returns, so `group` need not outlive the call. The caller holds
// `mls_lock`.
asio::awaitable<void> upload_group_info(SessionPtr session, const mls::GroupState& group,
                                        common::Uuid conversation_id);

// The key-value key of the conversation's last uploaded GroupInfo epoch.
std::string group_info_epoch_key(const common::Uuid& conversation_id);

}  // namespace ravik::session
