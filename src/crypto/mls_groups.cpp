/*
 * Carries out the device's group operations on the MLS core and hands back encoded messages for
 * the caller to send. A group comes into being by creation, from a Welcome or through an external
 * commit, and is brought back later from the provider's storage map. The device's own commits are
 * built, merged and saved within one call. Another member's commit takes two: process_incoming
 * stages it and lists the leaves it brings in, and merge_commit moves the group on once the caller
 * has looked at them. The lookups at the end read the tree of the current epoch, so a leaf index
 * taken from them holds only until the next merge.
 */
#include "crypto/mls_groups.h"

#include <chrono>

#include "common/address.h"
#include "common/text.h"
#include "crypto/mls/ratchet_tree.h"
#include "crypto/mls/tls_codec.h"
#include "crypto/mls_errors.h"

namespace ravik::mls {
namespace {

// Seconds by which a lifetime starts before now, so that a peer whose clock runs up to an hour
// behind still finds the leaf already valid.
constexpr std::uint64_t kLeafBefore = 3600;
constexpr std::uint64_t kLeafAfter = 7'257'600;  // 84 days

// Wall-clock time, not a monotonic clock, because leaf lifetimes are compared with the clocks of
// other devices.
std::uint64_t now_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// Both steps run inside one storage write on the same map, and a failed save returns before
// provider.groups is told of it. Only the in-memory map changes here: the durable write is
// save_mls_storage, which the caller has to run before relying on the new state after a restart.
Result<void> save_group(MlsProvider& provider, const GroupState& group) {
  return provider.storage.write([&](Storage& map) -> Result<void> {
    TRY(group.save(map));
    provider.groups.saved(map, group);
    return {};
  });
}

}  // namespace

// Ours are always private messages, so that members never see a handshake in the clear. A path
// goes only where one is required (removes, updates, empty commits): an add alone renews no key,
// and a path's encryption to every other member would make each add cost the group's size.
CommitOptions own_commit_options() {
  // The callers add their proposals to by_value, so a commit carries just what the operation asked
  // for and no proposal cached earlier.
  CommitOptions options;
  options.include_cached = false;
  options.force_path = false;
  options.wire_format = wire_format::kPrivateMessage;
  // The tree travels beside the Welcome instead, which is why the functions that add members
  // return it encoded and join_group_from_welcome takes it as an argument of its own.
  options.ratchet_tree_in_welcome = false;
  options.external_pub = true;
  return options;
}

namespace {

// The Welcome of a commit that added members.
Result<Bytes> encoded_welcome(const CommitOutput& out) {
  if (!out.welcome) return fail(mls_error("crypto-mls-encode-welcome-1", Error("mls: the commit made no Welcome")));
  auto welcome = encode(*out.welcome);
  if (!welcome) return fail(mls_error("crypto-mls-encode-welcome-1", welcome.error()));
  return std::move(*welcome);
}

// Copies the bytes unchanged; callers pass the result through to_valid_utf8 before it is used as
// text.
std::string as_text(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

Result<MlsMessage> parse_message(ByteView bytes) { return decode<MlsMessage>(bytes); }

// Must run while `group` is still in the epoch before the commit: the committer's leaf is found by
// comparing the old tree with the staged one, and after the merge the two would be the same.
Result<std::vector<NewLeaf>> new_leaves_of(const GroupState& group, const StagedCommit& staged) {
  std::vector<NewLeaf> out;
  auto add = [&](const LeafNode& leaf) {
    if (leaf.credential.credential_type != credential_type::kBasic) return;
    out.push_back({common::to_valid_utf8(as_text(leaf.credential.identity)), leaf.signature_key});
  };
  for (const auto& p : staged.proposals) {
    if (const auto* a = std::get_if<Add>(&p.value)) add(a->key_package.leaf_node);
  }
  // A path replaces the committer's leaf; without one the leaf stays as it was.
  if (staged.next) {
    const LeafNode* after = staged.next->tree.leaf(staged.sender.index);
    const LeafNode* before = group.tree().leaf(staged.sender.index);
    // The leaf counts as new when the sender had none before the commit, or when it differs from
    // the one it had. An unchanged leaf is left out, so a commit without a path adds nothing here.
    if (after && (!before || !(*after == *before))) add(*after);
  }
  return out;
}

// The epoch of a message of this group that is later than the group's own.
std::optional<std::uint64_t> later_epoch_of(const GroupState& group, const MlsMessage& message) {
  // An inactive group reports nothing as later, so its messages go on to group.process and get
  // their error there.
  if (!group.active()) return std::nullopt;
  const Bytes* group_id = nullptr;
  std::uint64_t epoch = 0;
  // Both message kinds carry group id and epoch outside the encrypted part, so they can be read
  // without any key. Until the message is processed, the epoch is only what the message says of
  // itself.
  if (const auto* priv = std::get_if<PrivateMessage>(&message.message)) {
    group_id = &priv->group_id;
    epoch = priv->epoch;
  } else if (const auto* pub = std::get_if<PublicMessage>(&message.message)) {
    group_id = &pub->content.group_id;
    epoch = pub->content.epoch;
  }
  // With the group at epoch 7, a message of epoch 9 yields 9, while epochs 7 and 5 yield nothing
  // and are left to group.process, as is a message of another group.
  if (group_id == nullptr || *group_id != group.group_id() || epoch <= group.epoch()) return std::nullopt;
  return epoch;
}

}  // namespace

// Passed at each creation, join and load in this file, so that a group runs with the same settings
// whichever way it was obtained.
GroupConfig product_group_config() {
  GroupConfig config;
  config.ratchet.out_of_order_window = 5;
  config.ratchet.max_forward_distance = 1000;
  config.padding = 0;
  config.past_epochs = 3;
  config.resumption_psk_epochs = 0;
  return config;
}

// The subtraction is unsigned and would wrap to a huge start time on a clock set near 1970, hence
// the floor at 0. At now = 10,000 the lifetime is 6,400 to 7,267,600; at now = 1,000 it starts at
// 0.
Lifetime leaf_lifetime_from_now() {
  const std::uint64_t now = now_seconds();
  return Lifetime{now > kLeafBefore ? now - kLeafBefore : 0, now + kLeafAfter};
}

// The lifetime is computed at the call, so options should be made for each new leaf and not kept.
// The signing key is not part of them: the callers pass it to the core separately.
LeafOptions own_leaf_options(const MlsContext& context) {
  LeafOptions leaf;
  leaf.credential = context.credential;
  leaf.lifetime = leaf_lifetime_from_now();
  return leaf;
}

// Looks for the group before loading it, so that an unknown group gets a message naming its id in
// hex while a stored group that fails to load gets the core's error. Later changes to the returned
// group reach the storage only through save_group.
Result<GroupState> load_group(MlsProvider& provider, ByteView group_id) {
  return provider.storage.read([&](const Storage& map) -> Result<GroupState> {
    if (!Group::stored(map, group_id)) {
      return fail(format_message(i18n::current_language(), "crypto-mls-load-group-2", {{"hex_encode", to_hex(group_id)}}));
    }
    auto group = provider.groups.load(map, group_id, product_group_config());
    if (!group) return fail(mls_error("crypto-mls-load-group-1", group.error()));
    return std::move(*group);
  });
}

// The device is the only member, so there is no commit, Welcome or tree to hand out. Creating and
// saving report their failures under the same message id.
Result<GroupState> create_empty_group(const MlsContext& context, ByteView group_id) {
  auto group = Group::create(group_id, own_leaf_options(context), context.signer.private_key, {},
                             product_group_config());
  if (!group) return fail(mls_error("crypto-mls-create-empty-group-1", group.error()));
  if (auto saved = save_group(*context.provider, *group); !saved) {
    return fail(mls_error("crypto-mls-create-empty-group-1", saved.error()));
  }
  return std::move(*group);
}

// Creates the group with this device alone, then adds everyone else in one commit that is merged
// at once. That commit is not returned, since no other member existed before it who would need it.
// Without key packages the commit is skipped, and the group stays in its initial epoch with an
// empty welcome.
Result<CreatedGroup> create_group_with_members(const MlsContext& context, ByteView group_id,
                                               const std::vector<KeyPackage>& key_packages) {
  auto group = Group::create(group_id, own_leaf_options(context), context.signer.private_key, {},
                             product_group_config());
  if (!group) return fail(mls_error("crypto-mls-create-group-with-members-1", group.error()));
  Bytes welcome;
  if (!key_packages.empty()) {
    CommitOptions options = own_commit_options();
    for (const auto& kp : key_packages) options.by_value.push_back(Proposal{Add{kp}});
    auto out = group->commit(options);
    if (!out) return fail(mls_error("crypto-mls-create-group-with-members-2", out.error()));
    if (auto merged = group->merge_pending_commit(); !merged) {
      return fail(mls_error("crypto-mls-create-group-with-members-3", merged.error()));
    }
    // Taken before the save, so a missing or unencodable Welcome ends the call with nothing
    // stored.
    welcome = TRY(encoded_welcome(*out));
  }
  if (auto saved = save_group(*context.provider, *group); !saved) {
    return fail(mls_error("crypto-mls-create-group-with-members-1", saved.error()));
  }
  // Encoded after the merge because the joiners need the tree of the epoch the Welcome lets them
  // into, with their own leaves in it.
  auto tree = group->tree().encode();
  if (!tree) return fail(mls_error("crypto-mls-create-group-with-members-4", tree.error()));
  return CreatedGroup{std::move(*group), std::move(welcome), std::move(*tree)};
}

// Changes `group` in place. A failure after the merge leaves it in the new epoch, and a failure
// after the save leaves the storage map there too, so going back takes both the storage snapshot
// and a freshly loaded group.
Result<AddedMembers> add_members_to_group(const MlsContext& context, GroupState& group,
                                          const std::vector<KeyPackage>& key_packages) {
  CommitOptions options = own_commit_options();
  for (const auto& kp : key_packages) options.by_value.push_back(Proposal{Add{kp}});
  auto out = group.commit(options);
  if (!out) return fail(mls_error("crypto-mls-add-members-to-group-1", out.error()));
  if (auto merged = group.merge_pending_commit(); !merged) {
    return fail(mls_error("crypto-mls-add-members-to-group-2", merged.error()));
  }
  if (auto saved = save_group(*context.provider, group); !saved) {
    return fail(mls_error("crypto-mls-add-members-to-group-2", saved.error()));
  }
  // `out` still holds the commit made for the old epoch. The existing members need it to follow,
  // while the Welcome and the tree below are for the new ones.
  auto commit = encode(out->commit);
  if (!commit) return fail(mls_error("crypto-mls-add-members-to-group-3", commit.error()));
  Bytes welcome = TRY(encoded_welcome(*out));
  // This must be the tree after the merge; the one from before it lacks the added leaves and would
  // not match the Welcome.
  auto tree = group.tree().encode();
  if (!tree) return fail(mls_error("crypto-mls-add-members-to-group-4", tree.error()));
  return AddedMembers{std::move(*commit), std::move(welcome), std::move(*tree)};
}

// All removals go into one commit, so leaf_indices {2, 5} makes two Remove proposals and moves the
// group on by one epoch, not two. The indices refer to the tree as it stands before the call. As
// in add_members_to_group, the commit is already merged and saved when it is encoded.
Result<Bytes> remove_members_from_group(const MlsContext& context, GroupState& group,
                                        const std::vector<std::uint32_t>& leaf_indices) {
  CommitOptions options = own_commit_options();
  for (std::uint32_t leaf : leaf_indices) options.by_value.push_back(Proposal{Remove{leaf}});
  auto out = group.commit(options);
  if (!out) return fail(mls_error("crypto-mls-remove-members-from-group-1", out.error()));
  if (auto merged = group.merge_pending_commit(); !merged) {
    return fail(mls_error("crypto-mls-remove-members-from-group-2", merged.error()));
  }
  if (auto saved = save_group(*context.provider, group); !saved) {
    return fail(mls_error("crypto-mls-remove-members-from-group-2", saved.error()));
  }
  auto commit = encode(out->commit);
  if (!commit) return fail(mls_error("crypto-mls-remove-members-from-group-3", commit.error()));
  return std::move(*commit);
}

// The bytes must hold a whole MlsMessage, not a bare Welcome. Undecodable bytes and a message of
// another kind are reported separately.
Result<Welcome> decode_welcome(ByteView bytes) {
  auto message = parse_message(bytes);
  if (!message) return fail(mls_error("crypto-mls-decode-welcome-1", message.error()));
  auto* welcome = std::get_if<Welcome>(&message->message);
  if (!welcome) return fail(mls_error("crypto-mls-decode-welcome-2"));
  return std::move(*welcome);
}

// The tree is decoded first, so a malformed one fails before the storage is touched. Group::join
// then runs inside a storage write because it is given the map in writable form, and the joined
// group is saved in a second write.
Result<GroupState> join_group_from_welcome(const MlsContext& context, const Welcome& welcome,
                                           ByteView ratchet_tree) {
  auto tree = PublicTree::decode(ratchet_tree);
  if (!tree) return fail(mls_error("crypto-mls-join-group-from-welcome-1", tree.error()));
  JoinOptions options;
  options.config = product_group_config();
  options.tree = tree->to_nodes();
  options.now = now_seconds();
  auto group = context.provider->storage.write(
      [&](Storage& map) { return Group::join(welcome, map, std::move(options)); });
  if (!group) return fail(mls_error("crypto-mls-join-group-from-welcome-2", group.error()));
  if (auto saved = save_group(*context.provider, *group); !saved) {
    return fail(mls_error("crypto-mls-join-group-from-welcome-3", saved.error()));
  }
  return std::move(*group);
}

// Only decodes: the signature of the GroupInfo is not verified here, so the epoch is the one the
// bytes state.
Result<std::uint64_t> group_info_epoch(ByteView group_info) {
  auto message = parse_message(group_info);
  if (!message) return fail(mls_error("crypto-mls-group-info-epoch-1", message.error()));
  const auto* info = std::get_if<GroupInfo>(&message->message);
  if (!info) return fail(mls_error("crypto-mls-group-info-epoch-2"));
  return info->group_context.epoch;
}

// Nothing is written to the storage until the core has built the joined group. The returned commit
// still has to reach the other members, who cannot follow this device into the new epoch without
// it.
Result<ExternalJoinResult> external_join(const MlsContext& context, ByteView group_info) {
  auto message = parse_message(group_info);
  if (!message) return fail(mls_error("crypto-mls-external-join-1", message.error()));
  // `info` points into `message`, which therefore has to stay alive and unmoved until info->signer
  // is read at the end.
  const auto* info = std::get_if<GroupInfo>(&message->message);
  if (!info) return fail(mls_error("crypto-mls-group-info-epoch-2"));
  ExternalJoinOptions options;
  options.join.config = product_group_config();
  options.join.now = now_seconds();
  // A device that lost its state and joins again takes its old leaf out in the same commit.
  options.replace_own_leaf = true;
  // The core builds, signs and applies the commit in one step, so its failures are all
  // reported as the building step.
  auto joined = Group::join_external(*info, own_leaf_options(context), context.signer.private_key, std::move(options));
  if (!joined) return fail(mls_error("crypto-mls-external-join-2", joined.error()));
  if (auto saved = save_group(*context.provider, joined->group); !saved) {
    return fail(mls_error("crypto-mls-external-join-5", saved.error()));
  }
  auto commit = encode(joined->commit);
  if (!commit) return fail(mls_error("crypto-mls-external-join-6", commit.error()));
  return ExternalJoinResult{std::move(joined->group), std::move(*commit), info->signer};
}

// The order is send, save, encode: if the save fails no ciphertext is returned, so no message
// leaves whose key the storage map still counts as unused. If encoding fails the key stays spent,
// which leaves the receivers a gap in the ratchet that they can step over.
Result<Bytes> encrypt_message(const MlsContext& context, GroupState& group, ByteView plaintext) {
  auto message = group.send(plaintext);
  if (!message) return fail(mls_error("crypto-mls-encrypt-message-1", message.error()));
  // The sender ratchet moved on; a restart must not reuse its key.
  if (auto saved = save_group(*context.provider, group); !saved) {
    return fail(mls_error("crypto-mls-encrypt-message-1", saved.error()));
  }
  auto bytes = encode(*message);
  if (!bytes) return fail(mls_error("crypto-mls-encrypt-message-2", bytes.error()));
  return std::move(*bytes);
}

// Application data is decrypted and saved, a commit is only staged, a proposal is undone, and a
// message of a later epoch is returned as Ahead with `group` unchanged.
Result<IncomingMessage> process_incoming(MlsProvider& provider, GroupState& group, ByteView message) {
  auto parsed = parse_message(message);
  if (!parsed) return fail(mls_error("crypto-mls-process-incoming-1", parsed.error()));
  const WireFormat format = parsed->wire_format();
  // Welcome, GroupInfo and key package messages also decode as an MlsMessage but are not group
  // traffic, so they are turned away before the group sees them.
  if (format != wire_format::kPublicMessage && format != wire_format::kPrivateMessage) {
    return fail(mls_error("crypto-mls-decrypt-message-2"));
  }
  // Members only ever send ciphertext; the one thing that arrives in the clear is the external
  // commit of a device that (re)joins.
  if (const auto* pub = std::get_if<PublicMessage>(&parsed->message);
      pub && pub->content.sender.sender_type != SenderType::new_member_commit) {
    return fail(mls_error("crypto-mls-process-incoming-2", Error("mls: only an external commit may arrive unencrypted")));
  }
  // Comes before group.process, which has no keys for an epoch not yet reached. The caller can
  // keep the message and try again after merging the commits in between.
  if (auto ahead = later_epoch_of(group, *parsed)) return IncomingMessage{incoming::Ahead{*ahead}};
  auto received = group.process(*parsed);
  if (!received) return fail(mls_error("crypto-mls-process-incoming-2", received.error()));

  switch (received->type) {
    case ContentType::application: {
      // The used key is gone from the ratchet; keep it that way across a restart.
      if (auto saved = save_group(provider, group); !saved) {
        return fail(mls_error("crypto-mls-process-incoming-2", saved.error()));
      }
      // The identity starts empty and is filled below only for a basic credential, so an empty
      // sender_identity means there is no name to show, not that decryption failed.
      incoming::Application app{std::move(received->application_data), received->sender.index, {}};
      if (received->sender_credential && received->sender_credential->credential_type == credential_type::kBasic) {
        app.sender_identity = common::to_valid_utf8(as_text(received->sender_credential->identity));
      }
      return IncomingMessage{std::move(app)};
    }
    case ContentType::commit: {
      if (!received->commit) {
        return fail(mls_error("crypto-mls-process-incoming-2", Error("mls: the commit was not staged")));
      }
      // Collected before received->commit is moved into the result, and while the group is still
      // in the old epoch. Nothing is saved on this path; merge_commit does that if the commit is
      // accepted.
      auto leaves = new_leaves_of(group, *received->commit);
      if (!leaves) return fail(mls_error("crypto-mls-process-incoming-2", leaves.error()));
      return IncomingMessage{incoming::Commit{std::move(received->commit), std::move(*leaves)}};
    }
    case ContentType::proposal:
      break;
  }
  // The core cached the proposal for a later commit; going back to the stored state drops it.
  auto reloaded = provider.storage.read(
      [&](const Storage& map) { return provider.groups.load(map, group.group_id(), product_group_config()); });
  if (!reloaded) return fail(mls_error("crypto-mls-process-incoming-2", reloaded.error()));
  // Replaces the caller's whole object, so any change to `group` not yet written by save_group is
  // lost along with the proposal.
  group = std::move(*reloaded);
  return IncomingMessage{incoming::Other{}};
}

// `staged` should come from process_incoming on this same group, with no other commit merged in
// between. It is taken by value, so a caller that passes a copy and keeps its own makes the count
// 2, and the epoch is copied; a caller that moves its pointer in makes it 1, and the epoch is
// moved.
Result<void> merge_commit(MlsProvider& provider, GroupState& group, std::shared_ptr<StagedCommit> staged) {
  if (!staged) return fail(mls_error("crypto-mls-merge-commit-1", Error("mls: no staged commit")));
  // A commit no one else holds gives up its staged epoch instead of having it copied.
  auto merged = staged.use_count() == 1 ? group.merge(std::move(*staged)) : group.merge(*staged);
  if (!merged) return fail(mls_error("crypto-mls-merge-commit-1", merged.error()));
  if (auto saved = save_group(provider, group); !saved) {
    return fail(mls_error("crypto-mls-merge-commit-1", saved.error()));
  }
  return {};
}

// Members in the same epoch get the same key from the same exporter_context. A merged commit
// changes the exporter secret, so the key has to be exported again after each merge.
Result<SecretBytes> export_sframe_key(const MlsContext&, const GroupState& group, ByteView exporter_context) {
  if (!group.active()) {
    return fail(mls_error("crypto-mls-export-sframe-key-1", Error("mls: this device is no longer in the group")));
  }
  auto key = group.export_secret(as_bytes(kMediaKeyLabel), exporter_context, 16);
  if (!key) return fail(mls_error("crypto-mls-export-sframe-key-1", key.error()));
  return std::move(*key);
}

// Includes this device's own key. Blank leaves are skipped, so a position in the result is not a
// leaf index: with leaves 0 and 2 occupied, the second key belongs to leaf 2.
std::vector<Bytes> member_signature_keys(const GroupState& group) {
  std::vector<Bytes> out;
  const PublicTree& tree = group.tree();
  for (std::uint32_t i = 0; i < tree.leaf_count(); ++i) {
    if (const LeafNode* leaf = tree.leaf(i)) out.push_back(leaf->signature_key);
  }
  return out;
}

// Each entry keeps its leaf index, since skipping blank leaves and the device's own shifts the
// positions.
std::vector<MemberLeaf> other_member_leaves(const GroupState& group) {
  std::vector<MemberLeaf> out;
  const PublicTree& tree = group.tree();
  for (std::uint32_t i = 0; i < tree.leaf_count(); ++i) {
    const LeafNode* leaf = tree.leaf(i);
    if (!leaf || i == group.own_leaf()) continue;
    // A leaf of another credential type names no one: it is checked as one that names a
    // stranger, and fails.
    std::string identity;
    if (leaf->credential.credential_type == credential_type::kBasic) {
      identity = common::to_valid_utf8(as_text(leaf->credential.identity));
    }
    out.push_back({i, NewLeaf{std::move(identity), leaf->signature_key}});
  }
  return out;
}

std::optional<Bytes> leaf_signature_key(const GroupState& group, std::uint32_t leaf_index) {
  const PublicTree& tree = group.tree();
  // The index may come from outside the tree, so it is checked before the lookup. An index past
  // the end and a blank leaf give the same empty result.
  if (leaf_index >= tree.leaf_count()) return std::nullopt;
  const LeafNode* leaf = tree.leaf(leaf_index);
  if (!leaf) return std::nullopt;
  return leaf->signature_key;
}

// One user can hold several leaves, so there may be more than one index, in ascending order. They
// suit remove_members_from_group as long as the group has not moved on in between.
std::vector<std::uint32_t> member_leaf_indices(const GroupState& group, std::string_view user,
                                               std::string_view node) {
  std::vector<std::uint32_t> out;
  const PublicTree& tree = group.tree();
  for (std::uint32_t i = 0; i < tree.leaf_count(); ++i) {
    const LeafNode* leaf = tree.leaf(i);
    if (!leaf || leaf->credential.credential_type != credential_type::kBasic) continue;
    // Compares the raw identity bytes, not the repaired text, so replacement characters put in for
    // invalid UTF-8 cannot bring about a match.
    if (common::is_user_at_node(leaf->credential.identity, user, node)) out.push_back(i);
  }
  return out;
}

// Returns the lowest matching leaf. The comparison takes both ends of both ranges, so keys of
// different length never match, not even when one is the beginning of the other.
std::optional<std::uint32_t> member_leaf_index(const GroupState& group, ByteView signature_key) {
  const PublicTree& tree = group.tree();
  for (std::uint32_t i = 0; i < tree.leaf_count(); ++i) {
    const LeafNode* leaf = tree.leaf(i);
    if (leaf && std::equal(leaf->signature_key.begin(), leaf->signature_key.end(), signature_key.begin(),
                           signature_key.end())) {
      return i;
    }
  }
  return std::nullopt;
}

// Splits at the last '@', so "a@b@node" gives the candidate user "a@b". The candidate is returned
// only if is_user_at_node accepts the whole identity for it and the given node; an identity
// without '@' gives nothing.
std::optional<std::string> local_username(std::string_view identity, std::string_view node) {
  const auto at = identity.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view user = identity.substr(0, at);
  if (!common::is_user_at_node(as_bytes(identity), user, node)) return std::nullopt;
  return std::string(user);
}

}  // namespace ravik::mls
