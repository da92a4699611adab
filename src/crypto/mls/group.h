#pragma once
// A member's view of one group: creating it, proposing and committing changes, joining from a
// Welcome or by an external commit, protecting and reading messages, and keeping the whole state
// in a key-value map so that a group survives a restart. Every message is checked before it can
// change anything: a commit is processed into a StagedCommit that the caller merges or drops.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/mls/cipher_suite.h"
#include "crypto/mls/key_schedule.h"
#include "crypto/mls/messages.h"
#include "crypto/mls/ratchet_tree.h"
#include "crypto/mls/secret_tree.h"
#include "crypto/mls/treekem.h"

namespace ravik::mls {

struct GroupConfig {
  RatchetLimits ratchet;                    // out-of-order window and forward distance of every sender
  std::size_t padding = 0;                  // zero bytes added to every private message
  std::uint32_t past_epochs = 2;            // earlier epochs whose application messages still decrypt
  std::uint32_t resumption_psk_epochs = 8;  // earlier epochs whose resumption PSK is kept
  friend bool operator==(const GroupConfig&, const GroupConfig&) = default;
};

// What a leaf of ours carries besides its keys.
struct LeafOptions {
  Credential credential;
  Capabilities capabilities;  // empty lists are filled with this library's own
  Lifetime lifetime{0, ~std::uint64_t{0}};
  std::vector<Extension> extensions;
};

// A key package with the private keys its owner keeps until it joins with it.
struct KeyPackagePrivate {
  KeyPackage key_package;
  SecretBytes init_priv;
  SecretBytes encryption_priv;
  SecretBytes signature_priv;
};

Result<KeyPackagePrivate> make_key_package(const LeafOptions& leaf, ByteView signature_priv,
                                           std::vector<Extension> extensions = {});

// Orders byte strings as text orders its characters. (std::less on vectors trips a false
// -Wstringop-overread in g++ 12 at -O2.)
struct BytesLess {
  bool operator()(const Bytes& a, const Bytes& b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return a[i] < b[i];
    }
    return a.size() < b.size();
  }
};

// The key-value map a client keeps its groups, key packages and signature keys in; the caller
// persists it whole.
using Storage = std::map<Bytes, Bytes, BytesLess>;
// The map's values hold private keys and epoch secrets: each is wiped before it is replaced,
// erased or freed with the map.
void put_record(Storage& storage, Bytes key, Bytes value);
void erase_record(Storage& storage, ByteView key);
void wipe_storage(Storage& storage) noexcept;

void store_key_package(Storage& storage, const KeyPackagePrivate& kp);
Result<KeyPackagePrivate> load_key_package(const Storage& storage, ByteView key_package_ref);
void forget_key_package(Storage& storage, ByteView key_package_ref);
void store_signature_key(Storage& storage, ByteView public_key, ByteView private_key);
Result<SecretBytes> load_signature_key(const Storage& storage, ByteView public_key);

// The external PSKs a client holds, by psk_id.
using ExternalPsks = std::map<Bytes, SecretBytes, BytesLess>;

// A resumption PSK of another group, for a joiner who was a member there.
struct ResumptionPsk {
  Bytes group_id;
  std::uint64_t epoch = 0;
  SecretBytes psk;
};

struct JoinOptions {
  GroupConfig config;
  // The tree, when the Welcome or GroupInfo does not carry it in a ratchet_tree extension.
  std::optional<RatchetTree> tree;
  ExternalPsks external_psks;
  std::vector<ResumptionPsk> resumption_psks;
  // Seconds since 1970, for the lifetime checks of the tree's key-package leaves.
  std::optional<std::uint64_t> now;
};

// A Welcome opened with our key package: its group secrets and GroupInfo, before the GroupInfo's
// signature or tree has been checked.
struct OpenedWelcome {
  GroupSecrets secrets;
  GroupInfo group_info;
  SecretBytes psk_secret;
};
Result<OpenedWelcome> open_welcome(const Welcome& welcome, const KeyPackagePrivate& key_package,
                                   const JoinOptions& options);

// The whole of one epoch as a member holds it.
struct EpochState {
  GroupContext context;
  PublicTree tree;
  TreeKemPrivate keys;  // keys.leaf_index is our own leaf
  EpochSecrets secrets;
  std::optional<SecretTree> secret_tree;
  Bytes interim_transcript_hash;
  Bytes confirmation_tag;
};

