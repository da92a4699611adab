// A group kept in its storage map: saved, the whole map turned into bytes and back, loaded into
// a new object, and carried on with as if nothing had happened; damaged records are refused.
#include <gtest/gtest.h>

#include <list>

#include "crypto/mls/tls_codec.h"
#include "mls_group_support.h"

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
