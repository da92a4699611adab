#pragma once
// The device's place in the account's conversations: publishing and claiming key packages,
// delivering and accepting Welcomes, joining by external commit the groups whose Welcome this
// device missed, and starting direct and group conversations.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "common/uuid.h"
#include "core/session/session.h"
#include "core/wire/message_records.h"
#include "crypto/mls/messages.h"
#include "crypto/mls_groups.h"

namespace ravik::session {

// A conversation this device has just joined, with its group's epoch after the join.
struct AcceptedWelcome {
  common::Uuid conversation_id;
  std::uint64_t epoch = 0;
  friend bool operator==(const AcceptedWelcome&, const AcceptedWelcome&) = default;
};

// One device to which the Welcome of a commit is posted.
struct WelcomeRecipient {
  std::string username;
  common::Uuid device_id;
  friend bool operator==(const WelcomeRecipient&, const WelcomeRecipient&) = default;
};

struct ClaimedKeyPackage {
  std::string username;  // exactly as asked for
  common::Uuid device_id;
  mls::KeyPackage key_package;  // decoded and validated
};

// Two lists of one length and order: who gets the Welcome, and the key package of each.
struct ClaimedDevices {
  std::vector<WelcomeRecipient> recipients;
  std::vector<mls::KeyPackage> key_packages;
};

// The signature keys of devices already taken; a claim skips their key packages and adds the
// keys it accepts, so one list passed through several claims takes each device once.
using KnownSignatureKeys = std::shared_ptr<std::vector<Bytes>>;

// The MLS group id of a conversation: the 16 bytes of its id, viewed in place.
inline ByteView group_id_of(const common::Uuid& conversation_id) {
  return ByteView(conversation_id.bytes.data(), conversation_id.bytes.size());
}
ByteView group_id_of(const common::Uuid&& conversation_id) = delete;  // the view would dangle

// Whether the group is the conversation's own: a Welcome or GroupInfo handed out under one
// conversation may carry any group, also one of another conversation this device holds.
bool is_group_of(const mls::GroupState& group, const common::Uuid& conversation_id);

// The user names of the members other than `own`, in the given order, joined by ", "; empty when
// nobody else is there.
std::string other_member_names(const std::vector<std::pair<common::Uuid, std::string>>& members,
                               const std::string& own);

// The Welcomes waiting on the node for this device.
AsyncResult<std::vector<wire::PendingWelcome>> list_pending_welcomes(SessionPtr session);

// ---- Key packages and Welcomes ----
// Publishes one new key package of this device and saves the storage that holds its secrets.
AsyncResult<void> upload_key_packages(SessionPtr session);
// The user's devices' key packages in the node's order. For the own account a refusal gives an
// empty list and a bad record is skipped; for anyone else either is an error, and so is an
// empty result ("core-claim-device-key-packages-1"). A key package whose device the user's
// identity key does not vouch for is never taken.
AsyncResult<std::vector<ClaimedKeyPackage>> claim_device_key_packages(SessionPtr session, std::string username,
                                                                      KnownSignatureKeys known_signature_keys);
// The named users' devices, then this account's other devices; never this device.
AsyncResult<ClaimedDevices> claim_key_packages_for_new_group(SessionPtr session, std::vector<std::string> usernames);
// The user's devices that are not yet members of the conversation's group. The caller holds
// `mls_lock`.
AsyncResult<ClaimedDevices> claim_key_packages_for_group(SessionPtr session, common::Uuid conversation_id,
                                                         std::string username);
// Posts the Welcome and tree to each recipient in order; stops at the first failure.
AsyncResult<void> send_welcome(SessionPtr session, common::Uuid conversation_id,
                               std::vector<WelcomeRecipient> recipients, Bytes welcome, Bytes ratchet_tree);

// ---- Joining ----
// Joins the groups of the Welcomes waiting for this device, stores and acknowledges them, then
// runs sync_device_memberships unless it ran less than 30 s ago. Takes `mls_lock`.
AsyncResult<std::vector<AcceptedWelcome>> accept_pending_welcomes(SessionPtr session);
// Puts the device in order against the node's list of the account's conversations: local
// conversations the node no longer lists are deleted, out-of-date GroupInfo is published again,
// and missing groups are joined by external commit. The caller holds `mls_lock`.
AsyncResult<std::vector<AcceptedWelcome>> sync_device_memberships(SessionPtr session);

// ---- Starting conversations ----
// Reuses a one-to-one conversation with the user that this device holds, else starts one.
AsyncResult<common::Uuid> start_direct_conversation(SessionPtr session, std::string user, bool voice_encrypted);
// A new conversation with the users and this account's other devices. The group, the local row
// and what the rest needs are kept before anything leaves the device; then the node registers
// the conversation, the Welcomes go out and the GroupInfo is published. A stop or a lost answer
// on the way leaves it to finish_unfinished_creations. Takes `mls_lock`.
AsyncResult<common::Uuid> start_group_conversation(SessionPtr session, std::vector<std::string> usernames,
                                                   bool voice_encrypted);
// Carries on every creation that stopped half-way (kept under "unfinished_creations"): the
// node's registration (a "conversation_exists" means an earlier try was taken), the Welcomes
// still owed, the GroupInfo. One the node refuses is undone: its local row goes. Failures are
// logged; the ids of the creations that the node may not hold yet are returned, so that their
// rows stay. The caller holds `mls_lock`.
asio::awaitable<std::vector<common::Uuid>> finish_unfinished_creations(SessionPtr session);

}  // namespace ravik::session
