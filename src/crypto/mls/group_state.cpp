// The group's records in the client's key-value map. Every record is our own TLS-style encoding;
// secrets are written as they are, so the map must be stored where secrets may be.
#include <array>
#include <set>
#include <string>

#include "crypto/mls/group.h"
#include "crypto/primitives.h"

namespace ravik::mls {
namespace {

// A record version leads every value so that a later layout can be told apart.
constexpr std::uint8_t kRecordVersion = 1;
// The epoch and past-epoch records without their trees: each tree is a record of its own, named
// by its tree hash, written once when the group reaches it. A message then rewrites a few
// kilobytes of ratchet state, not the group's whole membership.
constexpr std::uint8_t kTreesApartVersion = 2;

// Builds a map key as text: kind "group", an id of the bytes 01 02 and field "epoch" give
// "mls/group/0102/epoch". Hex holds no slash, so the slash after the id ends it: the keys of id 01
// never share a prefix up to that slash with those of id 0102. Changing this layout would orphan
// every stored record.
Bytes key_of(std::string_view kind, ByteView id, std::string_view field = {}) {
  std::string k = "mls/";
  k += kind;
  k += '/';
  k += to_hex(id);
  if (!field.empty()) {
    k += '/';
    k += field;
  }
  return to_bytes(k);
}

// Null when the key is absent. The pointer leads into the map itself, so it must not be used after
// that entry is erased.
const Bytes* find(const Storage& storage, const Bytes& key) {
  auto it = storage.find(key);
  return it == storage.end() ? nullptr : &it->second;
}

// Takes version 1 only and leaves the reader just past the version byte. The epoch and past_epochs
// records are written as version 2 and go through open_split_record instead.
Result<Reader> open_record(const Bytes& value) {
  Reader r(value);
  if (TRY(r.u8()) != kRecordVersion) return fail("mls: stored record of an unknown version");
  return r;
}

// The version read first: the records that took their trees apart may still be of the layout
// before.
Result<std::uint8_t> open_split_record(const Bytes& value, Reader& r) {
  r = Reader(value);
  const std::uint8_t version = TRY(r.u8());
  // The caller needs the number to know where the trees are: version 1 has them inline, version 2
  // has only their hashes, inside the contexts.
  if (version != kRecordVersion && version != kTreesApartVersion) return fail("mls: stored record of an unknown version");
  return version;
}

// The records every group has, besides its trees.
constexpr std::array kGroupFields{"epoch", "past_epochs", "proposals", "pending_commit", "psks"};

std::string tree_field(ByteView tree_hash) { return "tree/" + to_hex(tree_hash); }

// Where the trees of a group start among the map's keys.
Bytes tree_prefix(ByteView group_id) { return key_of("group", group_id, "tree/"); }

// Erases the group's tree records but those in `keep` (all of them without it).
void erase_trees(Storage& storage, ByteView group_id, const std::set<Bytes, BytesLess>* keep) {
  // The map is ordered by bytes, so all keys with this prefix stand side by side, and lower_bound
  // finds the first of them. The walk ends at the first key that does not start with the prefix.
  const Bytes prefix = tree_prefix(group_id);
  auto it = storage.lower_bound(prefix);
  // The size is compared first because std::equal reads prefix.size() bytes of the key, which a
  // shorter key does not have.
  while (it != storage.end() && it->first.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), it->first.begin())) {
    if (keep != nullptr && keep->contains(it->first)) {
      ++it;
      continue;
    }
    // Wiped before the erase, which frees the buffer; erase then hands back the next entry, as the
    // old iterator is no longer valid.
    crypto::wipe(it->second.data(), it->second.size());
    it = storage.erase(it);
  }
}