// A processed commit, not yet merged.
struct StagedCommit {
  std::uint64_t epoch = 0;  // the new epoch
  Sender sender;
  std::vector<Proposal> proposals;     // resolved, in commit order
  std::vector<std::uint32_t> added;    // leaves added
  std::vector<std::uint32_t> removed;  // leaves removed
  std::vector<std::uint32_t> updated;  // leaves that sent an Update
  bool removes_us = false;             // merging it ends our membership
  bool external = false;               // a new member joined by this commit
  Bytes confirmation_tag;
  std::optional<EpochState> next;  // nothing when removes_us
};

struct ReceivedMessage {
  ContentType type = ContentType::application;
  Sender sender;
  // A member sender's credential in the tree of the epoch the message was made in.
  std::optional<Credential> sender_credential;
  std::uint64_t epoch = 0;
  Bytes authenticated_data;
  Bytes application_data;            // application
  std::optional<Proposal> proposal;  // proposal, now cached under proposal_ref
  Bytes proposal_ref;
  std::shared_ptr<StagedCommit> commit;  // commit: merge() it or drop it
};

struct CommitOptions {
  std::vector<Proposal> by_value;  // proposals of the committer itself
  bool include_cached = true;      // commit every cached proposal by reference
  bool force_path = true;          // send a path even where none is required
  WireFormat wire_format = wire_format::kPublicMessage;
  bool ratchet_tree_in_welcome = true;
  bool external_pub = true;  // the new GroupInfo lets others join externally
  Bytes authenticated_data;
};

struct CommitOutput {
  MlsMessage commit;
  std::optional<MlsMessage> welcome;  // when members are added
  MlsMessage group_info;              // of the new epoch
  Bytes ratchet_tree;                 // the new tree's wire form, for joiners told to fetch it
};

struct ExternalJoinOptions {
  JoinOptions join;
  std::optional<std::uint32_t> remove_leaf;  // our own old leaf, for a resync
  // Without remove_leaf: the leaf that holds our signature key, when the tree has one, is
  // removed, so that a rejoin never leaves two leaves with one key.
  bool replace_own_leaf = false;
  std::vector<PreSharedKeyId> psks;
  Bytes authenticated_data;
};

class Group {
 public:
  static Result<Group> create(ByteView group_id, const LeafOptions& leaf, ByteView signature_priv,
                              std::vector<Extension> extensions = {}, GroupConfig config = {});
  // Joins with this key package, which the Welcome must name. The GroupInfo's signature, the
  // whole tree and the confirmation tag are checked before the group is returned.
  static Result<Group> join(const Welcome& welcome, const KeyPackagePrivate& key_package, JoinOptions options = {});
  // The same, finding the key package in `storage` (and forgetting it there once joined).
  static Result<Group> join(const Welcome& welcome, Storage& storage, JoinOptions options = {});
  struct ExternalJoin;
  // Joins from a GroupInfo with an external_pub extension; the commit goes to the group.
  static Result<ExternalJoin> join_external(const GroupInfo& info, const LeafOptions& leaf, ByteView signature_priv,
                                            ExternalJoinOptions options = {});

  const GroupContext& context() const { return state_.context; }
  const Bytes& group_id() const { return state_.context.group_id; }
  std::uint64_t epoch() const { return state_.context.epoch; }
  const PublicTree& tree() const { return state_.tree; }
  std::uint32_t own_leaf() const { return state_.keys.leaf_index; }
  // The leaf that signed the GroupInfo of the Welcome this group was joined from; none for a
  // group created, joined externally or loaded from storage.
  std::optional<std::uint32_t> welcome_signer() const { return welcome_signer_; }
  bool active() const { return active_; }
  const GroupConfig& config() const { return config_; }
  ByteView epoch_authenticator() const { return state_.secrets.epoch_authenticator; }
  Result<SecretBytes> export_secret(ByteView label, ByteView context, std::size_t length) const;
  // The resumption PSK of this epoch or a kept earlier one.
  Result<SecretBytes> resumption_psk(std::uint64_t epoch) const;

  void add_external_psk(ByteView psk_id, ByteView psk);

  // An application message, always a PrivateMessage. Refused while proposals wait to be
  // committed.
  Result<MlsMessage> send(ByteView application_data, ByteView authenticated_data = {});

