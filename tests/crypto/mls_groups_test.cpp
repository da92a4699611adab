// Conversation groups between devices that each keep their whole MLS state in their own
// key-value table: creating, joining, messaging, adding, removing, rejoining by external commit,
// and carrying on after every device restarts from what it saved.
#include "support/error_text.h"
#include "crypto/mls_groups.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/key_packages.h"
#include "crypto/mls/ratchet_tree.h"
#include "crypto/mls/tls_codec.h"
#include "i18n/i18n.h"
#include "memory_kv_store.h"
#include "support/run_async.h"

namespace ravik::mls {
namespace mls_groups_test {

using crypto::testing::MemoryKvStore;
using ravik::testing::run_async;

// Simulates several devices in one process and checks what members can read, which leaves a commit
// reports and what survives a restart. The test itself is the delivery service: Welcomes, trees,
// commits and messages pass between devices as byte strings, in whatever order the test picks. The
// maker of a commit is in the new epoch when the call returns, while a receiver must process the
// commit and then merge it. Two devices therefore read each other's new messages and agree on a
// media key once both have reached the same epoch. Device wraps these steps with their checks, and
// the tests call the plain functions where they need to see a refusal or a state halfway.
const Bytes kGroupId = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// One client. kv plays the disk and outlives a restart; ctx and group are the memory that a
// restart throws away.
struct Device {
  std::string identity;
  std::shared_ptr<MemoryKvStore> kv = std::make_shared<MemoryKvStore>();
  MlsContext ctx;
  // Empty until join or the test sets it. receive, send and media_key dereference it unchecked, so
  // they must come after that.
  std::optional<GroupState> group;

  explicit Device(std::string id) : identity(std::move(id)) { start(); }