// The trees of a group's records: decoded from the tree record of `tree_hash`.
Result<PublicTree> stored_tree(const Storage& storage, ByteView group_id, ByteView tree_hash) {
  // The hash comes from a GroupContext in the epoch or past_epochs record, so those records can be
  // read only while the trees they name are still in the map.
  const Bytes* value = find(storage, key_of("group", group_id, tree_field(tree_hash)));
  if (!value) return fail("mls: a tree of the group is missing");
  Reader r = TRY(open_record(*value));
  auto data = TRY(r.opaque());
  TRY(r.finish());
  return PublicTree::decode(data);
}

void write_secret(Writer& w, const SecretBytes& s) { w.opaque(s); }
Result<void> read_secret(Reader& r, SecretBytes& s) {
  s = SecretBytes(TRY(r.opaque()));
  return {};
}

// The epoch secrets in their stored order.
template <class Secrets>
auto secret_fields(Secrets& s) {
  // One list serves writing and reading, so the two cannot drift apart; as a template it yields
  // const pointers for a const EpochSecrets. The fields carry no names in the record, so
  // reordering, adding or removing one changes the layout and needs a new record version.
  return std::array{&s.joiner_secret,   &s.welcome_secret,      &s.sender_data_secret, &s.encryption_secret,
                    &s.exporter_secret, &s.epoch_authenticator, &s.external_secret,    &s.confirmation_key,
                    &s.membership_key,  &s.resumption_psk,      &s.init_secret};
}

void write_secrets(Writer& w, const EpochSecrets& s) {
  for (const SecretBytes* v : secret_fields(s)) write_secret(w, *v);
}
Result<void> read_secrets(Reader& r, EpochSecrets& s) {
  for (SecretBytes* v : secret_fields(s)) TRY(read_secret(r, *v));
  return {};
}

Result<void> write_tree(Writer& w, const PublicTree& tree) {
  w.opaque(TRY(tree.encode()));
  return {};
}
Result<PublicTree> read_tree(Reader& r) {
  auto data = TRY(r.opaque());
  return PublicTree::decode(data);
}

Result<void> write_secret_tree(Writer& w, const std::optional<SecretTree>& tree) {
  // A presence byte comes first, 1 or 0, and the encoded state follows only after a 1.
  w.u8(tree ? 1 : 0);
  if (tree) w.opaque(TRY(tree->encode_state()));
  return {};
}
Result<void> read_secret_tree(Reader& r, std::optional<SecretTree>& tree, RatchetLimits limits) {
  // Cleared first, so that a record without a secret tree leaves none behind from an earlier
  // value.
  tree.reset();
  if (TRY(read_presence(r))) {
    auto data = TRY(r.opaque());
    // The limits are not in the record: they come from the configuration given at load, so a group
    // can be reopened with other ratchet limits than it was saved with.
    tree = TRY(SecretTree::decode_state(data, limits));
  }
  return {};
}

// With `with_tree` false the tree is left to its own record.
Result<void> write_epoch(Writer& w, const EpochState& s, bool with_tree = true) {
  // The context must stay first: load_records reads it ahead to learn the tree hash before it
  // calls read_epoch.
  write(w, s.context);
  if (with_tree) TRY(write_tree(w, s.tree));
  w.u32(s.keys.leaf_index);
  // The count goes before the node and key pairs, since read_epoch has no other way to tell where
  // they end and the secrets begin.
  w.u32(static_cast<std::uint32_t>(s.keys.node_keys.size()));
  for (const auto& [node, key] : s.keys.node_keys) {
    w.u32(node);
    write_secret(w, key);
  }
  write_secrets(w, s.secrets);
  TRY(write_secret_tree(w, s.secret_tree));
  w.opaque(s.interim_transcript_hash);
  w.opaque(s.confirmation_tag);
  return {};
}

