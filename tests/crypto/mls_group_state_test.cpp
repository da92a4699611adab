// A group kept in its storage map: saved, the whole map turned into bytes and back, loaded into
// a new object, and carried on with as if nothing had happened; damaged records are refused.
#include <gtest/gtest.h>

#include <list>

#include "crypto/mls/tls_codec.h"
#include "mls_group_support.h"
#include "support/mls_earlier_layout.h"

namespace ravik::mls {
namespace mls_group_state_test {

using testing::deliver_commit;
using testing::expect_ok;
using testing::Member;

// The whole map as one byte string and back, the way a client snapshots it to disk.
Bytes snapshot(const Storage& storage) {
  Writer w;
  w.u32(static_cast<std::uint32_t>(storage.size()));
  for (const auto& [k, v] : storage) {
    w.opaque(k);
    w.opaque(v);
  }
  return *std::move(w).finish();
}
Storage restore(ByteView data) {
  Reader r(data);
  Storage out;
  const auto n = *r.u32();
  for (std::uint32_t i = 0; i < n; ++i) {
    Bytes k = *r.opaque();
    out[k] = *r.opaque();
  }
  EXPECT_TRUE(r.finish());
  return out;
}

class MlsGroupState : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& first = people.emplace_back("m0");
    first.group = *Group::create(to_bytes("stored group"), first.leaf(), first.signature.seed);
    members.push_back(&first);
    CommitOptions options;
    std::vector<KeyPackagePrivate> kps;
    for (int i = 1; i < 4; ++i) {
      auto& m = people.emplace_back("m" + std::to_string(i));
      kps.push_back(m.key_package());
      options.by_value.push_back(Proposal{Add{kps.back().key_package}});
      members.push_back(&m);
    }
    auto out = first.group->commit(options);
    ASSERT_TRUE(out);
    expect_ok(first.group->merge_pending_commit(), "merge");
    for (int i = 1; i < 4; ++i) members[i]->group = testing::join_from(*out, kps[i - 1]);
  }

  // Saves the member's group, snapshots and restores the map, and loads a new object from it.
  void reload(Member& m) {
    Storage storage;
    expect_ok(m.group->save(storage), "save");
    const Storage restored = restore(snapshot(storage));
    const Bytes id = m.group->group_id();
    m.group.reset();
    auto loaded = Group::load(restored, id);
    ASSERT_TRUE(loaded) << loaded.error().chain_text();
    m.group = std::move(*loaded);
  }

  std::vector<Member*> all_but(const Member* m) {
    std::vector<Member*> out;
    for (Member* x : members) {
      if (x != m) out.push_back(x);
    }
    return out;
  }

  std::list<Member> people;
  std::vector<Member*> members;
};

TEST_F(MlsGroupState, ReloadedMemberCarriesOn) {
  const Bytes authenticator(members[1]->group->epoch_authenticator().begin(),
                            members[1]->group->epoch_authenticator().end());
  reload(*members[1]);
  EXPECT_TRUE(std::equal(authenticator.begin(), authenticator.end(), members[1]->group->epoch_authenticator().begin()));
  testing::check_everyone_reads_everyone(members);

  // A commit processed by the reloaded member, then one it makes itself.
  auto out = members[0]->group->commit();
  ASSERT_TRUE(out);
  deliver_commit(out->commit, all_but(members[0]));
  expect_ok(members[0]->group->merge_pending_commit(), "merge");
  reload(*members[1]);
  auto own = members[1]->group->commit();
  ASSERT_TRUE(own) << own.error().chain_text();
  deliver_commit(own->commit, all_but(members[1]));
  expect_ok(members[1]->group->merge_pending_commit(), "merge");
  testing::check_everyone_reads_everyone(members);
}

TEST_F(MlsGroupState, PendingCommitSurvivesAReload) {
  auto out = members[0]->group->commit();
  ASSERT_TRUE(out);
  reload(*members[0]);
  ASSERT_TRUE(members[0]->group->has_pending_commit());
  deliver_commit(out->commit, all_but(members[0]));
  expect_ok(members[0]->group->merge_pending_commit(), "merge");
  testing::check_everyone_reads_everyone(members);
}

TEST_F(MlsGroupState, CachedProposalsAndUpdateKeysSurviveAReload) {
  auto update = members[1]->group->make_update_proposal();
  ASSERT_TRUE(update);
  auto proposal = members[1]->group->propose(*update, wire_format::kPrivateMessage);
  ASSERT_TRUE(proposal);
  for (Member* m : all_but(members[1])) ASSERT_TRUE(m->group->process(*proposal));
  reload(*members[1]);
  reload(*members[2]);
  EXPECT_EQ(members[2]->group->cached_proposals(), 1u);
  auto out = members[0]->group->commit();
  ASSERT_TRUE(out);
  deliver_commit(out->commit, all_but(members[0]));
  expect_ok(members[0]->group->merge_pending_commit(), "merge");
  testing::check_everyone_reads_everyone(members);
}