  // Runs at construction and again on restart, where the table already holds the identity. It
  // throws because a failed ASSERT_ would only return from here and let the constructor finish
  // with an unusable ctx.
  void start() {
    auto loaded = run_async(load_or_create(kv, to_bytes(identity)));
    if (!loaded) throw std::runtime_error(loaded.error().chain_text());
    ctx = std::move(*loaded);
  }
  // The claimed form of a fresh key package, as another device reads it from the node.
  KeyPackage claimed_by(const Device& other) {
    auto kp = key_package(ctx);
    EXPECT_TRUE(kp) << kp.error().chain_text();
    auto bytes = encode_key_package(*kp);
    EXPECT_TRUE(bytes);
    // Saved before the package is handed out: its private keys must outlast a restart that falls
    // between the claim and the Welcome.
    EXPECT_TRUE(run_async(save_mls_storage(ctx.provider->storage, kv)));
    // Decoded with the claimer's context, and the decoded copy is returned, so the group is built
    // from what crossed the wire and not from this device's own object.
    auto decoded = decode_key_package(other.ctx, *bytes);
    EXPECT_TRUE(decoded) << decoded.error().chain_text();
    return *decoded;
  }
  // The tree comes as separate bytes because the Welcome does not carry it. On failure group is
  // left as it was, and the test goes on unless it checks group itself.
  void join(const Bytes& welcome, const Bytes& tree) {
    auto w = decode_welcome(welcome);
    ASSERT_TRUE(w) << w.error().chain_text();
    auto g = join_group_from_welcome(ctx, *w, tree);
    ASSERT_TRUE(g) << g.error().chain_text();
    group = std::move(*g);
  }
  // Hands back the bare result so that tests can look at refusals. A commit received this way is
  // only staged, and the epoch stays until merge_commit.
  Result<IncomingMessage> receive(const Bytes& message) { return process_incoming(*ctx.provider, *group, message); }
  // Processes and merges a commit, returning its new leaves.
  std::vector<NewLeaf> accept_commit(const Bytes& commit) {
    auto in = receive(commit);
    EXPECT_TRUE(in) << identity << ": " << in.error().chain_text();
    // ASSERT_ cannot be used in a function that returns a value, so each failed check is recorded
    // by EXPECT_ and followed by an early return.
    if (!in) return {};
    auto* c = std::get_if<incoming::Commit>(&*in);
    EXPECT_NE(c, nullptr);
    if (!c) return {};
    // Read before the merge, since one commit must move the group by exactly one epoch.
    const std::uint64_t before = group->epoch();
    auto merged = merge_commit(*ctx.provider, *group, c->staged);
    EXPECT_TRUE(merged) << merged.error().chain_text();
    EXPECT_EQ(group->epoch(), before + 1);
    return c->new_leaves;
  }
  // A key package made as other clients make theirs: with extensions of its own that its leaf
  // does not list (GREASE values), claimed by another device.
  KeyPackage greased_claimed_by(const Device& other) {
    // One extension has a body and the other is empty, so both shapes have to survive encoding and
    // decoding.
    const std::vector<Extension> grease = {{0x0a0a, to_bytes("random filler")}, {0x2a2a, {}}};
    auto made = make_key_package(own_leaf_options(ctx), ctx.signer.private_key, grease);
    EXPECT_TRUE(made) << made.error().chain_text();
    EXPECT_TRUE(make_key_package_ref(made->key_package));
    // make_key_package is given no storage, so the result is stored by hand; otherwise the private
    // keys would be missing when the Welcome arrives.
    ctx.provider->storage.write([&](Storage& map) { store_key_package(map, *made); });
    EXPECT_TRUE(run_async(save_mls_storage(ctx.provider->storage, kv)));
    auto bytes = encode_key_package(made->key_package);
    EXPECT_TRUE(bytes);
    auto decoded = decode_key_package(other.ctx, *bytes);
    EXPECT_TRUE(decoded) << decoded.error().chain_text();
    if (!decoded) return made->key_package;
    // Unknown extensions must come through unchanged and in order. The package's signature covers
    // them, so dropping one would make it invalid.
    EXPECT_EQ(decoded->extensions, grease);
    // The leaf does not claim support for the first value, so the package has to be accepted
    // without such a claim.
    EXPECT_EQ(std::ranges::count(decoded->leaf_node.capabilities.extensions, 0x0a0a), 0);
    return *decoded;
  }
  // Each call moves the sender's ratchet on, so sending the same text twice gives two different
  // messages. Failure gives empty bytes, which the reader then fails to parse.
  Bytes send(std::string_view text) {
    auto m = encrypt_message(ctx, *group, as_bytes(text));
    EXPECT_TRUE(m) << m.error().chain_text();
    return m ? *m : Bytes{};
  }
  Bytes read(const Bytes& message) {
    auto in = receive(message);
    EXPECT_TRUE(in) << identity << ": " << in.error().chain_text();
    if (!in) return {};
    auto* a = std::get_if<incoming::Application>(&*in);
    EXPECT_NE(a, nullptr);
    return a ? a->data : Bytes{};
  }
  // Saves, forgets everything in memory and starts again from the table alone.
  void restart() {
    ASSERT_TRUE(run_async(save_mls_storage(ctx.provider->storage, kv)));
    // Copied before the reset, because the id is what load_group needs to find the group again.
    const Bytes id = group ? group->group_id() : Bytes{};
    group.reset();
    ctx = {};
    start();
    // A device that has not joined yet, such as one that has only published a key package, has no
    // id and comes back without a group.
    if (!id.empty()) {
      auto g = load_group(*ctx.provider, id);
      ASSERT_TRUE(g) << identity << ": " << g.error().chain_text();
      group = std::move(*g);
    }
  }
  Bytes media_key() {
    // Exported from the current epoch's secrets, so devices that have merged different commits get
    // different keys.
    auto k = export_sframe_key(ctx, *group, kGroupId);
    EXPECT_TRUE(k) << k.error().chain_text();
    return k ? Bytes(k->begin(), k->end()) : Bytes{};
  }
};

// Needs all the devices in one epoch. Each message is encrypted once and read by all the others:
// three devices make three messages and six reads.
void everyone_reads_everyone(const std::vector<Device*>& devices) {
  for (Device* from : devices) {
    const std::string text = "from " + from->identity + " in epoch " + std::to_string(from->group->epoch());
    const Bytes message = from->send(text);
    for (Device* to : devices) {
      // A sender cannot read its own message back, as encrypting has already used up that
      // message's key.
      if (to == from) continue;
      EXPECT_EQ(to->read(message), to_bytes(text)) << to->identity << " reading " << from->identity;
    }
  }
}


class MlsGroupsTest : public ::testing::Test {
 protected:
  // The tests compare error texts with English strings, so the language is fixed before each one.
  void SetUp() override { ASSERT_TRUE(i18n::set_language("en")); }
};

TEST_F(MlsGroupsTest, AnApplicationMessageNamesItsSenderAndOneOfALaterEpochIsAhead) {
  Device alice("alice@node.example"), bob("bob@node.example"), carol("carol@node.example");
  auto created = create_group_with_members(alice.ctx, kGroupId, {bob.claimed_by(alice)});
  ASSERT_TRUE(created) << error_of(created);
  alice.group = std::move(created->group);
  bob.join(created->welcome, created->ratchet_tree);
  // Kept back and read only after the commit, when its epoch has become a past one.
  const Bytes before_commit = alice.send("of the first epoch");

  auto added = add_members_to_group(alice.ctx, *alice.group, {carol.claimed_by(alice)});
  ASSERT_TRUE(added) << error_of(added);
  const Bytes after_commit = alice.send("of the next epoch");

  // Served before the commit: it is recognised, not consumed, and reads once the commit is in.
  const std::uint64_t epoch = bob.group->epoch();
  auto early = bob.receive(after_commit);
  ASSERT_TRUE(early) << error_of(early);
  auto* ahead = std::get_if<incoming::Ahead>(&*early);
  ASSERT_NE(ahead, nullptr);
  EXPECT_EQ(ahead->epoch, epoch + 1);
  bob.accept_commit(added->commit);
  // after_commit goes first: it was already offered once, and reading it now shows that the early
  // try used up no key. before_commit then needs the secrets Bob kept from the epoch he has left.
  for (const Bytes* message : {&after_commit, &before_commit}) {
    auto in = bob.receive(*message);
    ASSERT_TRUE(in) << error_of(in);
    auto* app = std::get_if<incoming::Application>(&*in);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->sender_identity, "alice@node.example");
    EXPECT_EQ(app->sender_leaf, alice.group->own_leaf());
  }
}

TEST_F(MlsGroupsTest, ThreeDevicesFromCreationToRestart) {
  Device alice("alice@node.example"), bob("bob@node.example"), carol("carol@node.example");

  // Alice creates the conversation with Bob's claimed key package; Bob joins from the Welcome
  // and the tree beside it.
  auto created = create_group_with_members(alice.ctx, kGroupId, {bob.claimed_by(alice)});
  ASSERT_TRUE(created) << error_of(created);
  ASSERT_FALSE(created->welcome.empty());
  alice.group = std::move(created->group);
  bob.join(created->welcome, created->ratchet_tree);
  ASSERT_TRUE(bob.group);
  EXPECT_EQ(bob.group->epoch(), alice.group->epoch());
  everyone_reads_everyone({&alice, &bob});

  // Alice adds Carol; Bob stages the commit and sees Carol's leaf (an add alone carries no path,
  // so Alice's leaf stays as it was), and the epoch moves only when he merges.
  auto added = add_members_to_group(alice.ctx, *alice.group, {carol.claimed_by(alice)});
  ASSERT_TRUE(added) << error_of(added);
  {
    const std::uint64_t epoch = bob.group->epoch();
    auto in = bob.receive(added->commit);
    ASSERT_TRUE(in) << error_of(in);
    auto* commit = std::get_if<incoming::Commit>(&*in);
    ASSERT_NE(commit, nullptr);
    // Processing has staged the commit, but Bob still stands in the old epoch and could look at
    // the new leaves before he accepts them.
    EXPECT_EQ(bob.group->epoch(), epoch);
    ASSERT_EQ(commit->new_leaves.size(), 1u);
    EXPECT_EQ(commit->new_leaves[0].identity, "carol@node.example");
    EXPECT_EQ(commit->new_leaves[0].signature_key, signer_public_key(carol.ctx));
    ASSERT_TRUE(merge_commit(*bob.ctx.provider, *bob.group, commit->staged));
    EXPECT_EQ(bob.group->epoch(), epoch + 1);
    // The same commit again, now of a past epoch, is refused.
    auto again = bob.receive(added->commit);
    ASSERT_FALSE(again);
    // With position 0, rfind can match only at the very start, so this checks the prefix and
    // leaves the cause after it open. The same idiom is used in the tests below.
    EXPECT_EQ(again.error().chain_text().rfind("could not process the message: ", 0), 0u) << error_of(again);
  }
  // Carol restarts between publishing her key package and the Welcome: its secrets were saved.
  carol.restart();
  carol.join(added->welcome, added->ratchet_tree);
  everyone_reads_everyone({&alice, &bob, &carol});

  // One media key for the epoch on every member, another after the next commit.
  const Bytes key = alice.media_key();
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(bob.media_key(), key);
  EXPECT_EQ(carol.media_key(), key);

  // Alice removes Bob. Carol sees only Alice's leaf; Bob learns he is out.
  const auto bob_leaf = member_leaf_index(*alice.group, signer_public_key(bob.ctx));
  ASSERT_TRUE(bob_leaf);
  EXPECT_EQ(member_leaf_indices(*alice.group, "bob", "node.example"), std::vector<std::uint32_t>{*bob_leaf});
  auto removed = remove_members_from_group(alice.ctx, *alice.group, {*bob_leaf});
  ASSERT_TRUE(removed) << error_of(removed);
  {
    auto leaves = carol.accept_commit(*removed);
    ASSERT_EQ(leaves.size(), 1u);
    EXPECT_EQ(leaves[0].identity, "alice@node.example");
  }
  {
    // Bob uses receive and not accept_commit because removes_us has to be seen on the staged
    // commit before it is merged.
    auto in = bob.receive(*removed);
    ASSERT_TRUE(in) << error_of(in);
    auto* commit = std::get_if<incoming::Commit>(&*in);
    ASSERT_NE(commit, nullptr);
    EXPECT_TRUE(commit->staged->removes_us);
    ASSERT_TRUE(merge_commit(*bob.ctx.provider, *bob.group, commit->staged));
  }
  // Merging his own removal leaves Bob with a group object that is inactive and exports no key.
  // Ask active() before using such a group.
  EXPECT_FALSE(bob.group->active());
  EXPECT_FALSE(export_sframe_key(bob.ctx, *bob.group, kGroupId));
  EXPECT_NE(alice.media_key(), key);
  EXPECT_EQ(carol.media_key(), alice.media_key());
  // Listed in leaf order with the removed leaf left out, so Carol follows Alice directly.
  EXPECT_EQ(member_signature_keys(*alice.group),
            (std::vector<Bytes>{signer_public_key(alice.ctx), signer_public_key(carol.ctx)}));
  everyone_reads_everyone({&alice, &carol});

  // Bob comes back by external commit from the GroupInfo Alice would have uploaded.
  auto info = export_group_info_with_tree(alice.ctx, *alice.group);
  ASSERT_TRUE(info) << error_of(info);
  auto info_epoch = group_info_epoch(*info);
  ASSERT_TRUE(info_epoch);
  EXPECT_EQ(*info_epoch, alice.group->epoch());
  auto rejoined = external_join(bob.ctx, *info);
  ASSERT_TRUE(rejoined) << error_of(rejoined);
  bob.group = std::move(rejoined->group);
  // The joiner makes the commit himself and is already past it: a GroupInfo of epoch n puts him in
  // n + 1, while the others reach n + 1 by merging his commit.
  EXPECT_EQ(bob.group->epoch(), *info_epoch + 1);
  for (Device* d : {&alice, &carol}) {
    auto leaves = d->accept_commit(rejoined->commit);
    // An external commit has no Add for the joiner. His leaf comes with the commit's path, so one
    // new leaf is reported.
    ASSERT_EQ(leaves.size(), 1u) << d->identity;
    EXPECT_EQ(leaves[0].identity, "bob@node.example");
    // Bob kept his ctx, so he returns under the same signature key as before his removal.
    EXPECT_EQ(leaves[0].signature_key, signer_public_key(bob.ctx));
  }
  everyone_reads_everyone({&alice, &bob, &carol});

  // Every device restarts from its table alone and the conversation goes on.
  const Bytes before_restart = alice.media_key();
  for (Device* d : {&alice, &bob, &carol}) d->restart();
  EXPECT_EQ(alice.media_key(), before_restart);
  EXPECT_EQ(bob.media_key(), before_restart);
  everyone_reads_everyone({&alice, &bob, &carol});
  // Bob makes this commit, so a member who came in by external commit and was then reloaded can
  // still change the group. The node is written in another case on purpose: node names match
  // regardless of case.
  auto removed_carol =
      remove_members_from_group(bob.ctx, *bob.group, member_leaf_indices(*bob.group, "carol", "NODE.example"));
  ASSERT_TRUE(removed_carol) << error_of(removed_carol);
  alice.accept_commit(*removed_carol);
  everyone_reads_everyone({&alice, &bob});
}

TEST_F(MlsGroupsTest, CreatingAloneGivesNoWelcomeAndAOneLeafTree) {
  Device alice("alice@node.example");
  auto created = create_group_with_members(alice.ctx, kGroupId, {});
  ASSERT_TRUE(created) << error_of(created);
  // With nobody to invite there is no Welcome, and callers have to expect empty bytes here. The
  // tree is still given, with the creator as its single leaf.
  EXPECT_TRUE(created->welcome.empty());
  auto tree = PublicTree::decode(created->ratchet_tree);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->leaf_count(), 1u);
  EXPECT_EQ(member_signature_keys(created->group), std::vector<Bytes>{signer_public_key(alice.ctx)});
  // Nothing was saved by hand in between: creating a group already writes it to the provider's
  // storage.
  EXPECT_TRUE(load_group(*alice.ctx.provider, kGroupId));
  auto empty = create_empty_group(alice.ctx, to_bytes("another group"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->epoch(), 0u);
  EXPECT_TRUE(load_group(*alice.ctx.provider, to_bytes("another group")));
}

TEST_F(MlsGroupsTest, MissingGroupNamesItsIdInHex) {
  Device alice("alice@node.example");
  auto loaded = load_group(*alice.ctx.provider, kGroupId);
  ASSERT_FALSE(loaded);
  // Each byte becomes two digits, zeros included: the first byte 0x00 gives "00", and the 16 bytes
  // give 32 digits.
  EXPECT_EQ(loaded.error().chain_text(), "group 00112233445566778899aabbccddeeff was not found in local storage");
}

TEST_F(MlsGroupsTest, DamagedGroupRecordsFailToLoad) {
  Device alice("alice@node.example");
  // A full copy taken before the group exists. Records found in it are left alone below, so only
  // the group's own are damaged.
  const Storage before = alice.ctx.provider->storage.read([](const Storage& m) { return m; });
  ASSERT_TRUE(create_group_with_members(alice.ctx, kGroupId, {}));
  // Whatever the group added to the storage is cut short.
  alice.ctx.provider->storage.write([&](Storage& m) {
    for (auto& [k, v] : m) {
      // A record of 100 bytes keeps its first 50, and one of a single byte becomes empty.
      if (!before.contains(k)) v.resize(v.size() / 2);
    }
  });
  auto loaded = load_group(*alice.ctx.provider, kGroupId);
  ASSERT_FALSE(loaded);
  // A damaged group must not look like a missing one: this prefix differs from the "was not found"
  // text.
  EXPECT_EQ(loaded.error().chain_text().rfind("error loading the group: ", 0), 0u) << error_of(loaded);
}

TEST_F(MlsGroupsTest, RestoredSnapshotForgetsTheGroupMadeAfterIt) {
  Device alice("alice@node.example");
  StorageSnapshot snapshot = snapshot_storage(alice.ctx.provider->storage);
  ASSERT_TRUE(create_group_with_members(alice.ctx, kGroupId, {}));
  // Shows that the group was there, so the failure after the restore comes from the restore.
  ASSERT_TRUE(load_group(*alice.ctx.provider, kGroupId));
  restore_storage(alice.ctx.provider->storage, std::move(snapshot));
  auto loaded = load_group(*alice.ctx.provider, kGroupId);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().chain_text(), "group 00112233445566778899aabbccddeeff was not found in local storage");
}