// `tree`: the epoch's tree when the record does not carry it.
Result<void> read_epoch(Reader& r, EpochState& s, RatchetLimits limits, std::optional<PublicTree> tree = std::nullopt) {
  TRY(read(r, s.context));
  // A tree passed in means the record has none inline. Passing none for a record written without
  // its tree would make read_tree take the leaf index and what follows for a tree.
  s.tree = tree ? std::move(*tree) : TRY(read_tree(r));
  s.keys.leaf_index = TRY(r.u32());
  const auto count = TRY(r.u32());
  s.keys.node_keys.clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto node = TRY(r.u32());
    // The entry is made first and filled in place; a node listed twice ends up with the later key.
    TRY(read_secret(r, s.keys.node_keys[node]));
  }
  TRY(read_secrets(r, s.secrets));
  TRY(read_secret_tree(r, s.secret_tree, limits));
  // A missing secret tree is refused here even though write_secret_tree can record one. The leaf
  // counts must match too: a secret tree for 8 leaves beside a ratchet tree of 4 fails the load.
  if (!s.secret_tree || s.secret_tree->leaf_count() != s.tree.leaf_count()) {
    return fail("mls: stored secret tree does not fit the ratchet tree");
  }
  s.interim_transcript_hash = TRY(r.opaque());
  s.confirmation_tag = TRY(r.opaque());
  // A stored state is trusted no more than a received one: its keys must fit its tree.
  if (!s.tree.leaf(s.keys.leaf_index)) return fail("mls: stored state without our leaf");
  TRY(s.keys.check(s.tree));
  return {};
}

// The field order here is the layout that read_staged expects, so both must change together.
Result<void> write_staged(Writer& w, const StagedCommit& s) {
  w.u64(s.epoch);
  write(w, s.sender);
  write(w, s.proposals);
  write(w, s.added);
  write(w, s.removed);
  write(w, s.updated);
  w.u8(s.removes_us ? 1 : 0);
  w.u8(s.external ? 1 : 0);
  w.opaque(s.confirmation_tag);
  w.u8(s.next ? 1 : 0);
  // The staged epoch keeps its tree inline, by the default of with_tree. Its tree is not among
  // those save() keeps as separate records, so a pending commit has to carry everything merging it
  // needs.
  if (s.next) TRY(write_epoch(w, *s.next));
  return {};
}

Result<void> read_staged(Reader& r, StagedCommit& s, RatchetLimits limits) {
  s.epoch = TRY(r.u64());
  TRY(read(r, s.sender));
  TRY(read(r, s.proposals));
  TRY(read(r, s.added));
  TRY(read(r, s.removed));
  TRY(read(r, s.updated));
  s.removes_us = TRY(read_presence(r));
  s.external = TRY(read_presence(r));
  s.confirmation_tag = TRY(r.opaque());
  // Without a next epoch, s.next stays empty, which is the form of a commit that removes us.
  if (TRY(read_presence(r))) {
    EpochState next;
    TRY(read_epoch(r, next, limits));
    s.next = std::move(next);
  }
  return {};
}

}  // namespace

// The package is filed under the ref computed from it, the same value load_key_package and
// forget_key_package take. If the ref or the encoding fails, the map stays as it was.
void store_key_package(Storage& storage, const KeyPackagePrivate& kp) {
  auto ref = make_key_package_ref(kp.key_package);
  if (!ref) return;
  Writer w;
  w.u8(kRecordVersion);
  write(w, kp.key_package);
  write_secret(w, kp.init_priv);
  write_secret(w, kp.encryption_priv);
  write_secret(w, kp.signature_priv);
  auto value = std::move(w).finish();
  if (value) put_record(storage, key_of("key_package", *ref), std::move(*value));
}

Result<KeyPackagePrivate> load_key_package(const Storage& storage, ByteView key_package_ref) {
  const Bytes* value = find(storage, key_of("key_package", key_package_ref));
  if (!value) return fail("mls: no such key package");
  Reader r = TRY(open_record(*value));
  KeyPackagePrivate kp;
  TRY(read(r, kp.key_package));
  TRY(read_secret(r, kp.init_priv));
  TRY(read_secret(r, kp.encryption_priv));
  TRY(read_secret(r, kp.signature_priv));
  TRY(r.finish());
  // A group joined with it saves this key as the leaf's signature key, over the device's own.
  auto derived = TRY(crypto::ed25519::public_from_seed(kp.signature_priv));
  if (derived != kp.key_package.leaf_node.signature_key) {
    return fail("mls: stored key package's signature key does not match its leaf");
  }
  return kp;
}

