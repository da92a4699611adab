#pragma once
// Own commits whose post got no clear answer (no reply, a time-out, a server failure): the node
// may hold them or not. Guessing either way forks the group, so each is kept aside, with the
// state its merge made and its Welcome, in the key-value table under
// "commits_in_doubt:{conversation id}", until a fetch of the conversation shows what the node
// did. A device cannot process its own commit like another member's: when the fetch meets it,
// the kept state takes the group's place; when another commit takes its epoch, it is dropped.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "common/uuid.h"
#include "core/session/groups.h"
#include "core/session/session.h"
#include "core/wire/message_records.h"
#include "crypto/mls_groups.h"

namespace ravik::session {

struct CommitInDoubt {
  std::uint64_t epoch = 0;  // the epoch the commit was made in
  Bytes commit;
  std::vector<std::pair<Bytes, Bytes>> merged;  // the MLS storage entries its merge wrote
  Bytes welcome;  // empty for a removal
  Bytes ratchet_tree;
  std::vector<WelcomeRecipient> recipients;
  std::vector<Bytes> signature_keys;  // of the leaves it adds, in the order of `recipients`
  std::optional<common::Uuid> server_id;  // set when the conversation is a channel of this server
  bool adopted = false;  // not stored: a fetch found it on the node
  friend bool operator==(const CommitInDoubt&, const CommitInDoubt&) = default;
};

// A Welcome's recipient as kept in the records of unfinished work.
nlohmann::json welcome_recipient_json(const WelcomeRecipient& recipient);
Result<WelcomeRecipient> read_welcome_recipient(const nlohmann::json& value);

// The key-value key of the conversation's commits in doubt.
std::string commits_in_doubt_key(const common::Uuid& conversation_id);

// Encoding of the stored list; a value that does not decode is an error.
Bytes encode_commits_in_doubt(const std::vector<CommitInDoubt>& commits);
Result<std::vector<CommitInDoubt>> decode_commits_in_doubt(ByteView value);

// The MLS storage entries that differ between the snapshot and the storage as it is now.
std::vector<std::pair<Bytes, Bytes>> entries_changed_since(const mls::StorageSnapshot& before,
                                                           const mls::MlsStorage& now);

// The conversation's stored commits in doubt. One that cannot be read is logged and left out:
// it must not stall the conversation.
asio::awaitable<std::vector<CommitInDoubt>> load_commits_in_doubt(SessionPtr session, common::Uuid conversation_id);
// Replaces the stored list (an empty one clears the key).
AsyncResult<void> store_commits_in_doubt(SessionPtr session, common::Uuid conversation_id,
                                         std::vector<CommitInDoubt> commits);
// Saves the MLS storage together with one key-value row (an empty value clears it), in one
// transaction: a group's state and the record of how it got there cannot part.
AsyncResult<void> save_mls_storage_with(SessionPtr session, std::string key, Bytes value);
// The same with the conversation's commits in doubt as that row.
AsyncResult<void> save_group_with_commits_in_doubt(SessionPtr session, common::Uuid conversation_id,
                                                   std::vector<CommitInDoubt> commits);

// For a fetch, before `message` is processed: when it is one of `commits`, made in the group's
// current epoch, its kept state replaces the group (in the storage and in `group`) and it is
// marked adopted; true then, and the message needs no processing. The caller holds `mls_lock`.
bool adopt_commit_in_doubt(Session& session, std::vector<CommitInDoubt>& commits, const wire::NodeMessage& message,
                           mls::GroupState& group);

// For a fetch, once its batch is saved: an adopted commit is settled (the group's GroupInfo is
// published and, unless the commit_with_retry that made it waits for the answer, its add
// finished as the normal path does: kept as an unfinished add, its Welcome sent and the
// member registered with the node), one whose epoch the group has passed without it is
// dropped, and the rest are kept. Failures are logged; an add that did not finish stays for a
// retry. The caller holds `mls_lock`.
asio::awaitable<void> settle_commits_in_doubt(SessionPtr session, common::Uuid conversation_id,
                                              std::vector<CommitInDoubt> commits);

}  // namespace ravik::session