TEST_F(MlsGroupsTest, BodiesOfTheWrongKindAreNamedAsSuch) {
  Device alice("alice@node.example"), bob("bob@node.example");
  auto kp = key_package(bob.ctx);
  ASSERT_TRUE(kp);
  // A well-formed message of the wrong kind. These parse, so the error has to come from the check
  // of the kind.
  const Bytes kp_bytes = *encode_key_package(*kp);
  auto created = create_group_with_members(alice.ctx, kGroupId, {bob.claimed_by(alice)});
  ASSERT_TRUE(created);
  alice.group = std::move(created->group);
  const Bytes info = *export_group_info_with_tree(alice.ctx, *alice.group);

  EXPECT_EQ(error_of(decode_welcome(kp_bytes)), "a Welcome was expected");
  EXPECT_EQ(error_of(group_info_epoch(created->welcome)), "this is not a GroupInfo");
  EXPECT_EQ(error_of(external_join(bob.ctx, created->welcome)), "this is not a GroupInfo");
  EXPECT_EQ(error_of(alice.receive(info)), "a protocol message was expected");
  EXPECT_EQ(error_of(decode_key_package(alice.ctx, created->welcome)), "a KeyPackage was expected");

  // These bytes do not parse at all, and each call must say so in other words than it uses for the
  // wrong kind.
  const Bytes junk = {0x00, 0x01, 0xff};
  const auto starts = [](const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; };
  EXPECT_TRUE(starts(error_of(decode_welcome(junk)), "could not parse the Welcome: "));
  EXPECT_TRUE(starts(error_of(group_info_epoch(junk)), "could not parse the GroupInfo: "));
  EXPECT_TRUE(starts(error_of(external_join(bob.ctx, junk)), "could not parse the GroupInfo: "));
  EXPECT_TRUE(starts(error_of(alice.receive(junk)), "could not parse the message: "));
  EXPECT_TRUE(starts(error_of(decode_key_package(alice.ctx, junk)), "could not parse the KeyPackage: "));
  auto w = decode_welcome(created->welcome);
  ASSERT_TRUE(w);
  // The Welcome is good and meant for Bob, so only the tree can be at fault, and the text says so.
  EXPECT_TRUE(starts(error_of(join_group_from_welcome(bob.ctx, *w, junk)), "could not parse the ratchet tree: "));
  // A Welcome for someone else's key package finds none of ours.
  Device carol("carol@node.example");
  EXPECT_TRUE(starts(error_of(join_group_from_welcome(carol.ctx, *w, created->ratchet_tree)),
                     "could not process the Welcome: "));
}

