#pragma once
// The conversation groups of the device over the MLS core, with the product's group settings:
// private messages only (an external commit excepted), three past epochs, a sender window of 5
// and forward distance of 1000, no padding, no resumption PSKs, and the tree sent beside the
// Welcome. Every failing step becomes its own catalogue message; the caller saves the storage.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/mls/group.h"
#include "crypto/mls_storage.h"

namespace ravik::mls {

// One group as loaded for one operation; it is written back to the storage by every operation
// that changes it.
using GroupState = Group;

// The settings of every group this device creates or joins.
GroupConfig product_group_config();

// The label of the media key exported for calls (25 bytes).
inline constexpr std::string_view kMediaKeyLabel = "ravik sframe media key v1";

struct CreatedGroup {
  GroupState group;
  Bytes welcome;  // empty when nobody else was added
  Bytes ratchet_tree;
};

struct AddedMembers {
  Bytes commit;
  Bytes welcome;
  Bytes ratchet_tree;
};

struct ExternalJoinResult {
  GroupState group;
  Bytes commit;
  std::uint32_t signer = 0;  // the leaf that signed the GroupInfo joined from
};

// A leaf that an incoming commit adds or replaces, to be checked before the commit is merged.
struct NewLeaf {
  std::string identity;  // the basic credential's identity, invalid UTF-8 replaced
  Bytes signature_key;
};

namespace incoming {
struct Application {
  Bytes data;
  // The sender as MLS authenticated it: its leaf and its credential's identity (user@node,
  // invalid UTF-8 replaced), empty when the leaf has no basic credential.
  std::uint32_t sender_leaf = 0;
  std::string sender_identity;
};
struct Commit {
  std::shared_ptr<StagedCommit> staged;
  std::vector<NewLeaf> new_leaves;  // Add proposals in order, then the committer's path leaf
};
// A message of a later epoch of this group than the one it is in: it may decrypt once the
// commits before it are merged.
struct Ahead {
  std::uint64_t epoch = 0;
};
// A proposal: dropped, nothing is kept for a later commit.
struct Other {};
}  // namespace incoming
using IncomingMessage = std::variant<incoming::Application, incoming::Commit, incoming::Other, incoming::Ahead>;

// The options of every commit this device makes.
CommitOptions own_commit_options();

Result<GroupState> load_group(MlsProvider& provider, ByteView group_id);
Result<GroupState> create_empty_group(const MlsContext& context, ByteView group_id);
Result<CreatedGroup> create_group_with_members(const MlsContext& context, ByteView group_id,
                                               const std::vector<KeyPackage>& key_packages);
// The commit is merged at once, before anyone has accepted it: snapshot the storage first.
Result<AddedMembers> add_members_to_group(const MlsContext& context, GroupState& group,
                                          const std::vector<KeyPackage>& key_packages);
Result<Bytes> remove_members_from_group(const MlsContext& context, GroupState& group,
                                        const std::vector<std::uint32_t>& leaf_indices);

Result<Welcome> decode_welcome(ByteView bytes);
Result<GroupState> join_group_from_welcome(const MlsContext& context, const Welcome& welcome,
                                           ByteView ratchet_tree);
Result<std::uint64_t> group_info_epoch(ByteView group_info);
Result<ExternalJoinResult> external_join(const MlsContext& context, ByteView group_info);

Result<Bytes> encrypt_message(const MlsContext& context, GroupState& group, ByteView plaintext);
// A commit is only staged here; the group moves to its next epoch in merge_commit.
Result<IncomingMessage> process_incoming(MlsProvider& provider, GroupState& group, ByteView message);
Result<void> merge_commit(MlsProvider& provider, GroupState& group, std::shared_ptr<StagedCommit> staged);

// 16 bytes from the current epoch's exporter secret.
Result<SecretBytes> export_sframe_key(const MlsContext& context, const GroupState& group,
                                      ByteView exporter_context);

std::vector<Bytes> member_signature_keys(const GroupState& group);
// Every occupied leaf but this device's own, as a commit's new leaves are given.
struct MemberLeaf {
  std::uint32_t index = 0;
  NewLeaf leaf;
};
std::vector<MemberLeaf> other_member_leaves(const GroupState& group);
std::optional<Bytes> leaf_signature_key(const GroupState& group, std::uint32_t leaf_index);
std::vector<std::uint32_t> member_leaf_indices(const GroupState& group, std::string_view user,
                                               std::string_view node);
std::optional<std::uint32_t> member_leaf_index(const GroupState& group, ByteView signature_key);
std::optional<std::string> local_username(std::string_view identity, std::string_view node);

// Lifetime of this device's own leaves: an hour back, 84 days ahead.
Lifetime leaf_lifetime_from_now();
LeafOptions own_leaf_options(const MlsContext& context);

}  // namespace ravik::mls
