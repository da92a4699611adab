#pragma once
// Adds whose commit the node accepted but whose Welcomes or member registration did not all go
// out. The user's devices are leaves of the group by then: claiming again would find them there
// and fail, so what the finish needs (the Welcome, its tree, the devices still owed it) is kept
// in the key-value table under "unfinished_adds:{conversation id}" until the add is finished or
// undone, across restarts.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "common/uuid.h"
#include "core/session/commit.h"
#include "core/session/groups.h"
#include "core/session/session.h"
#include "crypto/mls_groups.h"

namespace ravik::session {

// A device the Welcome has not reached yet, with the signature key of its leaf.
struct OwedWelcome {
  WelcomeRecipient recipient;
  Bytes signature_key;
  friend bool operator==(const OwedWelcome&, const OwedWelcome&) = default;
};

struct UnfinishedAdd {
  std::string username;
  // Set for a server channel: the member is registered with the channel, not the conversation.
  std::optional<common::Uuid> server_id;
  std::vector<OwedWelcome> owed;
  Bytes welcome;
  Bytes ratchet_tree;
  std::vector<Bytes> signature_keys;  // of every leaf the add made
  friend bool operator==(const UnfinishedAdd&, const UnfinishedAdd&) = default;
};

std::string unfinished_adds_key(const common::Uuid& conversation_id);
Bytes encode_unfinished_adds(const std::vector<UnfinishedAdd>& adds);
Result<std::vector<UnfinishedAdd>> decode_unfinished_adds(ByteView value);

// The conversation's unfinished adds; a stored value that cannot be read is an error.
AsyncResult<std::vector<UnfinishedAdd>> load_unfinished_adds(SessionPtr session, common::Uuid conversation_id);
// The one for the user, if any.
AsyncResult<std::optional<UnfinishedAdd>> find_unfinished_add(SessionPtr session, common::Uuid conversation_id,
                                                              std::string username);
// The one for the user that a retry can finish: with a leaf still in the group. One whose
// leaves all went (another member's commit took them out) is forgotten, and none is returned.
// The caller holds `mls_lock`.
AsyncResult<std::optional<UnfinishedAdd>> find_resumable_add(SessionPtr session, common::Uuid conversation_id,
                                                             std::string username);
// Puts the user's entry in place (or drops it when `add` is none).
AsyncResult<void> put_unfinished_add(SessionPtr session, common::Uuid conversation_id, std::string username,
                                     std::optional<UnfinishedAdd> add);

// The signature keys of the key packages, in order.
std::vector<Bytes> signature_keys_of(const std::vector<mls::KeyPackage>& key_packages);

// The add of `recipients` (with the signature keys of their key packages, in the same order)
// whose commit gave `outcome`, every device still owed its Welcome.
UnfinishedAdd accepted_add(std::string username, std::optional<common::Uuid> server_id,
                           std::vector<WelcomeRecipient> recipients, std::vector<Bytes> signature_keys,
                           CommitOutcome outcome);

// The node's side of an add: the member registered with the conversation, or with the server's
// channel when `server_id` is set.
std::function<AsyncResult<void>()> member_registration(SessionPtr session, common::Uuid conversation_id,
                                                       std::string username, std::optional<common::Uuid> server_id);

// An add whose commit was accepted: kept first, then the Welcome posted to each owed device
// (the entry shrinks with each one), then `registration` sent; the entry goes once all of that
// went through. The first failure is returned with the entry kept for a retry. Devices whose
// leaves another commit took out meanwhile get no Welcome. The caller holds `mls_lock`.
AsyncResult<void> finish_add(SessionPtr session, common::Uuid conversation_id, UnfinishedAdd add,
                             std::function<AsyncResult<void>()> registration);

// A removal whose commit may have gone out while the node still lists the member: kept under
// "unfinished_removals:{conversation id}" from before the commit until the node dropped the
// member, so that a retry (or the next refresh) sends what is missing instead of failing on a
// group that no longer holds the member.
struct UnfinishedRemoval {
  common::Uuid user_id;
  std::string username;
  std::optional<common::Uuid> server_id;  // set for a server channel
  friend bool operator==(const UnfinishedRemoval&, const UnfinishedRemoval&) = default;
};

std::string unfinished_removals_key(const common::Uuid& conversation_id);
AsyncResult<std::vector<UnfinishedRemoval>> load_unfinished_removals(SessionPtr session, common::Uuid conversation_id);
// Puts the user's entry in place (or drops it when `removal` is none).
AsyncResult<void> put_unfinished_removal(SessionPtr session, common::Uuid conversation_id, common::Uuid user_id,
                                         std::optional<UnfinishedRemoval> removal);

// Removes a member the node lists: noted first, then all its leaves in one commit (none left
// is an error with `missing_id`, unless the note shows that an earlier try made that commit),
// then the node's entry, then the note goes. The caller holds `mls_lock`.
AsyncResult<void> remove_listed_member(SessionPtr session, common::Uuid conversation_id, UnfinishedRemoval removal,
                                       std::string missing_id);

// The node's side of a removal: the member's entry in the conversation, or in the server's
// channel.
AsyncResult<void> drop_member_entry(SessionPtr session, common::Uuid conversation_id, UnfinishedRemoval removal);

}  // namespace ravik::session