TEST_F(MlsGroupsTest, ExternalJoinNeedsTheTreeInTheGroupInfo) {
  Device alice("alice@node.example"), bob("bob@node.example");
  auto created = create_group_with_members(alice.ctx, kGroupId, {});
  ASSERT_TRUE(created);
  // Built from the group directly and not by export_group_info_with_tree, so that the tree can be
  // left out. It is then wrapped in an MlsMessage because external_join takes encoded message
  // bytes.
  auto bare = created->group.group_info(false, true);
  ASSERT_TRUE(bare);
  MlsMessage message;
  message.message = *bare;
  auto joined = external_join(bob.ctx, *encode(message));
  EXPECT_EQ(error_of(joined).rfind("external join: ", 0), 0u) << error_of(joined);
}

TEST_F(MlsGroupsTest, TwoAddsListTheirLeavesInOrderWithoutAPathAndARemoveListsTheCommitter) {
  Device alice("alice@node.example"), bob("bob@node.example"), carol("carol@node.example"),
      dave("dave@node.example");
  auto created = create_group_with_members(alice.ctx, kGroupId, {bob.claimed_by(alice)});
  ASSERT_TRUE(created);
  alice.group = std::move(created->group);
  bob.join(created->welcome, created->ratchet_tree);
  // Dave is given before Carol, against the order of the names and of the devices, so the checks
  // below show that new leaves follow the order of the adds.
  auto added = add_members_to_group(alice.ctx, *alice.group, {dave.claimed_by(alice), carol.claimed_by(alice)});
  ASSERT_TRUE(added) << error_of(added);
  const auto leaves = bob.accept_commit(added->commit);
  // Two leaves and not three: Alice's own would be listed too if the commit carried a path.
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_EQ(leaves[0].identity, "dave@node.example");
  EXPECT_EQ(leaves[1].identity, "carol@node.example");
  // One Welcome serves both, though it carries no path secret.
  carol.join(added->welcome, added->ratchet_tree);
  dave.join(added->welcome, added->ratchet_tree);
  everyone_reads_everyone({&alice, &bob, &carol, &dave});
  // A remove renews the committer's keys: its path names the committer's new leaf.
  auto removed = remove_members_from_group(alice.ctx, *alice.group, member_leaf_indices(*alice.group, "dave", "node.example"));
  ASSERT_TRUE(removed) << error_of(removed);
  const auto after_remove = bob.accept_commit(*removed);
  // The removed leaf is not reported, only the one the path brought.
  ASSERT_EQ(after_remove.size(), 1u);
  EXPECT_EQ(after_remove[0].identity, "alice@node.example");
  carol.accept_commit(*removed);
  everyone_reads_everyone({&alice, &bob, &carol});
}