  // Proposals: the message for the group; our own proposal is cached like a received one.
  Result<MlsMessage> propose(Proposal proposal, WireFormat wire_format = wire_format::kPublicMessage,
                             ByteView authenticated_data = {});
  // A fresh leaf for ourselves, its private key kept until the Update is committed.
  Result<Proposal> make_update_proposal(const LeafOptions* leaf = nullptr);
  static Proposal make_psk_proposal(PreSharedKeyId id);  // fills in a fresh nonce
  std::size_t cached_proposals() const { return proposals_.size(); }

  // A commit of the cached proposals and `options.by_value`. It takes effect only through
  // merge_pending_commit(), once the group has accepted it.
  Result<CommitOutput> commit(const CommitOptions& options = {});
  bool has_pending_commit() const { return pending_commit_ != nullptr; }
  Result<void> merge_pending_commit();
  void clear_pending_commit() { pending_commit_.reset(); }

  Result<ReceivedMessage> process(const MlsMessage& message);
  Result<void> merge(const StagedCommit& staged);
  // The same, taking the staged epoch instead of copying it (the commit keeps its other fields).
  Result<void> merge(StagedCommit&& staged);

  // A signed GroupInfo of the current epoch.
  Result<GroupInfo> group_info(bool with_ratchet_tree = true, bool with_external_pub = true) const;

  // Storage: the group's records under its id.
  Result<void> save(Storage& storage) const;
  static Result<Group> load(const Storage& storage, ByteView group_id, GroupConfig config = {});
  // Whether the storage holds a group with this id at all (a damaged one still counts).
  static bool stored(const Storage& storage, ByteView group_id);
  static void erase(Storage& storage, ByteView group_id);

 private:
  struct CachedProposal {
    Bytes ref;
    Proposal proposal;
    Sender sender;
  };
  struct PastEpoch {
    std::uint64_t epoch = 0;
    GroupContext context;
    PublicTree tree;  // for the signature keys of that epoch's members
    SecretBytes sender_data_secret;
    std::optional<SecretTree> secret_tree;
  };

  Group() = default;
  friend class GroupCache;

  // Under this epoch's keys, in the wire format the content was signed for.
  Result<MlsMessage> protect(const AuthenticatedContent& content);
  Result<ReceivedMessage> process_past(const PrivateMessage& message);
  Result<void> check_staged(const StagedCommit& staged) const;
  // Moves to the staged epoch, or leaves the group when there is none.
  void adopt(std::optional<EpochState> next);
  Result<std::shared_ptr<StagedCommit>> stage_commit(const AuthenticatedContent& content);
  Result<SecretBytes> find_psk(const PreSharedKeyId& id) const;
  void remember_resumption_psk();
  Result<void> load_records(const Storage& storage, ByteView group_id);

  GroupConfig config_;
  EpochState state_;
  SecretBytes signature_priv_;
  bool active_ = true;
  std::vector<CachedProposal> proposals_;
  std::map<Bytes, SecretBytes, BytesLess> update_keys_;  // encryption key -> private key of our Updates
  std::shared_ptr<StagedCommit> pending_commit_;
  std::deque<PastEpoch> past_;
  std::map<std::uint64_t, SecretBytes> resumption_psks_;
  ExternalPsks external_psks_;
  std::optional<std::uint32_t> welcome_signer_;
};

// The groups of one storage as last saved or loaded there, so that a load of records that have
// not changed since decodes nothing: a large group's trees and key checks would otherwise cost
// its size on every message. Every load compares the stored records with the ones kept here
// first, so a map changed by any other means (a restore, say) is loaded afresh.
class GroupCache {
 public:
  Result<Group> load(const Storage& storage, ByteView group_id, const GroupConfig& config);
  // After `group.save(storage)`.
  void saved(const Storage& storage, const Group& group);

 private:
  struct Entry {
    std::vector<Bytes> records;  // the values the group was read from, wiped when replaced
    GroupConfig config;
    Group group;
    ~Entry();
  };
  void keep(const Storage& storage, const Group& group, const GroupConfig& config);

  std::mutex mutex_;
  std::map<Bytes, std::unique_ptr<Entry>, BytesLess> entries_;
};

struct Group::ExternalJoin {
  Group group;  // already in the epoch the commit starts; drop it if the group refuses the commit
  MlsMessage commit;
};

}  // namespace ravik::mls