void forget_key_package(Storage& storage, ByteView key_package_ref) {
  erase_record(storage, key_of("key_package", key_package_ref));
}

// The two keys are not compared here; load_signature_key does that when it reads the record back.
void store_signature_key(Storage& storage, ByteView public_key, ByteView private_key) {
  Writer w;
  w.u8(kRecordVersion);
  w.opaque(private_key);
  auto value = std::move(w).finish();
  if (value) put_record(storage, key_of("signature_key", public_key), std::move(*value));
}

Result<SecretBytes> load_signature_key(const Storage& storage, ByteView public_key) {
  const Bytes* value = find(storage, key_of("signature_key", public_key));
  if (!value) return fail("mls: no such signature key");
  Reader r = TRY(open_record(*value));
  SecretBytes key(TRY(r.opaque()));
  TRY(r.finish());
  // The public key is derived again from the stored seed and compared with the one asked for, so a
  // damaged or misfiled record fails here and not later as signatures nobody can verify.
  auto derived = TRY(crypto::ed25519::public_from_seed(key));
  if (!std::equal(derived.begin(), derived.end(), public_key.begin(), public_key.end())) {
    return fail("mls: stored signature key does not match its public key");
  }
  return key;
}

Result<void> Group::save(Storage& storage) const {
  const Bytes& id = group_id();
  // Null when the tree has no leaf of ours. The epoch record then gets an empty signature key, and
  // no private key is stored below.
  const LeafNode* own = state_.tree.leaf(own_leaf());
  Storage records;

  // The trees of this epoch and the kept earlier ones, each under its tree hash; one already
  // stored is the same tree and is not encoded again.
  std::set<Bytes, BytesLess> trees;
  auto keep_tree = [&](const GroupContext& context, const PublicTree& tree) -> Result<void> {
    Bytes key = key_of("group", id, tree_field(context.tree_hash));
    // The insert has to run before the lookup: it marks the tree as in use even when it is already
    // stored, and erase_trees at the end removes every tree not marked. With epochs whose hashes
    // are A, A and B, the first A and B are encoded, and the second A returns here because the
    // insert finds it present.
    if (!trees.insert(key).second || find(storage, key)) return {};
    Writer w;
    w.u8(kRecordVersion);
    TRY(write_tree(w, tree));
    records[std::move(key)] = TRY(std::move(w).finish());
    return {};
  };
  TRY(keep_tree(state_.context, state_.tree));
  for (const auto& p : past_) TRY(keep_tree(p.context, p.tree));

  // The current epoch: context, keys, secrets.
  {
    Writer w;
    w.u8(kTreesApartVersion);
    w.u8(active_ ? 1 : 0);
    // Only the public key goes in this record. load_records uses it to find the private key, which
    // has a record of its own.
    w.opaque(own ? own->signature_key : Bytes{});
    TRY(write_epoch(w, state_, false));
    records[key_of("group", id, "epoch")] = TRY(std::move(w).finish());
  }
  {
    Writer w;
    w.u8(kTreesApartVersion);
    // Written from front to back; loading keeps this order and relies on it when it drops surplus
    // epochs.
    w.u32(static_cast<std::uint32_t>(past_.size()));
    for (const auto& p : past_) {
      w.u64(p.epoch);
      write(w, p.context);
      write_secret(w, p.sender_data_secret);
      TRY(write_secret_tree(w, p.secret_tree));
    }
    records[key_of("group", id, "past_epochs")] = TRY(std::move(w).finish());
  }
  {
    Writer w;
    w.u8(kRecordVersion);
    w.u32(static_cast<std::uint32_t>(proposals_.size()));
    for (const auto& c : proposals_) {
      w.opaque(c.ref);
      write(w, c.proposal);
      write(w, c.sender);
    }
    // The private keys of our own Updates are saved beside the cached proposals. Without them, an
    // Update committed after a restart would give us a leaf whose private key is lost.
    w.u32(static_cast<std::uint32_t>(update_keys_.size()));
    for (const auto& [pub, priv] : update_keys_) {
      w.opaque(pub);
      write_secret(w, priv);
    }
    records[key_of("group", id, "proposals")] = TRY(std::move(w).finish());
  }
  {
    Writer w;
    w.u8(kRecordVersion);
    w.u8(pending_commit_ ? 1 : 0);
    if (pending_commit_) TRY(write_staged(w, *pending_commit_));
    records[key_of("group", id, "pending_commit")] = TRY(std::move(w).finish());
  }
  {
    Writer w;
    w.u8(kRecordVersion);
    w.u32(static_cast<std::uint32_t>(resumption_psks_.size()));
    for (const auto& [e, psk] : resumption_psks_) {
      w.u64(e);
      write_secret(w, psk);
    }
    w.u32(static_cast<std::uint32_t>(external_psks_.size()));
    for (const auto& [psk_id, psk] : external_psks_) {
      w.opaque(psk_id);
      write_secret(w, psk);
    }
    records[key_of("group", id, "psks")] = TRY(std::move(w).finish());
  }
  // Everything is encoded before the map changes, so a failure leaves the old records whole.
  for (auto& [k, v] : records) put_record(storage, k, std::move(v));
  // This record lies outside the group's own keys, under "mls/signature_key/", so Group::erase
  // leaves it in the map.
  if (own) store_signature_key(storage, own->signature_key, signature_priv_);
  // Trees of epochs no longer kept go.
  erase_trees(storage, id, &trees);
  return {};
}

