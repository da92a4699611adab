#pragma once
// Whether a leaf of a group belongs to a device that the user its credential names vouched for
// with their identity key, as the node lists that user's devices. Fetched commits check their
// new leaves; a group taken on join checks every leaf of its tree, since the tree came from
// whoever made the Welcome or the GroupInfo.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "common/uuid.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "crypto/mls_groups.h"

namespace ravik::session {

enum class LeafCheck {
  kPasses,
  kRejected,
  // Not checked: the node did not vouch in time and the leaf was let in, marked unverified.
  kUnlisted,
};

// An error when the node could not be asked or has no device list for the user (404): neither
// vouches. An unanswered check does not let a leaf in at once: the node itself could withhold
// the answer to slip a device of its own into the group.
AsyncResult<LeafCheck> check_device_leaf(SessionPtr session, mls::NewLeaf leaf);

// True once the conversation's device checks have gone unanswered for longer than the setting
// allows; the first unanswered check starts the wait.
bool device_check_wait_over(Session& session, const common::Uuid& conversation_id);

// Checks every other leaf of a group just joined. The leaf that signed the Welcome's or
// GroupInfo's group info made the group and knows its secrets: when it is rejected the join is
// refused (an error). Any other leaf that fails is returned: the join goes on with a warning,
// and its messages are put down to no one. Checks that go unanswered hold the join (an error)
// until the patience is over; after that the leaf counts as failed.
AsyncResult<std::vector<mls::NewLeaf>> check_joined_leaves(SessionPtr session, common::Uuid conversation_id,
                                                           mls::GroupState group, std::uint32_t signer);

// The signature keys of a conversation's leaves that failed the check on join, kept in the
// store so that a restart still puts their messages down to no one.
std::string untrusted_leaves_key(const common::Uuid& conversation_id);
Bytes encode_untrusted_leaves(const std::vector<mls::NewLeaf>& leaves);
std::set<Bytes> decode_untrusted_leaves(ByteView stored);
AsyncResult<std::set<Bytes>> load_untrusted_leaves(SessionPtr session, common::Uuid conversation_id);

// Records the failed leaves of a join, before the join is made true anywhere else (the
// Welcome's acknowledgement, the external commit's post).
AsyncResult<void> keep_untrusted_leaves(SessionPtr session, common::Uuid conversation_id,
                                        std::vector<mls::NewLeaf> leaves);
// Once the join is done: a warning for each failed leaf, naming the user it claims.
void notice_untrusted_leaves(Session& session, const common::Uuid& conversation_id,
                             const std::vector<mls::NewLeaf>& leaves);

}  // namespace ravik::session
