#pragma once
// Member changes of a conversation's group: one commit made on a freshly loaded group and posted
// into the conversation, rolled back and made again after a catch-up when another member's
// commit won the epoch; and the group's GroupInfo, published after every change so that the
// account's other devices can join the group on their own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "base/result.h"
#include "common/uuid.h"
#include "core/session/groups.h"
#include "core/session/session.h"
#include "crypto/mls_groups.h"

namespace ravik::session {

// What a commit step hands back: the commit to post and, for additions, the Welcome and the
// ratchet tree of the new epoch and the devices it goes to (all empty for a removal).
struct CommitStepOutput {
  Bytes commit;
  Bytes welcome;
  Bytes ratchet_tree;
  std::vector<WelcomeRecipient> recipients;
  // For additions: the signature keys of the new leaves, in the order of `recipients`, and the
  // server whose channel this is (none for a conversation); what a restart needs to finish the add.
  std::vector<Bytes> signature_keys;
  std::optional<common::Uuid> server_id;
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
// The same, with the post's own failure noted in `failure` (none after a success): after a 401
// whose re-login failed, the result is the re-login's failure, while the node's answer to the
// post tells whether it may hold the commit.
AsyncResult<std::int64_t> post_commit_noting_failure(SessionPtr session, common::Uuid conversation_id, Bytes commit,
                                                     std::uint64_t commit_epoch,
                                                     std::shared_ptr<std::optional<Error>> failure);

// The commit step that adds the devices of these key packages; `recipients` are the devices
// the Welcome goes to (in the order of the key packages), named so that a commit found stored
// after its call ended still gets its Welcome sent and its member registered, with the channel
// of `server_id` when it is one.
CommitStep add_members_step(std::vector<mls::KeyPackage> key_packages, std::vector<WelcomeRecipient> recipients = {},
                            std::optional<common::Uuid> server_id = std::nullopt);

// The commit step that removes every leaf whose credential names the user on this node, all in
// one commit. A group that holds none of them is refused, before anything is made, with the
// catalogue text `missing_id` formatted with the user name.
CommitStep remove_user_step(std::string username, std::string node_host, std::string missing_id);

// Commits `step` in the conversation's group. Every attempt keeps its commit as a commit in
// doubt (commits_in_doubt.h) before it is posted, so that a stop at any point after the post
// leaves what a later fetch needs to take it; a failed write of that record ends the call
// with the error before anything is posted. An accepted commit is saved with the new epoch,
// its record gone, in one write. Any other refusal of the node than a stale epoch (a 4xx, also
// a 401 whose re-login fails) is undone (the storage snapshot taken before the commit is put
// back and saved, the record dropped) and returned. After a stale epoch, no answer or a server
// failure the node may hold the commit or not: its record stays, the group is undone and
// saved, and the conversation fetched, its messages stashed for the normal delivery. When the
// fetch finds the commit stored, its kept state is the group's and its outcome is returned;
// otherwise the step runs again on the group as fetched. A commit is posted at most three
// times: a third stale epoch gives "core-commit-with-retry-1" with the refusal as its cause
// (without a fetch), a third post without an answer, or a failed fetch after one, that post's
// failure. A commit left in doubt is settled by later fetches. The caller holds `mls_lock` for
// the whole call.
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