Result<Group> Group::load(const Storage& storage, ByteView group_id, GroupConfig config) {
  Group g;
  // Set before the records are read, since load_records takes the ratchet limits and the number of
  // past epochs from it. The configuration itself is not stored, so the caller gives it at each
  // load.
  g.config_ = config;
  auto loaded = g.load_records(storage, group_id);
  if (!loaded) return fail(loaded.error().context("mls: the stored group does not load"));
  return g;
}

Result<void> Group::load_records(const Storage& storage, ByteView id) {
  // For the records that exist in version 1 only. The epoch and past_epochs records are looked up
  // by hand below, as they may have either version.
  auto record = [&](std::string_view field) -> Result<Reader> {
    const Bytes* value = find(storage, key_of("group", id, field));
    if (!value) return fail("mls: a record of the group is missing");
    return open_record(*value);
  };
  {
    const Bytes* value = find(storage, key_of("group", id, "epoch"));
    if (!value) return fail("mls: a record of the group is missing");
    Reader r(*value);
    const std::uint8_t version = TRY(open_split_record(*value, r));
    active_ = TRY(read_presence(r));
    const Bytes signature_pub = TRY(r.opaque());
    std::optional<PublicTree> tree;
    if (version == kTreesApartVersion) {
      // The context comes first and names the tree.
      Reader ahead = r;
      GroupContext context;
      // Read through a copy of the reader, so `r` still stands before the context and read_epoch
      // can read it again as usual.
      TRY(read(ahead, context));
      tree = TRY(stored_tree(storage, id, context.tree_hash));
    }
    TRY(read_epoch(r, state_, config_.ratchet, std::move(tree)));
    TRY(r.finish());
    // The key the record was found under is not proof of its content, so the id inside must match
    // as well. Sizes are compared first, because std::equal reads id.size() bytes of the stored
    // id.
    if (state_.context.group_id.size() != id.size() ||
        !std::equal(id.begin(), id.end(), state_.context.group_id.begin())) {
      return fail("mls: the stored group has another id");
    }
    if (state_.tree.leaf(own_leaf())->signature_key != signature_pub)
      return fail("mls: stored signature key is not our leaf's");
    // A group whose private signature key is missing from the map does not load at all.
    signature_priv_ = TRY(load_signature_key(storage, signature_pub));
  }
  {
    const Bytes* value = find(storage, key_of("group", id, "past_epochs"));
    if (!value) return fail("mls: a record of the group is missing");
    Reader r(*value);
    const std::uint8_t version = TRY(open_split_record(*value, r));
    const auto count = TRY(r.u32());
    past_.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
      PastEpoch p;
      p.epoch = TRY(r.u64());
      TRY(read(r, p.context));
      p.tree = version == kTreesApartVersion ? TRY(stored_tree(storage, id, p.context.tree_hash)) : TRY(read_tree(r));
      TRY(read_secret(r, p.sender_data_secret));
      TRY(read_secret_tree(r, p.secret_tree, config_.ratchet));
      // Kept in stored order, so the trim after the loop drops from the front: with 4 stored
      // epochs and past_epochs of 2, the first two are decoded and then discarded.
      past_.push_back(std::move(p));
    }
    TRY(r.finish());
    while (past_.size() > config_.past_epochs) past_.pop_front();
  }
  {
    Reader r = TRY(record("proposals"));
    const auto count = TRY(r.u32());
    proposals_.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
      CachedProposal c;
      c.ref = TRY(r.opaque());
      TRY(read(r, c.proposal));
      TRY(read(r, c.sender));
      proposals_.push_back(std::move(c));
    }
    const auto keys = TRY(r.u32());
    update_keys_.clear();
    for (std::uint32_t i = 0; i < keys; ++i) {
      Bytes pub = TRY(r.opaque());
      TRY(read_secret(r, update_keys_[pub]));
    }
    TRY(r.finish());
  }
  {
    Reader r = TRY(record("pending_commit"));
    pending_commit_.reset();
    if (TRY(read_presence(r))) {
      // Read into a fresh object that becomes the pending commit only once it is complete; a
      // failure halfway leaves pending_commit_ empty.
      auto staged = std::make_shared<StagedCommit>();
      TRY(read_staged(r, *staged, config_.ratchet));
      pending_commit_ = std::move(staged);
    }
    TRY(r.finish());
  }
  {
    Reader r = TRY(record("psks"));
    const auto count = TRY(r.u32());
    resumption_psks_.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto e = TRY(r.u64());
      TRY(read_secret(r, resumption_psks_[e]));
    }
    const auto external = TRY(r.u32());
    external_psks_.clear();
    for (std::uint32_t i = 0; i < external; ++i) {
      Bytes psk_id = TRY(r.opaque());
      TRY(read_secret(r, external_psks_[psk_id]));
    }
    TRY(r.finish());
  }
  return {};
}