TEST_F(MlsGroupsTest, KeyPackagesWithUnknownExtensionsOfTheirOwnAreAddedAndTheirMembersTalk) {
  Device alice("alice@node.example"), bob("bob@node.example"), carol("carol@node.example");
  // Created with one such key package, then another added to the running group.
  auto created = create_group_with_members(alice.ctx, kGroupId, {bob.greased_claimed_by(alice)});
  ASSERT_TRUE(created) << error_of(created);
  alice.group = std::move(created->group);
  bob.join(created->welcome, created->ratchet_tree);
  ASSERT_TRUE(bob.group);
  everyone_reads_everyone({&alice, &bob});
  // Bob commits this time, so the key package is decoded with his context, and Alice is the one
  // who has to accept an add she did not make.
  auto added = add_members_to_group(bob.ctx, *bob.group, {carol.greased_claimed_by(bob)});
  ASSERT_TRUE(added) << error_of(added);
  ASSERT_EQ(alice.accept_commit(added->commit).size(), 1u);
  carol.join(added->welcome, added->ratchet_tree);
  ASSERT_TRUE(carol.group);
  everyone_reads_everyone({&alice, &bob, &carol});
  // The reloaded state includes leaves that came from these key packages, and it must still read
  // and send.
  carol.restart();
  everyone_reads_everyone({&alice, &bob, &carol});
}