TEST_F(MlsGroupState, KeptEpochsAndDeletedKeysStayAsTheyWere) {
  auto late = members[1]->group->send(to_bytes("late"));
  auto read_before = members[1]->group->send(to_bytes("read before saving"));
  ASSERT_TRUE(late && read_before);
  ASSERT_TRUE(members[2]->group->process(*read_before));
  auto out = members[0]->group->commit();
  ASSERT_TRUE(out);
  deliver_commit(out->commit, all_but(members[0]));
  expect_ok(members[0]->group->merge_pending_commit(), "merge");
  reload(*members[2]);
  auto received = members[2]->group->process(*late);
  ASSERT_TRUE(received) << received.error().chain_text();
  EXPECT_EQ(received->application_data, to_bytes("late"));
  EXPECT_FALSE(members[2]->group->process(*read_before));
}

TEST_F(MlsGroupState, DamagedRecordsAreRefused) {
  Storage storage;
  expect_ok(members[1]->group->save(storage), "save");
  const Bytes id = members[1]->group->group_id();
  ASSERT_TRUE(Group::load(storage, id));
  EXPECT_FALSE(Group::load(storage, to_bytes("another group")));

  std::size_t checked = 0;
  for (const auto& [key, value] : storage) {
    SCOPED_TRACE(std::string(as_text(key)));
    auto missing = storage;
    missing.erase(key);
    EXPECT_FALSE(Group::load(missing, id));
    auto cut = storage;
    cut[key].pop_back();
    EXPECT_FALSE(Group::load(cut, id));
    ++checked;
  }
  EXPECT_GE(checked, 6u);  // five group records and the signature key

  // Another member's state under our signature key is not ours to load.
  Storage other;
  expect_ok(members[2]->group->save(other), "save");
  auto swapped = storage;
  for (auto& [key, value] : swapped) {
    if (std::string(as_text(key)).ends_with("/epoch")) value = other.at(key);
  }
  EXPECT_FALSE(Group::load(swapped, id));

  Group::erase(storage, id);
  EXPECT_FALSE(Group::load(storage, id));
}

std::vector<std::string> tree_keys(const Storage& storage) {
  std::vector<std::string> out;
  for (const auto& [key, value] : storage) {
    if (std::string(as_text(key)).find("/tree/") != std::string::npos) out.emplace_back(as_text(key));
  }
  return out;
}

// The keys whose values differ between the two maps, or that only one of them has.
std::vector<std::string> changed_keys(const Storage& a, const Storage& b) {
  std::vector<std::string> out;
  for (const auto& [key, value] : a) {
    auto it = b.find(key);
    if (it == b.end() || it->second != value) out.emplace_back(as_text(key));
  }
  for (const auto& [key, value] : b) {
    if (!a.contains(key)) out.emplace_back(as_text(key));
  }
  return out;
}

// A message moves one ratchet: its save rewrites the epoch record, which holds no tree, and
// leaves every tree record as it was. A commit adds the new epoch's tree; trees of epochs no
// longer kept go.
TEST_F(MlsGroupState, AMessageRewritesOnlyTheEpochRecordAndTreesFollowTheKeptEpochs) {
  Member& sender = *members[1];
  Storage storage;
  expect_ok(sender.group->save(storage), "save");
  ASSERT_EQ(tree_keys(storage).size(), 1u);
  const Bytes& tree = storage.at(to_bytes(tree_keys(storage).front()));
  const Bytes& epoch = storage.at(to_bytes("mls/group/" + to_hex(sender.group->group_id()) + "/epoch"));
  EXPECT_LT(epoch.size(), tree.size()) << "the epoch record carries no tree";

  const Storage before = storage;
  ASSERT_TRUE(sender.group->send(to_bytes("hello")));
  expect_ok(sender.group->save(storage), "save");
  EXPECT_EQ(changed_keys(before, storage), (std::vector<std::string>{"mls/group/" + to_hex(sender.group->group_id()) + "/epoch"}));

  for (int round = 0; round < 4; ++round) {
    auto out = members[0]->group->commit();
    ASSERT_TRUE(out);
    deliver_commit(out->commit, all_but(members[0]));
    expect_ok(members[0]->group->merge_pending_commit(), "merge");
    expect_ok(sender.group->save(storage), "save");
    // This epoch's tree and one for each kept earlier epoch.
    EXPECT_EQ(tree_keys(storage).size(), std::min<std::size_t>(round + 2, sender.group->config().past_epochs + 1));
  }
  const Bytes id = sender.group->group_id();
  auto loaded = Group::load(storage, id);
  ASSERT_TRUE(loaded) << loaded.error().chain_text();
  Storage again;
  expect_ok(loaded->save(again), "save");
  EXPECT_EQ(again, storage);
}