// Looks only for the epoch record and decodes nothing, so a true result does not promise that
// load() succeeds.
bool Group::stored(const Storage& storage, ByteView group_id) {
  return find(storage, key_of("group", group_id, "epoch")) != nullptr;
}

void Group::erase(Storage& storage, ByteView group_id) {
  for (const char* field : kGroupFields) {
    erase_record(storage, key_of("group", group_id, field));
  }
  erase_trees(storage, group_id, nullptr);
}

namespace {

// The values of the group's own records and of its leaf's signature key; none when one is missing.
std::optional<std::vector<const Bytes*>> group_records(const Storage& storage, ByteView group_id,
                                                       const Group& group) {
  // The leaf is taken from the group in memory, not from the map, since its signature key names
  // the last record to look up.
  const LeafNode* own = group.tree().leaf(group.own_leaf());
  if (own == nullptr) return std::nullopt;
  std::vector<const Bytes*> out;
  // The order matters: GroupCache compares these values with its kept ones by position. Tree
  // records are left out, but a version 2 epoch or past_epochs record holds the tree hashes in its
  // contexts, so moving to another tree changes a record that is compared.
  for (const char* field : kGroupFields) out.push_back(find(storage, key_of("group", group_id, field)));
  out.push_back(find(storage, key_of("signature_key", own->signature_key)));
  if (std::find(out.begin(), out.end(), nullptr) != out.end()) return std::nullopt;
  return out;
}

}  // namespace