TEST_F(MlsGroupsTest, LateMessagesOfThreePastEpochsStillDecrypt) {
  Device alice("alice@node.example"), bob("bob@node.example");
  auto created = create_group_with_members(alice.ctx, kGroupId, {bob.claimed_by(alice)});
  ASSERT_TRUE(created);
  alice.group = std::move(created->group);
  bob.join(created->welcome, created->ratchet_tree);

  // One message in each of four epochs, held back while the commits go through.
  std::vector<Bytes> late;
  // If the first message is sent in epoch e, messages 0 to 3 belong to e to e + 3, and both
  // devices end in e + 4.
  for (int i = 0; i < 4; ++i) {
    late.push_back(alice.send("late " + std::to_string(i)));
    // Removing nobody still makes a commit: it renews Alice's keys by a path and moves the epoch,
    // which is all this loop needs.
    auto commit = remove_members_from_group(alice.ctx, *alice.group, {});
    ASSERT_TRUE(commit) << error_of(commit);
    EXPECT_EQ(bob.accept_commit(*commit).size(), 1u) << "only the committer's path leaf";
  }
  // Bob in e + 4 keeps three past epochs, e + 1 to e + 3. The secrets of e are gone, so message 0
  // is refused while 1 to 3 still read.
  auto oldest = bob.receive(late[0]);
  ASSERT_FALSE(oldest);
  EXPECT_EQ(oldest.error().chain_text().rfind("could not process the message: ", 0), 0u);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(bob.read(late[static_cast<std::size_t>(i)]), to_bytes("late " + std::to_string(i)));
}

