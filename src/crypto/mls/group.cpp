/*
 * Runs an MLS group from one member's side: creating or joining it, protecting and reading
 * messages, and moving between epochs through commits. A commit, made here or received, passes
 * validate_proposals on the current state, apply_proposals on a copy, then the path, transcript
 * hash and key schedule, and waits in a StagedCommit. The live state_ moves on when a merge hands
 * the staged state to adopt, so callers commit or process first and merge afterwards. Joins build
 * a fresh Group instead, from a GroupInfo whose signature and tree are checked before the epoch
 * secrets are derived.
 */
#include "crypto/mls/group.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include "crypto/hpke.h"
#include "crypto/mls/framing.h"
#include "crypto/mls/tree_hash.h"
#include "crypto/mls/tree_math.h"
#include "crypto/mls/tree_validation.h"
#include "crypto/primitives.h"

namespace ravik::mls {
namespace {

// Used by join_external when it exports to the group's external key and by stage_commit when it
// receives that export. Both sides must pass the same label and length, or their init secrets
// differ and the confirmation tag does not match.
constexpr std::string_view kExternalInitLabel = "MLS 1.0 external init secret";

// A proposal with the sender it counts for. Proposals carried by value take the committer, while
// those named by reference keep the member who sent them. An Update depends on this, since its
// sender's index says which leaf it replaces.
struct ResolvedProposal {
  Proposal proposal;
  Sender sender;
};

// What a proposal list did to the tree and context.
struct Applied {
  std::vector<std::uint32_t> added;
  std::vector<std::uint32_t> removed;
  std::vector<std::uint32_t> updated;
  // Entry i belongs to the leaf index added[i]; commit relies on that pairing when it builds the
  // Welcome. The proposal list must stay alive and unchanged while these are in use, because
  // growing it would move the proposals.
  std::vector<const KeyPackage*> added_key_packages;  // point into the proposal list
  std::vector<PreSharedKeyId> psks;
  // Filled from an ExternalInit, so it stays empty in a regular commit, where validate_proposals
  // refuses that type.
  std::optional<Bytes> kem_output;
  // True for an empty list and for one with an Update, Remove, ExternalInit or
  // GroupContextExtensions. A list of just Add and PreSharedKey proposals leaves it false, and the
  // commit may then go without a path.
  bool path_required = false;
};

template <class T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Fills the lists the caller left empty. A credentials list that already has entries is taken as
// it is, without adding the type of the leaf's own credential.
Capabilities fill_capabilities(Capabilities caps, CredentialType credential) {
  if (caps.versions.empty()) caps.versions = {kMls10};
  if (caps.cipher_suites.empty()) caps.cipher_suites = {kCipherSuite3};
  if (caps.credentials.empty()) caps.credentials = {credential};
  return caps;
}

// Leaves the encryption key, the source and the signature to later steps. Fields changed after
// sign_leaf would no longer match the signature.
LeafNode leaf_from_options(const LeafOptions& options, ByteView signature_pub) {
  LeafNode leaf;
  leaf.signature_key = Bytes(signature_pub.begin(), signature_pub.end());
  leaf.credential = options.credential;
  leaf.capabilities = fill_capabilities(options.capabilities, options.credential.credential_type);
  leaf.lifetime = options.lifetime;
  leaf.extensions = options.extensions;
  return leaf;
}

// The signature covers the leaf together with its place in a group. A leaf for a key package is
// not bound to a group yet, so make_key_package and Group::create pass an empty id and index 0,
// while make_update_proposal passes the real values.
Result<void> sign_leaf(LeafNode& leaf, ByteView group_id, std::uint32_t leaf_index, ByteView signature_priv) {
  auto tbs = TRY(encode_leaf_node_tbs(leaf, group_id, leaf_index));
  leaf.signature = TRY(sign_with_label(signature_priv, as_bytes("LeafNodeTBS"), tbs));
  return {};
}

// Whether a member's leaf supports what a required_capabilities extension among `extensions`
// demands.
Result<void> check_supports(const LeafNode& leaf, std::span<const Extension> extensions) {
  for (const auto& e : extensions) {
    // Extension types present in the context must be supported as well, not just those listed
    // inside required_capabilities. Default types are exempt, because MLS clients do not list them
    // in their capabilities.
    if (!is_default_extension(e.extension_type) && !contains(leaf.capabilities.extensions, e.extension_type)) {
      return fail("mls: a member does not support a group context extension");
    }
    if (e.extension_type != extension_type::kRequiredCapabilities) continue;
    auto required = TRY(decode<RequiredCapabilities>(e.extension_data));
    for (auto t : required.extension_types) {
      if (!is_default_extension(t) && !contains(leaf.capabilities.extensions, t)) {
        return fail("mls: a member lacks a required extension");
      }
    }
    for (auto t : required.proposal_types) {
      if (!is_default_proposal(t) && !contains(leaf.capabilities.proposals, t)) {
        return fail("mls: a member lacks a required proposal type");
      }
    }
    // Credential types have no default set, so unlike in the two loops above each required one
    // must be listed in the leaf.
    for (auto t : required.credential_types) {
      if (!contains(leaf.capabilities.credentials, t)) return fail("mls: a member lacks a required credential type");
    }
  }
  return {};
}

// Called where proposals are received, where lists are validated and where PSKs are looked up.
// After it passes, the lookups have two cases left: external, and resumption with application
// usage.
Result<void> check_psk_id(const PreSharedKeyId& id) {
  if (id.psk_nonce.size() != kHashSize) return fail("mls: PSK nonce of the wrong length");
  if (id.psktype == PskType::resumption && id.usage != ResumptionPskUsage::application) {
    return fail("mls: resumption PSKs for reinitialisation or branching are not supported");
  }
  if (id.psktype != PskType::external && id.psktype != PskType::resumption) return fail("mls: unknown PSK type");
  return {};
}

// The list checks of a commit, before anything is applied. `committer` is the sender's leaf; for
// an external commit it is not yet known and unused.
Result<void> validate_proposals(const EpochState& s, const std::vector<ResolvedProposal>& list, std::uint32_t committer,
                                bool external) {
  const PublicTree& tree = s.tree;
  std::vector<std::uint32_t> touched;  // leaves with an Update or a Remove
  std::vector<PreSharedKeyId> psks;
  std::vector<Bytes> added_keys;
  std::vector<Bytes> removed_keys;
  int gce = 0;
  int external_inits = 0;
  int removes = 0;
  // Found in a pass of its own, so that adds and updates standing earlier in the list are still
  // judged by the extensions the next epoch will have. If there are several, the last is used here
  // and the main loop then refuses the list.
  const std::vector<Extension>* extensions = &s.context.extensions;
  for (const auto& item : list) {
    if (const auto* g = std::get_if<GroupContextExtensions>(&item.proposal.value)) extensions = &g->extensions;
  }
  const GroupParameters params{s.context.group_id, *extensions, std::nullopt, std::nullopt};
  // Added key packages are checked against the tree as the removals leave it, so that a client
  // can be replaced in one commit.
  std::optional<PublicTree> after_removes;
  // The tree is copied at the first Remove that names an occupied leaf; without one, the current
  // tree serves and no copy is made. Removes of blank leaves are passed over here and refused in
  // the main loop.
  for (const auto& item : list) {
    if (const auto* r = std::get_if<Remove>(&item.proposal.value); r && tree.leaf(r->removed)) {
      if (!after_removes) after_removes = tree;
      // A second removal of the same leaf is reported below, with the other list faults.
      if (after_removes->leaf(r->removed)) TRY(after_removes->remove_leaf(r->removed));
    }
  }
  const PublicTree& add_tree = after_removes ? *after_removes : tree;

  for (const auto& item : list) {
    const auto& p = item.proposal.value;
    if (std::holds_alternative<ReInit>(p)) return fail("mls: reinitialisation is not supported");
    // External commits may carry ExternalInit, at most one Remove, and PSKs. Their caller passes 0
    // as `committer`, which is not a real leaf, so the checks below that compare against it must
    // stay out of reach; the continue at the end of this branch does that.
    if (external) {
      if (std::holds_alternative<ExternalInit>(p)) {
        ++external_inits;
      } else if (const auto* r = std::get_if<Remove>(&p)) {
        if (++removes > 1) return fail("mls: an external commit removes more than one member");
        if (!tree.leaf(r->removed)) return fail("mls: remove of a blank leaf");
      } else if (const auto* k = std::get_if<PreSharedKey>(&p)) {
        TRY(check_psk_id(k->psk));
        if (contains(psks, k->psk)) return fail("mls: the same PSK is proposed twice");
        psks.push_back(k->psk);
      } else {
        return fail("mls: an external commit carries a proposal it may not");
      }
      continue;
    }
    if (std::holds_alternative<ExternalInit>(p)) return fail("mls: external init in a regular commit");
    if (const auto* a = std::get_if<Add>(&p)) {
      TRY(validate_key_package(add_tree, a->key_package, params));
      // The signature key stands for the client, so two key packages with different init keys but
      // one signature key count as the same client.
      if (contains(added_keys, a->key_package.leaf_node.signature_key))
        return fail("mls: the same client is added twice");
      added_keys.push_back(a->key_package.leaf_node.signature_key);
    } else if (const auto* u = std::get_if<Update>(&p)) {
      if (item.sender.sender_type != SenderType::member) return fail("mls: an update from a non-member");
      // The committer refreshes its own leaf through the path instead. Group::commit drops such
      // cached Updates before it calls this check.
      if (item.sender.index == committer) return fail("mls: the committer's own update is committed");
      if (contains(touched, item.sender.index)) return fail("mls: two changes to the same leaf");
      touched.push_back(item.sender.index);
      TRY(validate_leaf_node(tree, u->leaf_node, LeafNodeUse::update, item.sender.index, params));
    } else if (const auto* r = std::get_if<Remove>(&p)) {
      const LeafNode* leaf = tree.leaf(r->removed);
      if (!leaf) return fail("mls: remove of a blank leaf");
      if (r->removed == committer) return fail("mls: the committer removes itself");
      // `touched` is shared with the Update branch: an Update from leaf 3 and a Remove of leaf 3
      // collide in either order, and so do two Removes of leaf 3.
      if (contains(touched, r->removed)) return fail("mls: two changes to the same leaf");
      touched.push_back(r->removed);
      // Collected for the check after the loop, so that a client can be removed and added again in
      // whichever order the two proposals stand.
      removed_keys.push_back(leaf->signature_key);
    } else if (const auto* k = std::get_if<PreSharedKey>(&p)) {
      TRY(check_psk_id(k->psk));
      if (contains(psks, k->psk)) return fail("mls: the same PSK is proposed twice");
      psks.push_back(k->psk);
    } else if (std::holds_alternative<GroupContextExtensions>(p)) {
      if (++gce > 1) return fail("mls: more than one group context extensions proposal");
    }
  }
  if (external && external_inits != 1) return fail("mls: an external commit needs exactly one external init");
  // A client already in the group may be added again only together with its removal.
  for (const auto& key : added_keys) {
    for (std::uint32_t i = 0; i < tree.leaf_count(); ++i) {
      const LeafNode* leaf = tree.leaf(i);
      if (leaf && leaf->signature_key == key && !contains(removed_keys, key)) {
        return fail("mls: an added client is already a member");
      }
    }
  }
  // New extensions must suit each leaf that stays as it is. Leaves in `touched` are skipped
  // because a removed one no longer matters and an updated one is judged by its new leaf in the
  // second loop. Added leaves already met the new extensions through `params`.
  if (gce > 0) {
    for (std::uint32_t i = 0; i < tree.leaf_count(); ++i) {
      const LeafNode* leaf = tree.leaf(i);
      if (!leaf || contains(touched, i)) continue;
      TRY(check_supports(*leaf, *extensions));
    }
    for (const auto& item : list) {
      if (const auto* u = std::get_if<Update>(&item.proposal.value)) TRY(check_supports(u->leaf_node, *extensions));
    }
  }
  return {};
}

// Applies proposals by type, not in list order: context extensions, updates, removes, adds, then
// PSKs and external init. Removing before adding frees leaves for the new members. Sender and
// receivers must share this order, or their trees and tree hashes differ. A failure can leave
// `next` half changed, so callers pass a copy they can drop.
Result<Applied> apply_proposals(EpochState& next, const std::vector<ResolvedProposal>& list) {
  Applied out;
  out.path_required = list.empty();
  for (const auto& item : list) {
    switch (item.proposal.proposal_type()) {
      case proposal_type::kUpdate:
      case proposal_type::kRemove:
      case proposal_type::kExternalInit:
      case proposal_type::kGroupContextExtensions:
        out.path_required = true;
        break;
      default:
        break;
    }
  }
  for (const auto& item : list) {
    if (const auto* g = std::get_if<GroupContextExtensions>(&item.proposal.value)) {
      next.context.extensions = g->extensions;
    }
  }
  for (const auto& item : list) {
    if (const auto* u = std::get_if<Update>(&item.proposal.value)) {
      // The sender here is the member who proposed the Update, not the committer who gathered it.
      TRY(next.tree.update_leaf(item.sender.index, u->leaf_node));
      out.updated.push_back(item.sender.index);
    }
  }
  for (const auto& item : list) {
    if (const auto* r = std::get_if<Remove>(&item.proposal.value)) {
      TRY(next.tree.remove_leaf(r->removed));
      out.removed.push_back(r->removed);
    }
  }
  for (const auto& item : list) {
    if (const auto* a = std::get_if<Add>(&item.proposal.value)) {
      // Leaf indices are recorded as the tree hands them out, so each one can depend on the adds
      // before it. List order therefore matters among Add proposals.
      out.added.push_back(next.tree.add_leaf(a->key_package.leaf_node));
      out.added_key_packages.push_back(&a->key_package);
    }
  }
  for (const auto& item : list) {
    if (const auto* k = std::get_if<PreSharedKey>(&item.proposal.value)) out.psks.push_back(k->psk);
    if (const auto* e = std::get_if<ExternalInit>(&item.proposal.value)) out.kem_output = e->kem_output;
  }
  return out;
}

// The next epoch starts as a copy of this one's public state and keys.
EpochState begin_next(const EpochState& s) {
  // The epoch secrets, secret tree, confirmation tag and interim transcript hash are not carried
  // over; the caller must derive them. The copied context still holds the old epoch number, tree
  // hash and confirmed transcript hash until the caller replaces them.
  EpochState next;
  next.context = s.context;
  next.tree = s.tree;
  next.keys = s.keys;
  return next;
}

// Call this after the epoch secrets are derived and once the tree has its final size, because the
// secret tree is built for exactly leaf_count leaves.
void finish_secrets(EpochState& next, const GroupConfig& config) {
  next.secret_tree.emplace(next.secrets.encryption_secret, next.tree.leaf_count(), config.ratchet);
}

// Derives the pair afresh and publishes the public half. stage_commit repeats the derivation to
// get the private half when an external commit arrives, so no external key has to be stored.
Result<Bytes> external_pub_extension(const EpochState& s) {
  auto pair = TRY(derive_external_key_pair(s.secrets.external_secret));
  return encode(pair.public_key);
}

// `encoded_tree`, when given, is the wire form of s.tree already made by the caller.
Result<GroupInfo> make_group_info(const EpochState& s, ByteView signature_priv, bool with_tree,
                                  bool with_external_pub, const Bytes* encoded_tree = nullptr) {
  GroupInfo info;
  info.group_context = s.context;
  if (with_external_pub) {
    Bytes data = TRY(external_pub_extension(s));
    info.extensions.push_back(Extension{extension_type::kExternalPub, std::move(data)});
  }
  if (with_tree) {
    Bytes data = encoded_tree ? *encoded_tree : TRY(s.tree.encode());
    info.extensions.push_back(Extension{extension_type::kRatchetTree, std::move(data)});
  }
  info.confirmation_tag = s.confirmation_tag;
  info.signer = s.keys.leaf_index;
  // Signed last, since the encoding covers the fields set above. The signer is given as a leaf
  // index, and verified_tree looks up the matching key in the tree, so `signature_priv` must
  // belong to that leaf.
  auto tbs = TRY(encode_group_info_tbs(info));
  info.signature = TRY(sign_with_label(signature_priv, as_bytes("GroupInfoTBS"), tbs));
  return info;
}

// Gives the first match, or null if there is none. The pointer leads into `list` and is valid as
// long as the list is.
const Extension* find_extension(const std::vector<Extension>& list, ExtensionType type) {
  for (const auto& e : list) {
    if (e.extension_type == type) return &e;
  }
  return nullptr;
}

// The tree a GroupInfo describes, with the GroupInfo's signature and the whole tree checked.
Result<PublicTree> verified_tree(const GroupInfo& info, const std::optional<RatchetTree>& given,
                                 std::optional<std::uint64_t> now) {
  const auto& ctx = info.group_context;
  if (ctx.version != kMls10 || ctx.cipher_suite != kCipherSuite3) return fail("mls: group of another version or suite");
  PublicTree tree;
  // A tree inside the GroupInfo takes precedence, and `given` is then ignored. Either one is held
  // against the tree hash in the signed context below, so a tree delivered separately needs no
  // signature of its own.
  if (const Extension* e = find_extension(info.extensions, extension_type::kRatchetTree)) {
    tree = TRY(PublicTree::decode(e->extension_data));
  } else if (given) {
    tree = TRY(PublicTree::from_nodes(*given));
  } else {
    return fail("mls: no ratchet tree for the group");
  }
  // The signer's key comes out of the tree itself, so the signature check and the tree validation
  // belong together: one covers the context, the other ties the tree to that context's hash.
  const LeafNode* signer = tree.leaf(info.signer);
  if (!signer) return fail("mls: the group info's signer is not a member");
  auto tbs = TRY(encode_group_info_tbs(info));
  if (!verify_with_label(signer->signature_key, as_bytes("GroupInfoTBS"), tbs, info.signature)) {
    return fail("mls: the group info signature does not verify");
  }
  const GroupParameters params{ctx.group_id, ctx.extensions, now, std::nullopt};
  auto valid = validate_tree(tree, params, ByteView(ctx.tree_hash));
  if (!valid) return fail(valid.error().context("mls: the group's ratchet tree is not valid"));
  return tree;
}

// PSKs of a joiner, from what it was given.
Result<SecretBytes> joiner_psk(const PreSharedKeyId& id, const JoinOptions& options) {
  // Searches what the caller supplied, because a joiner has no history in this group. Resumption
  // entries are matched by group id as well as epoch, since epoch numbers repeat between groups.
  TRY(check_psk_id(id));
  if (id.psktype == PskType::external) {
    auto it = options.external_psks.find(id.psk_id);
    if (it == options.external_psks.end()) return fail("mls: an external PSK we do not hold");
    return it->second;
  }
  for (const auto& r : options.resumption_psks) {
    if (r.group_id == id.psk_group_id && r.epoch == id.psk_epoch) return r.psk;
  }
  return fail("mls: a resumption PSK we do not hold");
}

// Keeps the order of `ids`, because MLS chains PSKs by position and both sides take that order
// from the commit's list. The lookup is passed in since a joiner searches its JoinOptions and a
// member searches its group. The first PSK that cannot be found ends the derivation.
Result<SecretBytes> psk_secret_of(const std::vector<PreSharedKeyId>& ids,
                                  const std::function<Result<SecretBytes>(const PreSharedKeyId&)>& lookup) {
  std::vector<PskWithId> psks;
  for (const auto& id : ids) {
    // Looked up before the entry is built: an early return from inside the braces would leak it.
    SecretBytes psk = TRY(lookup(id));
    psks.push_back(PskWithId{id, std::move(psk)});
  }
  return derive_psk_secret(psks);
}

// Serves as the commit secret where no path supplies one: in a commit without a path, and in epoch
// 0, which starts without a commit.
SecretBytes zero_secret() { return SecretBytes(kHashSize); }

// The credential of a member sender's leaf; none for any other kind of sender.
std::optional<Credential> member_credential(const PublicTree& tree, const Sender& sender) {
  if (sender.sender_type != SenderType::member) return std::nullopt;
  const LeafNode* leaf = tree.leaf(sender.index);
  if (leaf == nullptr) return std::nullopt;
  return leaf->credential;
}

}  // namespace

// Signs twice with one key: the leaf first, then the key package, whose encoding contains the
// signed leaf. The two HPKE pairs have separate jobs: the init key opens the Welcome in
// open_welcome, and the encryption key becomes our leaf key in Group::join. The private parts must
// be kept until that Welcome arrives.
Result<KeyPackagePrivate> make_key_package(const LeafOptions& leaf_options, ByteView signature_priv,
                                           std::vector<Extension> extensions) {
  KeyPackagePrivate out;
  out.signature_priv = SecretBytes(signature_priv);
  auto signature_pub = TRY(crypto::ed25519::public_from_seed(signature_priv));
  auto init = crypto::hpke::generate_key_pair();
  auto enc = crypto::hpke::generate_key_pair();
  KeyPackage& kp = out.key_package;
  kp.init_key = init.public_key;
  kp.leaf_node = leaf_from_options(leaf_options, signature_pub);
  kp.leaf_node.encryption_key = enc.public_key;
  kp.leaf_node.leaf_node_source = LeafNodeSource::key_package;
  TRY(sign_leaf(kp.leaf_node, {}, 0, signature_priv));
  kp.extensions = std::move(extensions);
  auto tbs = TRY(encode_key_package_tbs(kp));
  kp.signature = TRY(sign_with_label(signature_priv, as_bytes("KeyPackageTBS"), tbs));
  out.init_priv = std::move(init.private_key);
  out.encryption_priv = std::move(enc.private_key);
  return out;
}

// Builds a group of one at epoch 0. The leaf is checked against the requested extensions before
// the epoch secrets are derived, so a creator whose own capabilities do not cover them gets an
// error, not a group.
Result<Group> Group::create(ByteView group_id, const LeafOptions& leaf_options, ByteView signature_priv,
                            std::vector<Extension> extensions, GroupConfig config) {
  if (group_id.empty()) return fail("mls: empty group id");
  auto signature_pub = TRY(crypto::ed25519::public_from_seed(signature_priv));
  auto enc = crypto::hpke::generate_key_pair();
  LeafNode leaf = leaf_from_options(leaf_options, signature_pub);
  leaf.encryption_key = enc.public_key;
  leaf.leaf_node_source = LeafNodeSource::key_package;
  TRY(sign_leaf(leaf, {}, 0, signature_priv));

  Group g;
  g.config_ = config;
  g.signature_priv_ = SecretBytes(signature_priv);
  EpochState& s = g.state_;
  s.tree = PublicTree::with_first_leaf(std::move(leaf));
  const GroupParameters params{group_id, extensions, std::nullopt, std::nullopt};
  TRY(validate_leaf_node(s.tree, *s.tree.leaf(0), LeafNodeUse::tree, 0, params));
  TRY(check_supports(*s.tree.leaf(0), extensions));
  s.keys.leaf_index = 0;
  // Leaf 0 is also node 0 in the array form of the tree, so no index conversion is needed here.
  s.keys.node_keys[0] = std::move(enc.private_key);
  s.context.group_id = Bytes(group_id.begin(), group_id.end());
  s.context.epoch = 0;
  s.context.tree_hash = TRY(tree_hash(s.tree));
  // Moved here because the two checks above still read the list. The context must be complete
  // before derive_epoch_secrets, which takes it as input.
  s.context.extensions = std::move(extensions);
  // Epoch 0 starts from a random init secret with no commit; its confirmed transcript hash is
  // empty and the interim one follows from the first confirmation tag.
  const SecretBytes init = crypto::random_secret(kHashSize);
  s.secrets = TRY(derive_epoch_secrets(init, zero_secret(), {}, s.context));
  s.confirmation_tag = confirmation_tag(s.secrets.confirmation_key, s.context.confirmed_transcript_hash);
  s.interim_transcript_hash = TRY(interim_transcript_hash(s.context.confirmed_transcript_hash, s.confirmation_tag));
  finish_secrets(s, config);
  g.remember_resumption_psk();
  return g;
}

// Opens the Welcome in layers: the init key opens our GroupSecrets, their joiner secret together
// with the PSKs gives the welcome secret, and the key derived from that opens the GroupInfo. A PSK
// we lack fails in joiner_psk, while one with the wrong value shows up as a GroupInfo that does
// not decrypt. The signature and tree are left to verified_tree.
Result<OpenedWelcome> open_welcome(const Welcome& welcome, const KeyPackagePrivate& kp, const JoinOptions& options) {
  if (welcome.cipher_suite != kCipherSuite3 || kp.key_package.cipher_suite != kCipherSuite3) {
    return fail("mls: welcome of another cipher suite");
  }
  const Bytes ref = TRY(make_key_package_ref(kp.key_package));
  const EncryptedGroupSecrets* mine = nullptr;
  for (const auto& s : welcome.secrets) {
    if (s.new_member == ref) mine = &s;
  }
  if (!mine) return fail("mls: the welcome is not for this key package");
  // The encrypted GroupInfo is the context of this decryption, as it was of the encryption in
  // Group::commit, so group secrets paired with a different GroupInfo do not open.
  auto plain = decrypt_with_label(kp.init_priv, as_bytes("Welcome"), welcome.encrypted_group_info,
                                  mine->encrypted_group_secrets.kem_output, mine->encrypted_group_secrets.ciphertext);
  if (!plain) return fail(plain.error().context("mls: the group secrets do not decrypt"));
  OpenedWelcome out;
  out.secrets = TRY(decode<GroupSecrets>(*plain));

  out.psk_secret = TRY(psk_secret_of(
      out.secrets.psks, [&](const PreSharedKeyId& id) -> Result<SecretBytes> { return joiner_psk(id, options); }));
  const SecretBytes welcome_secret = TRY(derive_welcome_secret(out.secrets.joiner_secret, out.psk_secret));
  const WelcomeKey key = TRY(derive_welcome_key(welcome_secret));
  auto info_plain = aead_open(key.key, key.nonce, {}, welcome.encrypted_group_info);
  if (!info_plain) return fail(info_plain.error().context("mls: the group info does not decrypt"));
  out.group_info = TRY(decode<GroupInfo>(*info_plain));

  return out;
}

// Checks the tree, finds our leaf, installs and checks the private keys, and then derives the
// epoch and compares the confirmation tag. The Group is local until the end, so a failure at any
// step leaves the caller with an error and no half-joined group.
Result<Group> Group::join(const Welcome& welcome, const KeyPackagePrivate& kp, JoinOptions options) {
  auto opened = TRY(open_welcome(welcome, kp, options));
  const GroupSecrets& secrets = opened.secrets;
  const GroupInfo& info = opened.group_info;
  const SecretBytes& psk_secret = opened.psk_secret;

  Group g;
  g.config_ = options.config;
  g.signature_priv_ = kp.signature_priv;
  EpochState& s = g.state_;
  s.tree = TRY(verified_tree(info, options.tree, options.now));
  s.context = info.group_context;
  std::optional<std::uint32_t> me;
  // The whole leaf is compared, not just its signature key, so another leaf of the same client is
  // not taken for the one from this key package.
  for (std::uint32_t i = 0; i < s.tree.leaf_count() && !me; ++i) {
    const LeafNode* leaf = s.tree.leaf(i);
    if (leaf && *leaf == kp.key_package.leaf_node) me = i;
  }
  if (!me) return fail("mls: our leaf is not in the group's tree");
  // A new member cannot have signed the epoch that adds it, and the common ancestor below needs
  // two different leaves.
  if (*me == info.signer) return fail("mls: the group info claims to be signed by us");
  s.keys.leaf_index = *me;
  s.keys.node_keys[tree_math::leaf_to_node(*me)] = kp.encryption_priv;
  if (secrets.path_secret) {
    // The secret we were sent belongs to the lowest node above both our leaf and the signer's. For
    // our leaf 2 and signer leaf 0, nodes 4 and 0 meet at node 3. Group::commit picks the same
    // node when it fills the Welcome; a commit without a path sends no secret.
    const auto ancestor =
        tree_math::common_ancestor(tree_math::leaf_to_node(*me), tree_math::leaf_to_node(info.signer));
    TRY(s.keys.implant_path_secret(s.tree, ancestor, *secrets.path_secret));
  }
  TRY(s.keys.check(s.tree));
  s.secrets = TRY(derive_epoch_secrets(secrets.joiner_secret, psk_secret, s.context));
  const Bytes tag = confirmation_tag(s.secrets.confirmation_key, s.context.confirmed_transcript_hash);
  // The tag depends on the joiner secret, the PSKs and the group context, so a match shows that we
  // derived the same epoch as the signer.
  if (!crypto::constant_time_equal(tag, info.confirmation_tag))
    return fail("mls: the group info's confirmation tag does not match");
  s.confirmation_tag = info.confirmation_tag;
  s.interim_transcript_hash = TRY(interim_transcript_hash(s.context.confirmed_transcript_hash, s.confirmation_tag));
  finish_secrets(s, g.config_);
  // External PSKs given for the join stay available to find_psk in later epochs. The resumption
  // PSKs in the options served the join alone and are not carried over.
  g.external_psks_ = std::move(options.external_psks);
  g.remember_resumption_psk();
  g.welcome_signer_ = info.signer;
  return g;
}

// The first entry that names a stored key package decides the outcome: its error is returned and
// later entries are not tried, so `options` is moved from at most once. The key package is
// forgotten after the join succeeds, so a join that failed, for lack of a PSK say, can be tried
// again.
Result<Group> Group::join(const Welcome& welcome, Storage& storage, JoinOptions options) {
  for (const auto& s : welcome.secrets) {
    auto kp = load_key_package(storage, s.new_member);
    if (!kp) continue;
    auto group = TRY(join(welcome, *kp, std::move(options)));
    forget_key_package(storage, s.new_member);
    return group;
  }
  return fail("mls: the welcome names none of our key packages");
}

// Joins without a Welcome by committing ourselves into the group. `old` holds just the public side
// of the current epoch: tree, context and interim transcript hash. The init secret comes from an
// HPKE export to the group's external key. The returned Group is already in the new epoch, while
// the members follow once they merge the returned message.
Result<Group::ExternalJoin> Group::join_external(const GroupInfo& info, const LeafOptions& leaf_options,
                                                 ByteView signature_priv, ExternalJoinOptions options) {
  const Extension* pub_ext = find_extension(info.extensions, extension_type::kExternalPub);
  if (!pub_ext) return fail("mls: the group info does not allow external joins");
  const Bytes external_pub = TRY(decode<Bytes>(pub_ext->extension_data));

  EpochState old;
  old.tree = TRY(verified_tree(info, options.join.tree, options.join.now));
  old.context = info.group_context;
  // A GroupInfo carries the confirmation tag but not the interim hash, so that is rebuilt here;
  // the commit's transcript hash continues from it.
  old.interim_transcript_hash =
      TRY(interim_transcript_hash(old.context.confirmed_transcript_hash, info.confirmation_tag));

  auto exported =
      TRY(crypto::hpke::send_export_base(kHpkeAead, external_pub, {}, as_bytes(kExternalInitLabel), kHashSize));
  // Index 0 is not our leaf. That is chosen after the proposals are applied, and receivers work it
  // out by the same rule in stage_commit.
  const Sender self{SenderType::new_member_commit, 0};
  auto signature_pub = TRY(crypto::ed25519::public_from_seed(signature_priv));
  std::optional<std::uint32_t> remove_leaf = options.remove_leaf;
  // An explicit remove_leaf wins over the search. Finding no leaf with our signature key is not an
  // error; the commit then simply has no Remove. Members accept the Remove if the old leaf's
  // credential equals the new one.
  if (!remove_leaf && options.replace_own_leaf) {
    for (std::uint32_t i = 0; i < old.tree.leaf_count(); ++i) {
      const LeafNode* leaf = old.tree.leaf(i);
      if (leaf && leaf->signature_key == signature_pub) remove_leaf = i;
    }
  }
  std::vector<ResolvedProposal> list;
  list.push_back({Proposal{ExternalInit{exported.enc}}, self});
  if (remove_leaf) list.push_back({Proposal{Remove{*remove_leaf}}, self});
  for (auto& id : options.psks) list.push_back({Proposal{PreSharedKey{id}}, self});
  TRY(validate_proposals(old, list, 0, true));

  EpochState next = begin_next(old);
  const Applied applied = TRY(apply_proposals(next, list));
  // Chosen after the removal, so we can take over the leaf just freed: with leaves 0 to 3 occupied
  // and leaf 2 removed, the result is 2. A result equal to leaf_count means no leaf is blank, and
  // the tree must grow before the path is prepared.
  std::uint32_t sender = next.tree.leftmost_blank_leaf();
  if (sender == next.tree.leaf_count()) next.tree.extend();

  LeafNode leaf = leaf_from_options(leaf_options, signature_pub);
  auto prepared = TRY(prepare_update_path(next.tree, sender, std::move(leaf), old.context.group_id, signature_priv));
  // The new epoch and tree hash must be in the context before the path is encrypted, because it is
  // part of that encryption. The confirmed transcript hash is still the old one at this point,
  // since the new one needs the finished commit, path included.
  next.context.epoch = old.context.epoch + 1;
  next.context.tree_hash = TRY(tree_hash(next.tree));
  auto path = TRY(encrypt_update_path(next.tree, prepared, next.context, {}));
  next.keys = std::move(prepared.private_keys);

  Commit commit;
  for (const auto& item : list) commit.proposals.push_back(ProposalOrRef{item.proposal});
  commit.path = std::move(path);
  FramedContent framed;
  framed.group_id = old.context.group_id;
  framed.epoch = old.context.epoch;
  framed.sender = self;
  framed.authenticated_data = options.authenticated_data;
  framed.content = std::move(commit);
  // Signed over the old context, the one members hold when they verify it. Signing comes before
  // the transcript hash because that hash covers the signature.
  auto content = TRY(sign_content(wire_format::kPublicMessage, std::move(framed), signature_priv, &old.context));

  const SecretBytes psk_secret = TRY(psk_secret_of(
      applied.psks, [&](const PreSharedKeyId& id) -> Result<SecretBytes> { return joiner_psk(id, options.join); }));
  next.context.confirmed_transcript_hash = TRY(confirmed_transcript_hash(old.interim_transcript_hash, content));
  next.secrets = TRY(derive_epoch_secrets(exported.secret, prepared.commit_secret, psk_secret, next.context));
  // The tag can be filled in after signing: it depends on the confirmed transcript hash, which
  // leaves it out, and enters the interim hash that the next commit builds on.
  content.auth.confirmation_tag =
      confirmation_tag(next.secrets.confirmation_key, next.context.confirmed_transcript_hash);
  next.confirmation_tag = content.auth.confirmation_tag;
  next.interim_transcript_hash =
      TRY(interim_transcript_hash(next.context.confirmed_transcript_hash, next.confirmation_tag));
  finish_secrets(next, options.join.config);

  // The joiner signs with the group context it has seen; no membership key exists for it.
  auto message = TRY(protect_public(content, {}, old.context));
  Group g;
  g.config_ = options.join.config;
  g.signature_priv_ = SecretBytes(signature_priv);
  g.state_ = std::move(next);
  g.external_psks_ = std::move(options.join.external_psks);
  g.remember_resumption_psk();
  return ExternalJoin{std::move(g), MlsMessage{kMls10, std::move(message)}};
}

Result<SecretBytes> Group::export_secret(ByteView label, ByteView context, std::size_t length) const {
  // The qualifier is needed, as the bare name would find this member function and not the free
  // one.
  return mls::export_secret(state_.secrets.exporter_secret, label, context, length);
}

Result<SecretBytes> Group::resumption_psk(std::uint64_t epoch) const {
  auto it = resumption_psks_.find(epoch);
  if (it == resumption_psks_.end()) return fail("mls: the resumption PSK of that epoch is not kept");
  return it->second;
}

// Replaces an earlier PSK under the same id. A commit already staged keeps the value it was
// derived with.
void Group::add_external_psk(ByteView psk_id, ByteView psk) {
  external_psks_[Bytes(psk_id.begin(), psk_id.end())] = SecretBytes(psk);
}

// Call after state_ holds the new epoch, since both the entry and the cut-off follow epoch(). With
// resumption_psk_epochs at 2 and the current epoch 5, epoch 2 goes (2 + 2 < 5) and epoch 3 stays,
// leaving the current epoch and two before it. The loop relies on begin() being the oldest.
void Group::remember_resumption_psk() {
  resumption_psks_[epoch()] = state_.secrets.resumption_psk;
  while (!resumption_psks_.empty() && resumption_psks_.begin()->first + config_.resumption_psk_epochs < epoch()) {
    resumption_psks_.erase(resumption_psks_.begin());
  }
}

// The member's counterpart to joiner_psk. Resumption PSKs come from this group's own history,
// which is keyed by epoch alone, so an id naming another group must be refused before the lookup.
Result<SecretBytes> Group::find_psk(const PreSharedKeyId& id) const {
  TRY(check_psk_id(id));
  if (id.psktype == PskType::external) {
    auto it = external_psks_.find(id.psk_id);
    if (it == external_psks_.end()) return fail("mls: an external PSK we do not hold");
    return it->second;
  }
  if (id.psk_group_id != group_id()) return fail("mls: a resumption PSK of another group");
  return resumption_psk(id.psk_epoch);
}

// Uses the current epoch's keys even for a commit, because receivers have to read it before they
// can move on. Public messages take the membership key, private ones the secret tree and the
// sender data secret.
Result<MlsMessage> Group::protect(const AuthenticatedContent& content) {
  MlsMessage out;
  if (content.wire_format == wire_format::kPublicMessage) {
    out.message = TRY(protect_public(content, state_.secrets.membership_key, state_.context));
    return out;
  }
  if (content.wire_format != wire_format::kPrivateMessage)
    return fail("mls: messages go out as public or private messages");
  PrivateProtectOptions options;
  options.padding = config_.padding;
  out.message = TRY(protect_private(content, *state_.secret_tree, state_.secrets.sender_data_secret, options));
  return out;
}

Result<MlsMessage> Group::send(ByteView application_data, ByteView authenticated_data) {
  if (!active_) return fail("mls: we are no longer a member of this group");
  // Proposals seen in this epoch (a removal, say) must be committed before anyone is sent data
  // under the keys they are meant to change.
  if (!proposals_.empty()) return fail("mls: proposals are waiting to be committed");
  FramedContent framed;
  framed.group_id = group_id();
  framed.epoch = epoch();
  framed.sender = {SenderType::member, own_leaf()};
  framed.authenticated_data = Bytes(authenticated_data.begin(), authenticated_data.end());
  framed.content = Bytes(application_data.begin(), application_data.end());
  // Application data goes out as a private message with no choice of format, unlike proposals and
  // commits.
  auto content = TRY(sign_content(wire_format::kPrivateMessage, std::move(framed), signature_priv_, &state_.context));
  return protect(content);
}

// Gives our leaf a new encryption key while the signature key stays the same, with or without
// options. The private half waits in update_keys_ under its public key until a commit takes the
// Update up and stage_commit looks for it. adopt clears that map, so the proposal serves the
// current epoch.
Result<Proposal> Group::make_update_proposal(const LeafOptions* leaf_options) {
  const LeafNode* current = state_.tree.leaf(own_leaf());
  if (!current) return fail("mls: our leaf is blank");
  LeafNode leaf = *current;
  if (leaf_options) {
    leaf = leaf_from_options(*leaf_options, current->signature_key);
  }
  auto pair = crypto::hpke::generate_key_pair();
  leaf.encryption_key = pair.public_key;
  leaf.leaf_node_source = LeafNodeSource::update;
  // In MLS a lifetime belongs to key package leaves and a parent hash to commit leaves. Both are
  // cleared before signing, because the copied leaf may still hold one from its earlier source.
  leaf.lifetime = {};
  leaf.parent_hash.clear();
  TRY(sign_leaf(leaf, group_id(), own_leaf(), signature_priv_));
  update_keys_[pair.public_key] = std::move(pair.private_key);
  return Proposal{Update{std::move(leaf)}};
}

// Overwrites any nonce the caller set with one of the length check_psk_id demands. A fresh nonce
// lets one PSK serve several commits without repeating an id.
Proposal Group::make_psk_proposal(PreSharedKeyId id) {
  id.psk_nonce = crypto::random_bytes(kHashSize);
  return Proposal{PreSharedKey{std::move(id)}};
}

// Signs and protects the proposal, then caches it, so that a commit naming its reference, ours or
// another member's, finds it without the message coming back to us. Caching comes last, so a
// failed send leaves nothing behind. List rules such as duplicate changes to a leaf are checked
// when it is committed.
Result<MlsMessage> Group::propose(Proposal proposal, WireFormat wf, ByteView authenticated_data) {
  if (!active_) return fail("mls: we are no longer a member of this group");
  if (std::holds_alternative<ReInit>(proposal.value)) return fail("mls: reinitialisation is not supported");
  if (std::holds_alternative<ExternalInit>(proposal.value))
    return fail("mls: external init is only for external commits");
  FramedContent framed;
  framed.group_id = group_id();
  framed.epoch = epoch();
  framed.sender = {SenderType::member, own_leaf()};
  framed.authenticated_data = Bytes(authenticated_data.begin(), authenticated_data.end());
  framed.content = proposal;
  auto authenticated = TRY(sign_content(wf, framed, signature_priv_, &state_.context));
  const Bytes ref = TRY(make_proposal_ref(authenticated));
  auto out = TRY(protect(authenticated));
  proposals_.push_back(CachedProposal{ref, std::move(proposal), framed.sender});
  return out;
}

// Builds the whole next epoch on a copy and parks it in pending_commit_. The group stays in its
// epoch until merge_pending_commit, so a caller can wait for delivery and merge another member's
// commit if that one came first. A later call replaces the earlier pending commit, but one that
// fails leaves it in place.
Result<CommitOutput> Group::commit(const CommitOptions& options) {
  if (!active_) return fail("mls: we are no longer a member of this group");
  const std::uint32_t me = own_leaf();
  const Sender self{SenderType::member, me};
  std::vector<ResolvedProposal> list;
  Commit commit;
  if (options.include_cached) {
    // Where proposals collide on one leaf, a removal wins over updates and the latest update
    // over earlier ones, so that one stale proposal cannot block every commit.
    std::vector<std::uint32_t> removed;
    // Removes the caller passes by value count too, so a cached Update from a leaf being removed
    // is dropped here and does not make validate_proposals fail.
    for (const auto& p : options.by_value) {
      if (const auto* r = std::get_if<Remove>(&p.value)) removed.push_back(r->removed);
    }
    for (const auto& c : proposals_) {
      if (const auto* r = std::get_if<Remove>(&c.proposal.value); r && r->removed != me) removed.push_back(r->removed);
    }
    // Two members may have proposed the same removal. The first cached one is taken, as a second
    // would be refused.
    std::vector<std::uint32_t> removes_taken;
    for (std::size_t i = 0; i < proposals_.size(); ++i) {
      const auto& c = proposals_[i];
      // Our own Update is replaced by the path; a removal of ourselves is not ours to commit.
      if (c.sender == self && std::holds_alternative<Update>(c.proposal.value)) continue;
      if (const auto* r = std::get_if<Remove>(&c.proposal.value)) {
        if (r->removed == me || contains(removes_taken, r->removed)) continue;
        removes_taken.push_back(r->removed);
      }
      if (std::holds_alternative<Update>(c.proposal.value)) {
        if (contains(removed, c.sender.index)) continue;
        // An Update is dropped when the same sender has another one further along: of Updates from
        // leaf 2 at positions 0 and 3, position 3 is kept.
        const bool superseded =
            std::any_of(proposals_.begin() + static_cast<std::ptrdiff_t>(i) + 1, proposals_.end(),
                        [&](const CachedProposal& later) {
                          return later.sender == c.sender && std::holds_alternative<Update>(later.proposal.value);
                        });
        if (superseded) continue;
      }
      // `list` and commit.proposals must grow in step. Receivers rebuild the list from the commit,
      // and its order decides the leaves of new members and the chaining of PSKs.
      list.push_back({c.proposal, c.sender});
      commit.proposals.push_back(ProposalOrRef{c.ref});
    }
  }
  for (const auto& p : options.by_value) {
    list.push_back({p, self});
    commit.proposals.push_back(ProposalOrRef{p});
  }
  TRY(validate_proposals(state_, list, me, false));

  EpochState next = begin_next(state_);
  const Applied applied = TRY(apply_proposals(next, list));
  next.keys.forget_blank_nodes(next.tree);
  next.context.epoch = epoch() + 1;
  SecretBytes commit_secret = zero_secret();
  std::optional<PreparedPath> prepared;
  if (applied.path_required || options.force_path) {
    LeafNode leaf = *next.tree.leaf(me);
    prepared = TRY(prepare_update_path(next.tree, me, std::move(leaf), group_id(), signature_priv_));
    // The path is already in the tree, so this hash covers it and must be set before the
    // encryption that uses the context. The added leaves are passed along because new members get
    // their path secret from the Welcome and not from the path.
    next.context.tree_hash = TRY(tree_hash(next.tree));
    commit.path = TRY(encrypt_update_path(next.tree, *prepared, next.context, applied.added));
    commit_secret = prepared->commit_secret;
    next.keys = prepared->private_keys;
  } else {
    next.context.tree_hash = TRY(tree_hash(next.tree));
  }
  const SecretBytes psk_secret =
      TRY(psk_secret_of(applied.psks, [&](const PreSharedKeyId& id) -> Result<SecretBytes> { return find_psk(id); }));

  FramedContent framed;
  framed.group_id = group_id();
  framed.epoch = epoch();
  framed.sender = self;
  framed.authenticated_data = options.authenticated_data;
  framed.content = std::move(commit);
  auto content = TRY(sign_content(options.wire_format, framed, signature_priv_, &state_.context));
  next.context.confirmed_transcript_hash = TRY(confirmed_transcript_hash(state_.interim_transcript_hash, content));
  next.secrets = TRY(derive_epoch_secrets(state_.secrets.init_secret, commit_secret, psk_secret, next.context));
  next.confirmation_tag = confirmation_tag(next.secrets.confirmation_key, next.context.confirmed_transcript_hash);
  next.interim_transcript_hash =
      TRY(interim_transcript_hash(next.context.confirmed_transcript_hash, next.confirmation_tag));
  finish_secrets(next, config_);
  // Set before protect so that the tag travels with the commit. Other members compare it with
  // their own, and process uses it to recognise this commit when it comes back.
  content.auth.confirmation_tag = next.confirmation_tag;

  CommitOutput out;
  out.commit = TRY(protect(content));
  // The tree is encoded once for the GroupInfo, the Welcome's and the joiners who fetch it.
  out.ratchet_tree = TRY(next.tree.encode());
  // This GroupInfo carries the tree in any case, while the one in the Welcome does so by option.
  // Without it there, new members need out.ratchet_tree handed to them through JoinOptions.
  out.group_info.message = TRY(make_group_info(next, signature_priv_, true, options.external_pub, &out.ratchet_tree));

  if (!applied.added.empty()) {
    const GroupInfo welcome_info =
        TRY(make_group_info(next, signature_priv_, options.ratchet_tree_in_welcome, false, &out.ratchet_tree));
    const Bytes info_plain = TRY(encode(welcome_info));
    const WelcomeKey key = TRY(derive_welcome_key(next.secrets.welcome_secret));
    Welcome welcome;
    // One encrypted GroupInfo serves all new members, and each gets a small entry of its own. It
    // is sealed first because its ciphertext is the context for encrypting those entries.
    welcome.encrypted_group_info = TRY(aead_seal(key.key, key.nonce, {}, info_plain));
    for (std::size_t i = 0; i < applied.added.size(); ++i) {
      const KeyPackage& kp = *applied.added_key_packages[i];
      GroupSecrets gs;
      gs.joiner_secret = next.secrets.joiner_secret.to_bytes();
      gs.psks = applied.psks;
      // Each new member gets the secret of the lowest node it shares with us. With us at leaf 0, a
      // member at leaf 1 gets node 1 and one at leaf 3 gets node 3. Without a path there is
      // nothing to send, and the joiner skips that step.
      if (prepared) {
        const auto ancestor =
            tree_math::common_ancestor(tree_math::leaf_to_node(applied.added[i]), tree_math::leaf_to_node(me));
        const SecretBytes* secret = prepared->path_secret_for(ancestor);
        if (!secret) return fail("mls: no path secret for a new member");
        gs.path_secret = secret->to_bytes();
      }
      const SecretBytes gs_plain(TRY(encode(gs)));
      EncryptedGroupSecrets entry;
      entry.new_member = TRY(make_key_package_ref(kp));
      entry.encrypted_group_secrets =
          TRY(encrypt_with_label(kp.init_key, as_bytes("Welcome"), welcome.encrypted_group_info, gs_plain));
      welcome.secrets.push_back(std::move(entry));
    }
    out.welcome = MlsMessage{kMls10, std::move(welcome)};
  }

  auto staged = std::make_shared<StagedCommit>();
  staged->epoch = next.context.epoch;
  staged->sender = self;
  for (const auto& item : list) staged->proposals.push_back(item.proposal);
  staged->added = applied.added;
  staged->removed = applied.removed;
  staged->updated = applied.updated;
  staged->confirmation_tag = next.confirmation_tag;
  // Moved last, since the lines above still read from `next`.
  staged->next = std::move(next);
  pending_commit_ = std::move(staged);
  return out;
}

// The check runs while pending_commit_ is still in place, so a refused merge does not lose it.
Result<void> Group::merge_pending_commit() {
  if (!pending_commit_) return fail("mls: no pending commit");
  TRY(check_staged(*pending_commit_));
  // Only this group holds its own pending commit: its state is taken, not copied.
  auto staged = std::move(pending_commit_);
  // process hands out this same pointer when our commit comes back. If a caller still holds it,
  // the count is above 1 and the state is copied, which leaves the caller's staged commit whole.
  if (staged.use_count() == 1) return merge(std::move(*staged));
  return merge(*staged);
}

// Checks group and epoch, then the membership tag or decryption, then the signature, before the
// content is used. Application data is returned, a proposal is also cached for later commits, and
// a commit is staged without being merged; the caller has to merge it to change epoch. Private
// messages of earlier epochs go to process_past.
Result<ReceivedMessage> Group::process(const MlsMessage& message) {
  if (!active_) return fail("mls: we are no longer a member of this group");
  if (message.version != kMls10) return fail("mls: message of another protocol version");
  AuthenticatedContent content;
  if (const auto* pub = std::get_if<PublicMessage>(&message.message)) {
    if (pub->content.group_id != group_id()) return fail("mls: message for another group");
    if (pub->content.epoch != epoch()) return fail("mls: a public message of another epoch");
    const Sender& sender = pub->content.sender;
    if (sender.sender_type == SenderType::member) {
      content = TRY(unprotect_public(*pub, state_.secrets.membership_key, state_.context));
      TRY(verify_member_signature(state_.tree, content, state_.context));
    } else if (sender.sender_type == SenderType::new_member_commit) {
      // An external joiner has no leaf in our tree and no membership key, so its signature is
      // checked with the key in the leaf its own commit brings. That is why a path is demanded
      // before the check.
      content = TRY(unprotect_public(*pub, {}, state_.context));
      const auto* c = std::get_if<Commit>(&content.content.content);
      if (!c || !c->path) return fail("mls: an external commit without a path");
      if (!verify_content(content, c->path->leaf_node.signature_key, &state_.context)) {
        return fail("mls: the external commit's signature does not verify");
      }
    } else {
      return fail("mls: proposals from outside the group are not accepted");
    }
  } else if (const auto* priv = std::get_if<PrivateMessage>(&message.message)) {
    if (priv->group_id != group_id()) return fail("mls: message for another group");
    if (priv->epoch < epoch()) return process_past(*priv);
    if (priv->epoch != epoch()) return fail("mls: a message of a future epoch");
    // Decryption has to come before the signature check, since the sender's leaf and the signature
    // are themselves encrypted.
    auto unprotected = TRY(unprotect_private(*priv, *state_.secret_tree, state_.secrets.sender_data_secret));
    content = std::move(unprotected.content);
    TRY(verify_member_signature(state_.tree, content, state_.context));
  } else {
    return fail("mls: not a group message");
  }

  ReceivedMessage out;
  out.type = content.content.content_type();
  out.sender = content.content.sender;
  out.sender_credential = member_credential(state_.tree, out.sender);
  out.epoch = content.content.epoch;
  out.authenticated_data = content.content.authenticated_data;
  switch (out.type) {
    case ContentType::application:
      out.application_data = std::get<Bytes>(content.content.content);
      return out;
    case ContentType::proposal: {
      const auto& p = std::get<Proposal>(content.content.content);
      if (std::holds_alternative<ReInit>(p.value)) return fail("mls: reinitialisation is not supported");
      if (std::holds_alternative<ExternalInit>(p.value)) return fail("mls: external init outside an external commit");
      // Refused on arrival, so an Update with a bad leaf does not enter the cache.
      // validate_proposals checks it again at commit time, when the list may bring new context
      // extensions.
      if (const auto* u = std::get_if<Update>(&p.value)) {
        const GroupParameters params{group_id(), state_.context.extensions, std::nullopt, std::nullopt};
        TRY(validate_leaf_node(state_.tree, u->leaf_node, LeafNodeUse::update, out.sender.index, params));
      }
      if (const auto* k = std::get_if<PreSharedKey>(&p.value)) TRY(check_psk_id(k->psk));
      out.proposal = p;
      out.proposal_ref = TRY(make_proposal_ref(content));
      // A proposal delivered twice, or our own coming back after propose cached it, is not stored
      // again. The caller still gets it in the result.
      const bool known = std::any_of(proposals_.begin(), proposals_.end(),
                                     [&](const CachedProposal& c) { return c.ref == out.proposal_ref; });
      if (!known) proposals_.push_back(CachedProposal{out.proposal_ref, p, out.sender});
      return out;
    }
    case ContentType::commit: {
      if (out.sender == Sender{SenderType::member, own_leaf()}) {
        // Our own commit coming back: it is the pending one, or nothing we made.
        if (pending_commit_ &&
            crypto::constant_time_equal(pending_commit_->confirmation_tag, content.auth.confirmation_tag)) {
          // Handed back as it is, because staging it again would not work: the path is encrypted
          // for the other members, not for us.
          out.commit = pending_commit_;
          return out;
        }
        return fail("mls: a commit from our own leaf that we did not make");
      }
      out.commit = TRY(stage_commit(content));
      return out;
    }
  }
  return fail("mls: unknown content type");
}

// Reads late application messages with the kept tree, context and keys of their own epoch, as the
// sender's leaf may have changed or gone since. The type is checked before decryption, so a
// refused handshake message does not touch the kept secret tree.
Result<ReceivedMessage> Group::process_past(const PrivateMessage& message) {
  auto it = std::find_if(past_.begin(), past_.end(), [&](const PastEpoch& p) { return p.epoch == message.epoch; });
  if (it == past_.end() || !it->secret_tree) return fail("mls: a message of an epoch no longer kept");
  if (message.content_type != ContentType::application) return fail("mls: a handshake message of a past epoch");
  auto unprotected = TRY(unprotect_private(message, *it->secret_tree, it->sender_data_secret));
  TRY(verify_member_signature(it->tree, unprotected.content, it->context));
  ReceivedMessage out;
  out.type = ContentType::application;
  out.sender = unprotected.content.content.sender;
  out.sender_credential = member_credential(it->tree, out.sender);
  out.epoch = message.epoch;
  out.authenticated_data = unprotected.content.content.authenticated_data;
  out.application_data = std::get<Bytes>(unprotected.content.content.content);
  return out;
}

// The receiver's half of Group::commit: the same steps in the same order, ending with a comparison
// of confirmation tags. process must have checked the signature already. state_ is left alone on
// success and failure alike, so a caller may drop the result without merging it.
Result<std::shared_ptr<StagedCommit>> Group::stage_commit(const AuthenticatedContent& content) {
  const Commit& commit = std::get<Commit>(content.content.content);
  const Sender& sender = content.content.sender;
  const bool external = sender.sender_type == SenderType::new_member_commit;
  std::vector<ResolvedProposal> list;
  for (const auto& item : commit.proposals) {
    if (const auto* p = std::get_if<Proposal>(&item.value)) {
      list.push_back({*p, sender});
      continue;
    }
    if (external) return fail("mls: an external commit refers to proposals");
    const Bytes& ref = std::get<Bytes>(item.value);
    auto it = std::find_if(proposals_.begin(), proposals_.end(), [&](const CachedProposal& c) { return c.ref == ref; });
    if (it == proposals_.end()) return fail("mls: the commit refers to a proposal we do not have");
    list.push_back({it->proposal, it->sender});
  }
  TRY(validate_proposals(state_, list, external ? 0 : sender.index, external));
  if (external) {
    // A joiner may remove only an older appearance of its own client.
    for (const auto& item : list) {
      const auto* r = std::get_if<Remove>(&item.proposal.value);
      if (r == nullptr) continue;
      const LeafNode* old = state_.tree.leaf(r->removed);
      if (!commit.path || old == nullptr || old->credential != commit.path->leaf_node.credential) {
        return fail("mls: an external commit removes another client's leaf");
      }
    }
  }

  EpochState next = begin_next(state_);
  const Applied applied = TRY(apply_proposals(next, list));
  if (applied.path_required && !commit.path) return fail("mls: the commit lacks a required path");
  std::uint32_t committer = sender.index;
  if (external) {
    // Only an external commit may put its sender on a blank leaf.
    committer = next.tree.leftmost_blank_leaf();
    if (committer == next.tree.leaf_count()) next.tree.extend();
  } else if (!next.tree.leaf(committer)) {
    return fail("mls: the committer is not a member");
  }

  auto staged = std::make_shared<StagedCommit>();
  staged->epoch = epoch() + 1;
  // For an external commit this is the leaf the joiner takes, while the ReceivedMessage keeps the
  // sender as the message gave it.
  staged->sender = {sender.sender_type, committer};
  for (const auto& item : list) staged->proposals.push_back(item.proposal);
  staged->added = applied.added;
  staged->removed = applied.removed;
  staged->updated = applied.updated;
  staged->external = external;
  staged->confirmation_tag = content.auth.confirmation_tag;
  // Once removed we cannot decrypt the path, so the steps below that need the next epoch's secrets
  // do not run. `next` stays empty, and merging the result makes the group inactive.
  if (contains(applied.removed, own_leaf())) {
    staged->removes_us = true;
    return staged;
  }

  next.keys.forget_blank_nodes(next.tree);
  if (contains(applied.updated, own_leaf())) {
    const LeafNode* leaf = next.tree.leaf(own_leaf());
    // Another member committed our Update, so the tree now holds the new public key. The private
    // key kept by make_update_proposal must replace the old one before the path is decrypted,
    // since the path may be encrypted to it.
    auto it = update_keys_.find(leaf->encryption_key);
    if (it == update_keys_.end()) return fail("mls: an update of our leaf that we did not make");
    next.keys.node_keys[tree_math::leaf_to_node(own_leaf())] = it->second;
  }
  next.context.epoch = epoch() + 1;
  SecretBytes commit_secret = zero_secret();
  if (commit.path) {
    const GroupParameters params{group_id(), next.context.extensions, std::nullopt, std::nullopt};
    // Merge, hash, then decrypt, in the same order as the sender: the context used for decryption
    // must already contain the tree hash with the path's new public keys.
    auto merged = merge_update_path(next.tree, committer, *commit.path, params);
    if (!merged) return fail(merged.error().context("mls: the commit's path is not valid"));
    next.context.tree_hash = TRY(tree_hash(next.tree));
    auto received =
        TRY(decrypt_update_path(next.tree, next.keys, committer, *commit.path, next.context, applied.added));
    commit_secret = std::move(received.commit_secret);
  } else {
    next.context.tree_hash = TRY(tree_hash(next.tree));
  }

  SecretBytes init_secret;
  // A joiner cannot know our init secret, so both sides take one from the HPKE export. The private
  // key derived here matches the public key that external_pub_extension puts in a GroupInfo.
  if (external) {
    if (!applied.kem_output) return fail("mls: an external commit without external init");
    auto pair = TRY(derive_external_key_pair(state_.secrets.external_secret));
    init_secret = TRY(crypto::hpke::receive_export_base(kHpkeAead, *applied.kem_output, pair.private_key, {},
                                                        as_bytes(kExternalInitLabel), kHashSize));
  } else {
    init_secret = state_.secrets.init_secret;
  }
  const SecretBytes psk_secret =
      TRY(psk_secret_of(applied.psks, [&](const PreSharedKeyId& id) -> Result<SecretBytes> { return find_psk(id); }));
  next.context.confirmed_transcript_hash = TRY(confirmed_transcript_hash(state_.interim_transcript_hash, content));
  next.secrets = TRY(derive_epoch_secrets(init_secret, commit_secret, psk_secret, next.context));
  const Bytes tag = confirmation_tag(next.secrets.confirmation_key, next.context.confirmed_transcript_hash);
  // Covers the whole derivation: a different tree, path secret, PSK or init secret gives a
  // different tag, and the commit is dropped before there is a state to merge.
  if (!crypto::constant_time_equal(tag, content.auth.confirmation_tag))
    return fail("mls: the commit's confirmation tag does not match");
  next.confirmation_tag = tag;
  next.interim_transcript_hash = TRY(interim_transcript_hash(next.context.confirmed_transcript_hash, tag));
  finish_secrets(next, config_);
  staged->next = std::move(next);
  return staged;
}

// At epoch 7 just a commit staged for epoch 8 fits, so one left over from before another merge is
// refused. The group id can be compared when `next` is present, which it is not for a commit that
// removes us.
Result<void> Group::check_staged(const StagedCommit& staged) const {
  if (!active_) return fail("mls: we are no longer a member of this group");
  if (staged.epoch != epoch() + 1) return fail("mls: the staged commit is not for this epoch");
  if (staged.next && staged.next->context.group_id != group_id())
    return fail("mls: the staged commit is for another group");
  return {};
}

// Copies the staged state and leaves the caller's object whole; the overload below moves it
// instead. In both, an empty `next` tells adopt that our membership has ended.
Result<void> Group::merge(const StagedCommit& staged) {
  TRY(check_staged(staged));
  std::optional<EpochState> next;
  if (!staged.removes_us && staged.next) next = *staged.next;
  adopt(std::move(next));
  return {};
}

Result<void> Group::merge(StagedCommit&& staged) {
  TRY(check_staged(staged));
  std::optional<EpochState> next;
  if (!staged.removes_us && staged.next) next = std::move(staged.next);
  // Moving from an optional leaves it engaged with a moved-from value. The reset makes it plainly
  // empty, so no one reads a hollow state from it.
  staged.next.reset();
  adopt(std::move(next));
  return {};
}

// Proposals, update keys and the pending commit belong to the old epoch and go even when we are
// removed. `next` is taken by value, so dropping pending_commit_ cannot destroy it. On removal
// state_ stays as it was: active_ stops messages and merges, while export_secret still answers for
// the last epoch.
void Group::adopt(std::optional<EpochState> next) {
  proposals_.clear();
  update_keys_.clear();
  pending_commit_.reset();
  if (!next) {
    active_ = false;
    return;
  }
  // With past_epochs at 2, moving from epoch 7 to 8 keeps 6 and 7 and drops 5 from the front. With
  // 0 nothing is kept, and process_past refuses late messages.
  if (config_.past_epochs > 0) {
    // The old epoch's parts move over; the tree stays for the signatures of its late messages.
    PastEpoch past;
    past.epoch = epoch();
    past.context = std::move(state_.context);
    past.tree = std::move(state_.tree);
    past.sender_data_secret = std::move(state_.secrets.sender_data_secret);
    past.secret_tree = std::move(state_.secret_tree);
    past_.push_back(std::move(past));
    while (past_.size() > config_.past_epochs) past_.pop_front();
  }
  state_ = std::move(*next);
  remember_resumption_psk();
}

// Signs afresh on each call and encodes the tree itself, as no encoded copy is at hand. Refused
// after removal, because state_ then describes an epoch the group has left.
Result<GroupInfo> Group::group_info(bool with_ratchet_tree, bool with_external_pub) const {
  if (!active_) return fail("mls: we are no longer a member of this group");
  return make_group_info(state_, signature_priv_, with_ratchet_tree, with_external_pub);
}

}  // namespace ravik::mls