GroupCache::Entry::~Entry() {
  for (Bytes& value : records) crypto::wipe(value.data(), value.size());
}

Result<Group> GroupCache::load(const Storage& storage, ByteView group_id, const GroupConfig& config) {
  // The lock covers only the lookup. It is released before the slow decoding, so other groups are
  // not held up, and it must be, because keep() takes the same non-recursive mutex. Two threads
  // that miss on one id both decode it, and the later keep() wins.
  const Bytes id(group_id.begin(), group_id.end());
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    // An entry made under another configuration counts as a miss, because the ratchet limits and
    // the number of past epochs shape what a load produces.
    if (it != entries_.end() && it->second->config == config) {
      const Entry& entry = *it->second;
      auto now = group_records(storage, group_id, entry.group);
      // All six values, the five group fields and the signature key, are compared in full. One
      // changed byte in any of them leads to a fresh load.
      const bool same = now && now->size() == entry.records.size() &&
                        std::equal(now->begin(), now->end(), entry.records.begin(),
                                   [](const Bytes* stored, const Bytes& kept) { return *stored == kept; });
      // The caller gets a copy, made while the lock is held, so its later sends and merges do not
      // touch the kept group.
      if (same) return entry.group;
      // Its records are gone (the group was left): so is the copy.
      if (!now) entries_.erase(it);
    }
  }
  Group group = TRY(Group::load(storage, group_id, config));
  keep(storage, group, config);
  return group;
}

// The order of calls matters: keep() pairs this group with whatever the map holds now. Called
// before save(), it would tie the newer group to the older records, and a later load would return
// a state that was never stored.
void GroupCache::saved(const Storage& storage, const Group& group) { keep(storage, group, group.config_); }

void GroupCache::keep(const Storage& storage, const Group& group, const GroupConfig& config) {
  std::lock_guard lock(mutex_);
  // The old entry goes first, so that neither early return below can leave an outdated copy
  // behind.
  entries_.erase(group.group_id());
  // A pending commit is shared between copies; such a group is read from its records each time.
  if (group.pending_commit_) return;
  auto now = group_records(storage, group.group_id(), group);
  if (!now) return;
  std::vector<Bytes> records;
  // The values are copied, not pointed to, because the comparison in load() needs them as they
  // were even after the map has changed.
  for (const Bytes* value : *now) records.push_back(*value);
  entries_.emplace(group.group_id(), std::unique_ptr<Entry>(new Entry{std::move(records), config, group}));
}

// Inserts or replaces. A replaced value is wiped before the assignment, since moving the new one
// in lets go of the old buffer with its secrets still readable.
void put_record(Storage& storage, Bytes key, Bytes value) {
  auto it = storage.find(key);
  if (it == storage.end()) {
    storage.emplace(std::move(key), std::move(value));
    return;
  }
  crypto::wipe(it->second.data(), it->second.size());
  it->second = std::move(value);
}

// A key that is not there is no error. The view is copied into a Bytes because the map is searched
// by its own key type.
void erase_record(Storage& storage, ByteView key) {
  auto it = storage.find(Bytes(key.begin(), key.end()));
  if (it == storage.end()) return;
  crypto::wipe(it->second.data(), it->second.size());
  storage.erase(it);
}

void wipe_storage(Storage& storage) noexcept {
  // Only the values are wiped; the keys made by key_of hold names and hex forms of ids, refs,
  // public keys and tree hashes. Wiping must come before clear(), which frees the buffers.
  for (auto& [key, value] : storage) crypto::wipe(value.data(), value.size());
  storage.clear();
}

}  // namespace ravik::mls