TEST_F(MlsGroupsTest, ProposalsAreDroppedAndLeaveTheGroupUsable) {
  Device alice("alice@node.example"), bob("bob@node.example");
  auto created = create_group_with_members(alice.ctx, kGroupId, {bob.claimed_by(alice)});
  ASSERT_TRUE(created);
  alice.group = std::move(created->group);
  bob.join(created->welcome, created->ratchet_tree);
  // A proposal sent by a member in the clear would be refused; as ciphertext it is read and
  // dropped, and nothing waits to be committed afterwards.
  auto proposal = alice.group->propose(Proposal{Remove{0}}, wire_format::kPrivateMessage);
  ASSERT_TRUE(proposal);
  auto in = bob.receive(*encode(*proposal));
  ASSERT_TRUE(in) << error_of(in);
  EXPECT_TRUE(std::holds_alternative<incoming::Other>(*in));
  // Zero means that the proposal was not kept, so a later commit by Bob cannot carry out the
  // removal by accident.
  EXPECT_EQ(bob.group->cached_proposals(), 0u);
  const Bytes reply = bob.send("still here");
  EXPECT_FALSE(reply.empty());

  auto clear = alice.group->propose(Proposal{Remove{1}}, wire_format::kPublicMessage);
  ASSERT_TRUE(clear);
  auto refused = bob.receive(*encode(*clear));
  EXPECT_EQ(error_of(refused).rfind("could not process the message: ", 0), 0u) << error_of(refused);
}