// Records of the layout before the trees were taken apart (each epoch record carrying its tree)
// load into the same group, which is written back in the new layout byte for byte as it was
// saved, and carries on.
TEST_F(MlsGroupState, RecordsOfTheEarlierLayoutLoadAndCarryOn) {
  auto late = members[2]->group->send(to_bytes("late"));
  ASSERT_TRUE(late);
  auto out = members[0]->group->commit();
  ASSERT_TRUE(out);
  deliver_commit(out->commit, all_but(members[0]));
  expect_ok(members[0]->group->merge_pending_commit(), "merge");

  Member& m = *members[1];
  Storage storage;
  expect_ok(m.group->save(storage), "save");
  auto earlier = ravik::testing::earlier_layout(storage);
  ASSERT_TRUE(earlier) << earlier.error().chain_text();
  EXPECT_TRUE(tree_keys(*earlier).empty());
  const Bytes id = m.group->group_id();
  EXPECT_EQ(earlier->at(to_bytes("mls/group/" + to_hex(id) + "/epoch")).front(), 1);

  auto loaded = Group::load(*earlier, id);
  ASSERT_TRUE(loaded) << loaded.error().chain_text();
  Storage resaved;
  expect_ok(loaded->save(resaved), "save");
  EXPECT_EQ(resaved, storage);
  m.group = std::move(*loaded);
  // A message of the epoch before still reads, from the kept epoch's tree.
  auto received = m.group->process(*late);
  ASSERT_TRUE(received) << received.error().chain_text();
  EXPECT_EQ(received->application_data, to_bytes("late"));
  testing::check_everyone_reads_everyone(members);
}

// The cache hands back the group as last saved while its records stay as they were, and reads
// the records again once they differ, whichever way the map got there.
TEST_F(MlsGroupState, TheGroupCacheFollowsTheRecords) {
  Member& m = *members[1];
  const Bytes id = m.group->group_id();
  Storage storage;
  expect_ok(m.group->save(storage), "save");
  GroupCache cache;
  auto first = cache.load(storage, id, m.group->config());
  ASSERT_TRUE(first) << first.error().chain_text();
  EXPECT_EQ(first->epoch(), m.group->epoch());
  const Storage before = storage;

  auto out = members[0]->group->commit();
  ASSERT_TRUE(out);
  deliver_commit(out->commit, all_but(members[0]));
  expect_ok(members[0]->group->merge_pending_commit(), "merge");
  expect_ok(m.group->save(storage), "save");
  cache.saved(storage, *m.group);
  auto now = cache.load(storage, id, m.group->config());
  ASSERT_TRUE(now);
  EXPECT_EQ(now->epoch(), m.group->epoch());
  auto back = cache.load(before, id, m.group->config());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->epoch(), m.group->epoch() - 1);
  Group::erase(storage, id);
  EXPECT_FALSE(cache.load(storage, id, m.group->config()));
  // Nothing of it is handed back once the records come again but differ.
  EXPECT_EQ(cache.load(before, id, m.group->config())->epoch(), m.group->epoch() - 1);
}

// A joined group saves the key package's signature key as its leaf's, so a record whose private
// key is not its leaf's would replace the device's own signature key with a wrong one.
TEST(MlsStoredKeyPackage, SignatureKeyMustBeItsLeafs) {
  Member creator("creator");
  Member joiner("joiner");
  Group group = *Group::create(to_bytes("key package group"), creator.leaf(), creator.signature.seed);
  KeyPackagePrivate kp = joiner.key_package();
  CommitOptions options;
  options.by_value.push_back(Proposal{Add{kp.key_package}});
  auto out = group.commit(options);
  ASSERT_TRUE(out && out->welcome);
  const Welcome& welcome = std::get<Welcome>(out->welcome->message);
  const Bytes ref = *make_key_package_ref(kp.key_package);

  Storage storage;
  store_signature_key(storage, joiner.signature.public_key, joiner.signature.seed);
  store_key_package(storage, kp);
  ASSERT_TRUE(load_key_package(storage, ref));

  kp.signature_priv = crypto::ed25519::generate().seed;
  store_key_package(storage, kp);
  EXPECT_FALSE(load_key_package(storage, ref));
  EXPECT_FALSE(Group::join(welcome, storage));
  auto own = load_signature_key(storage, joiner.signature.public_key);
  ASSERT_TRUE(own);
  EXPECT_EQ(to_hex(*own), to_hex(joiner.signature.seed));
}

}  // namespace mls_group_state_test
}  // namespace ravik::mls