TEST_F(MlsGroupsTest, MemberLookupsByUserAndNode) {
  // Two devices of one user, and a namesake whose node name merely begins with theirs.
  Device alice("alice@node.example"), bob1("bob@node.example"), bob2("bob@node.example"),
      other("bob@node.example.org");
  auto created = create_group_with_members(alice.ctx, kGroupId,
                                           {bob1.claimed_by(alice), bob2.claimed_by(alice), other.claimed_by(alice)});
  ASSERT_TRUE(created) << error_of(created);
  const GroupState& g = created->group;
  const auto bob1_leaf = member_leaf_index(g, signer_public_key(bob1.ctx));
  const auto bob2_leaf = member_leaf_index(g, signer_public_key(bob2.ctx));
  ASSERT_TRUE(bob1_leaf && bob2_leaf);
  // A user can have several leaves, so the lookup returns them all, in leaf order. Removing a user
  // means passing on the whole list.
  EXPECT_EQ(member_leaf_indices(g, "bob", "node.example"), (std::vector<std::uint32_t>{*bob1_leaf, *bob2_leaf}));
  EXPECT_EQ(member_leaf_indices(g, "bob", "Node.EXAMPLE"), (std::vector<std::uint32_t>{*bob1_leaf, *bob2_leaf}));
  EXPECT_EQ(member_leaf_indices(g, "bob", "node.example.org").size(), 1u);
  // The node has to match in full: "node" is only the beginning of "node.example" and finds
  // nobody.
  EXPECT_TRUE(member_leaf_indices(g, "bob", "node").empty());
  // Unlike the node, the user name is compared with its case.
  EXPECT_TRUE(member_leaf_indices(g, "Bob", "node.example").empty());
  // A 32-byte key with every byte 7, which belongs to no member: the lookup gives an empty
  // optional and not some index.
  EXPECT_FALSE(member_leaf_index(g, Bytes(32, 7)));
  EXPECT_EQ(member_leaf_index(g, signer_public_key(alice.ctx)), 0u);
}

TEST_F(MlsGroupsTest, LocalUsernameSplitsAtTheLastAtSign) {
  struct Case {
    const char* identity;
    const char* node;
    std::optional<std::string> user;
  };
  const Case cases[] = {
      {"alice@node.example", "node.example", "alice"},
      {"alice@NODE.example", "node.EXAMPLE", "alice"},
      {"a@b@node.example", "node.example", "a@b"},
      {"alice@node.example", "other.example", std::nullopt},
      {"alice@node.example.org", "node.example", std::nullopt},
      {"alice", "node.example", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_username(c.identity, c.node), c.user) << c.identity;
}

TEST_F(MlsGroupsTest, GroupSettingsAreTheProducts) {
  // The expected numbers are written out here, so changing a setting breaks this test until it is
  // changed here too. Keeping three past epochs is also what the test of late messages counts on.
  const GroupConfig c = product_group_config();
  EXPECT_EQ(c.past_epochs, 3u);
  EXPECT_EQ(c.ratchet.out_of_order_window, 5u);
  EXPECT_EQ(c.ratchet.max_forward_distance, 1000u);
  EXPECT_EQ(c.padding, 0u);
  EXPECT_EQ(c.resumption_psk_epochs, 0u);
  EXPECT_EQ(kMediaKeyLabel.size(), 25u);

  // Every outgoing handshake is ciphertext; the Welcome's GroupInfo carries no tree.
  Device alice("alice@node.example"), bob("bob@node.example"), carol("carol@node.example");
  auto created = create_group_with_members(alice.ctx, kGroupId, {bob.claimed_by(alice)});
  ASSERT_TRUE(created);
  alice.group = std::move(created->group);
  auto added = add_members_to_group(alice.ctx, *alice.group, {carol.claimed_by(alice)});
  ASSERT_TRUE(added);
  // A commit and an application message must both go out as PrivateMessage, since receivers refuse
  // handshakes in the clear.
  EXPECT_EQ(decode<MlsMessage>(added->commit)->wire_format(), wire_format::kPrivateMessage);
  EXPECT_EQ(decode<MlsMessage>(alice.send("x"))->wire_format(), wire_format::kPrivateMessage);
  // Without the tree beside it the Welcome cannot be joined.
  auto w = decode_welcome(added->welcome);
  ASSERT_TRUE(w);
  // The refused try must not use up Carol's key package: the same Welcome, now with its tree, has
  // to join right after.
  EXPECT_FALSE(join_group_from_welcome(carol.ctx, *w, Bytes{}));
  carol.join(added->welcome, added->ratchet_tree);
}

}  // namespace mls_groups_test
}  // namespace ravik::mls
