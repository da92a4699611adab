// Group operations one by one: external joins and resyncs, PSKs, proposals in both wire formats,
// late messages from kept epochs, padding, context extensions, and the refusals every member
// must make: removed senders, dropped epochs, forged signatures, broken trees, bad tags.
#include <gtest/gtest.h>

#include <list>

#include "crypto/mls/tree_hash.h"
#include "crypto/mls/tree_math.h"
#include "mls_group_support.h"

namespace ravik::mls {
namespace mls_group_test {

using testing::deliver_commit;
using testing::expect_ok;
using testing::Member;

// A group of `n` members made by one commit of the first.
class MlsGroupTest : public ::testing::Test {
 protected:
  // Afterwards m0 sits at leaf 0 and m1 to m(n-1) at leaves 1 to n-1, since adds fill the leftmost
  // free leaf in list order. Tests lean on this when they write a bare index such as Remove{2}.
  // With n > 1 the group is at epoch 1: creation gives epoch 0 and the single commit moves it on.
  void make_group(std::size_t n, GroupConfig config = {}) {
    auto& first = people.emplace_back("m0");
    auto g = Group::create(to_bytes("test group"), first.leaf(), first.signature.seed, {}, config);
    ASSERT_TRUE(g) << g.error().chain_text();
    first.group = std::move(*g);
    members.push_back(&first);
    // A lone creator has nobody to add, so no commit is made, no Welcome exists and the group
    // stays at epoch 0.
    if (n == 1) return;
    CommitOptions options;
    // The private halves must outlive the commit: the Welcome is opened with them below, where
    // kps[i - 1] belongs to members[i] because m0 has no key package.
    std::vector<KeyPackagePrivate> kps;
    for (std::size_t i = 1; i < n; ++i) {
      auto& m = people.emplace_back("m" + std::to_string(i));
      kps.push_back(m.key_package());
      options.by_value.push_back(Proposal{Add{kps.back().key_package}});
      members.push_back(&m);
    }
    auto out = first.group->commit(options);
    ASSERT_TRUE(out) << out.error().chain_text();
    // commit() only prepares the new epoch; the committer stays in the old one until this merge,
    // while the joiners start straight in the new one.
    expect_ok(first.group->merge_pending_commit(), "merge");
    JoinOptions join;
    // Joiners get the creator's settings, so limits on kept epochs, padding and ratchet distance
    // hold on whichever side a test looks at.
    join.config = config;
    for (std::size_t i = 1; i < n; ++i) members[i]->group = testing::join_from(*out, kps[i - 1], join);
  }

  // Compares addresses, not names, and keeps the order of members. The committer has to be left
  // out because its own commit is taken over by merge_pending_commit rather than by the receiving
  // path.
  std::vector<Member*> all_but(const Member* m) {
    std::vector<Member*> out;
    for (Member* x : members) {
      if (x != m) out.push_back(x);
    }
    return out;
  }

  // A commit of `committer` with these options, delivered to everyone else and merged.
  void commit_and_deliver(Member& committer, CommitOptions options = {}) {
    auto out = committer.group->commit(options);
    ASSERT_TRUE(out) << out.error().chain_text();
    deliver_commit(out->commit, all_but(&committer));
    expect_ok(committer.group->merge_pending_commit(), "merge own");
  }

  // A list, because members and the tests keep pointers and references to its elements while more
  // people are added; a vector would move them on growth and leave those dangling.
  std::list<Member> people;
  // Those who currently count as being in the group, as opposed to people, which also holds
  // outsiders and removed clients. Tests update it by hand: a joiner is pushed after the commit
  // that lets it in was delivered, and a removed member is popped before the next delivery or read
  // check.
  std::vector<Member*> members;
};

TEST_F(MlsGroupTest, ExternalJoinFromGroupInfo) {
  make_group(3);
  // Taken from member 1 rather than the creator, so the join also shows that a member who came in
  // by Welcome can let others in.
  auto info = members[1]->group->group_info();
  ASSERT_TRUE(info) << info.error().chain_text();
  auto& outsider = people.emplace_back("outsider");
  auto joined = Group::join_external(*info, outsider.leaf(), outsider.signature.seed);
  ASSERT_TRUE(joined) << joined.error().chain_text();
  outsider.group = std::move(joined->group);
  // The outsider is not in members yet, and must not be: join_external already returned its group
  // in the new epoch, so only the three old members have this commit to process.
  deliver_commit(joined->commit, members);
  members.push_back(&outsider);
  EXPECT_EQ(outsider.group->epoch(), members[0]->group->epoch());
  testing::check_everyone_reads_everyone(members);

  // The new member commits in turn, and everyone follows.
  commit_and_deliver(outsider);
  testing::check_everyone_reads_everyone(members);
}

TEST_F(MlsGroupTest, ExternalJoinWithTheTreeBesideTheGroupInfo) {
  make_group(2);
  // The false leaves the ratchet tree out of the GroupInfo, so the first attempt below has no tree
  // to join with and fails; the second passes the nodes separately.
  auto info = members[0]->group->group_info(false);
  ASSERT_TRUE(info);
  auto& outsider = people.emplace_back("outsider");
  EXPECT_FALSE(Group::join_external(*info, outsider.leaf(), outsider.signature.seed));
  ExternalJoinOptions options;
  options.join.tree = members[0]->group->tree().to_nodes();
  auto joined = Group::join_external(*info, outsider.leaf(), outsider.signature.seed, options);
  ASSERT_TRUE(joined) << joined.error().chain_text();
  outsider.group = std::move(joined->group);
  deliver_commit(joined->commit, members);
  members.push_back(&outsider);
  testing::check_everyone_reads_everyone(members);
}

TEST_F(MlsGroupTest, ExternalResyncReplacesTheOldLeaf) {
  make_group(3);
  Member& lost = *members[2];
  auto info = members[0]->group->group_info();
  ASSERT_TRUE(info);
  ExternalJoinOptions options;
  // Names the old leaf, index 2 here, so that one external commit both removes it and brings the
  // client back.
  options.remove_leaf = lost.group->own_leaf();
  auto joined = Group::join_external(*info, lost.leaf(), lost.signature.seed, options);
  ASSERT_TRUE(joined) << joined.error().chain_text();
  // The old appearance learns it was replaced.
  auto seen = lost.group->process(joined->commit);
  ASSERT_TRUE(seen) << seen.error().chain_text();
  // Processing only reports the removal. The old state is never merged; the next line throws it
  // away and puts the joined group in its place.
  EXPECT_TRUE(seen->commit->removes_us);
  lost.group = std::move(joined->group);
  // The recipients are listed by hand because members[2] now holds the group that made this commit
  // and is already in its epoch.
  deliver_commit(joined->commit, {members[0], members[1]});
  testing::check_everyone_reads_everyone(members);
}

// A client that lost its state joins again under the same signature key: its old leaf goes in
// the same commit, found by that key; a joiner that names another client's leaf is refused.
TEST_F(MlsGroupTest, ARejoinRemovesTheLeafOfItsOwnKeyAndNoOther) {
  make_group(3);
  Member& lost = *members[2];
  auto info = members[0]->group->group_info();
  ASSERT_TRUE(info);

  // The joiner signs with member 2's key but asks for member 1's leaf to go.
  ExternalJoinOptions stranger;
  stranger.remove_leaf = members[1]->group->own_leaf();
  // Building this commit succeeds on the joiner's side; the refusal has to come from the members
  // who receive it, which is why process is checked next.
  auto taking = Group::join_external(*info, lost.leaf(), lost.signature.seed, stranger);
  ASSERT_TRUE(taking) << taking.error().chain_text();
  auto refused = members[0]->group->process(taking->commit);
  ASSERT_FALSE(refused);
  // The text is checked as well as the failure, so a refusal for some unrelated reason does not
  // pass for this one.
  EXPECT_NE(refused.error().chain_text().find("removes another client's leaf"), std::string::npos)
      << refused.error().chain_text();

  ExternalJoinOptions options;
  // No index is given here: the leaf is looked up by the signature key of the joiner. The earlier
  // info still serves, because the refused commit left member 0 in the same epoch.
  options.replace_own_leaf = true;
  auto joined = Group::join_external(*info, lost.leaf(), lost.signature.seed, options);
  ASSERT_TRUE(joined) << joined.error().chain_text();
  deliver_commit(joined->commit, {members[0], members[1]});
  // Counts leaves that carry the rejoined client's key in the tree of a member who followed. Two
  // would mean the old leaf stayed beside the new one, zero that the join put nothing in.
  std::size_t with_key = 0;
  for (std::uint32_t i = 0; i < members[0]->group->tree().leaf_count(); ++i) {
    const LeafNode* leaf = members[0]->group->tree().leaf(i);
    // leaf(i) is null for a blank leaf, so the pointer has to be tested before the key is read.
    if (leaf && leaf->signature_key == lost.signature.public_key) ++with_key;
  }
  EXPECT_EQ(with_key, 1u);
  lost.group = std::move(joined->group);
  testing::check_everyone_reads_everyone(members);
}

TEST_F(MlsGroupTest, ExternalJoinRefusesForgedOrBrokenInputs) {
  make_group(2);
  auto info = members[0]->group->group_info();
  ASSERT_TRUE(info);
  auto& outsider = people.emplace_back("outsider");

  // Changes are made on a copy, since the untouched info is needed again for the genuine join at
  // the end.
  auto forged = *info;
  forged.signature[5] ^= 1;
  EXPECT_FALSE(Group::join_external(forged, outsider.leaf(), outsider.signature.seed));

  // The second argument leaves out the external public key. Without it the joiner has nothing to
  // encapsulate its init secret to, even though the tree and signature are in order.
  auto no_pub = members[0]->group->group_info(true, false);
  ASSERT_TRUE(no_pub);
  EXPECT_FALSE(Group::join_external(*no_pub, outsider.leaf(), outsider.signature.seed));

  // A tree changed after signing fails its tree hash, even with a fresh signature from the
  // signer's own key (the hash is in the signed context).
  ExternalJoinOptions options;
  auto nodes = members[0]->group->tree().to_nodes();
  // Node 2 is leaf 1: leaves take the even positions of the node array, leaf i at 2 * i, with
  // parents between them.
  std::get<LeafNode>(nodes[2]->value).credential.identity = to_bytes("someone else");
  options.join.tree = nodes;
  auto without_tree = members[0]->group->group_info(false);
  ASSERT_TRUE(without_tree);
  EXPECT_FALSE(Group::join_external(*without_tree, outsider.leaf(), outsider.signature.seed, options));

  // A signer who vouches for a tree with a forged leaf, hash and signature matching, is caught
  // by the tree's own checks.
  {
    // Everything around the bad leaf is made consistent again, so the leaf's own signature is the
    // one thing left to fail. The order matters: the tree hash is part of the signed context, so
    // it must be replaced before the GroupInfo is signed.
    auto resigned = *without_tree;
    auto forged_nodes = members[0]->group->tree().to_nodes();
    std::get<LeafNode>(forged_nodes[2]->value).signature[0] ^= 1;
    auto forged_tree = *PublicTree::from_nodes(forged_nodes);
    resigned.group_context.tree_hash = *tree_hash(forged_tree);
    // signer is a leaf index, usable as an index into members because make_group lines the two up.
    resigned.signature = *sign_with_label(members[resigned.signer]->signature.seed, as_bytes("GroupInfoTBS"),
                                          *encode_group_info_tbs(resigned));
    ExternalJoinOptions with_forged;
    with_forged.join.tree = forged_nodes;
    EXPECT_FALSE(Group::join_external(resigned, outsider.leaf(), outsider.signature.seed, with_forged));
    // The same GroupInfo over the true tree, signed the same way, is accepted.
    auto honest = *without_tree;
    ExternalJoinOptions with_true;
    with_true.join.tree = members[0]->group->tree().to_nodes();
    // The control for the case above: the same way of passing a tree works when the leaf is
    // unaltered, so the refusal came from the forged leaf.
    EXPECT_TRUE(Group::join_external(honest, outsider.leaf(), outsider.signature.seed, with_true));
  }

  // A forged commit signature and a changed confirmation tag are caught by the members.
  auto joined = Group::join_external(*info, outsider.leaf(), outsider.signature.seed);
  // No member has merged anything in this test, so this commit still fits their epoch and each
  // copy below can be tried against the same state.
  ASSERT_TRUE(joined);
  auto bad_signature = joined->commit;
  // std::get holds here because an external commit travels as a PublicMessage: the joiner has no
  // keys of the current epoch to encrypt it with.
  std::get<PublicMessage>(bad_signature.message).auth.signature[0] ^= 1;
  EXPECT_FALSE(members[1]->group->process(bad_signature));
  auto bad_tag = joined->commit;
  std::get<PublicMessage>(bad_tag.message).auth.confirmation_tag[0] ^= 1;
  EXPECT_FALSE(members[1]->group->process(bad_tag));
  // The genuine one still goes through.
  EXPECT_TRUE(members[1]->group->process(joined->commit));
}

TEST_F(MlsGroupTest, ProposalsByReferenceInBothWireFormats) {
  make_group(4);
  // Each round removes the member at leaf 3 and fills that leaf again, so the second wire format
  // starts from a group of the same shape.
  for (WireFormat wf : {wire_format::kPublicMessage, wire_format::kPrivateMessage}) {
    SCOPED_TRACE(wf);
    auto update = members[1]->group->make_update_proposal();
    ASSERT_TRUE(update);
    auto proposal = members[1]->group->propose(*update, wf);
    ASSERT_TRUE(proposal) << proposal.error().chain_text();
    auto remove = members[2]->group->propose(Proposal{Remove{members[3]->group->own_leaf()}}, wf);
    ASSERT_TRUE(remove);
    // Each proposer skips its own message, as propose already put it in that member's cache. The
    // rest need both proposals before the commit arrives, because the commit names them only by
    // reference.
    for (Member* m : members) {
      if (m != members[1]) {
        ASSERT_TRUE(m->group->process(*proposal));
      }
      if (m != members[2]) {
        ASSERT_TRUE(m->group->process(*remove));
      }
    }
    // by_value stays empty: the update and the removal come from member 0's cache.
    CommitOptions options;
    options.wire_format = wf;
    auto out = members[0]->group->commit(options);
    ASSERT_TRUE(out) << out.error().chain_text();
    // Member 3 is still in members, so it gets the commit that removes it and merges it too, which
    // is what turns it inactive.
    deliver_commit(out->commit, all_but(members[0]));
    expect_ok(members[0]->group->merge_pending_commit(), "merge");
    EXPECT_FALSE(members[3]->group->active());
    // The removed member is replaced by a fresh one for the next round.
    Member* gone = members[3];
    // The first round makes m3' and the second m3'', so the newcomer differs from the removed
    // client in identity as well as in key.
    auto& fresh = people.emplace_back(gone->name + "'");
    auto kp = fresh.key_package();
    // Must come before the next delivery, or all_but would hand the add commit to the inactive
    // member.
    members.pop_back();
    CommitOptions add;
    add.by_value.push_back(Proposal{Add{kp.key_package}});
    auto added = members[0]->group->commit(add);
    ASSERT_TRUE(added);
    deliver_commit(added->commit, all_but(members[0]));
    expect_ok(members[0]->group->merge_pending_commit(), "merge");
    fresh.group = testing::join_from(*added, kp);
    members.push_back(&fresh);
    testing::check_everyone_reads_everyone(members);
  }
}

TEST_F(MlsGroupTest, CommitWithoutPathForAddsOnly) {
  make_group(2);
  auto& m = people.emplace_back("late");
  auto kp = m.key_package();
  CommitOptions options;
  // Adds need no fresh path secrets, so the path may be left out when the caller does not insist
  // on one; the removal further down gets a path despite the same setting.
  options.force_path = false;
  options.by_value.push_back(Proposal{Add{kp.key_package}});
  auto out = members[0]->group->commit(options);
  ASSERT_TRUE(out);
  EXPECT_FALSE(std::get<Commit>(std::get<PublicMessage>(out->commit.message).content.content).path);
  deliver_commit(out->commit, {members[1]});
  expect_ok(members[0]->group->merge_pending_commit(), "merge");
  m.group = testing::join_from(*out, kp);
  members.push_back(&m);
  testing::check_everyone_reads_everyone(members);

  // A removal cannot go without a path.
  CommitOptions remove;
  remove.force_path = false;
  // Leaf 2 is the member just added, which took the first free place after leaves 0 and 1.
  remove.by_value.push_back(Proposal{Remove{2}});
  auto removed = members[0]->group->commit(remove);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(std::get<Commit>(std::get<PublicMessage>(removed->commit.message).content.content).path);
}

TEST_F(MlsGroupTest, ExternalAndResumptionPsks) {
  make_group(3);
  const Bytes psk_id = to_bytes("shared psk");
  const Bytes psk = to_bytes("the secret of the psk");
  PreSharedKeyId external;
  external.psktype = PskType::external;
  external.psk_id = psk_id;
  // Refers to the current epoch of this same group. Members hold that secret already, so only the
  // external PSK has to be handed out below.
  PreSharedKeyId resumption;
  resumption.psktype = PskType::resumption;
  resumption.usage = ResumptionPskUsage::application;
  resumption.psk_group_id = members[0]->group->group_id();
  resumption.psk_epoch = members[0]->group->epoch();

  CommitOptions options;
  options.by_value = {Group::make_psk_proposal(external), Group::make_psk_proposal(resumption)};
  // Without the external PSK the committer itself cannot commit.
  EXPECT_FALSE(members[0]->group->commit(options));
  members[0]->group->add_external_psk(psk_id, psk);
  members[1]->group->add_external_psk(psk_id, psk);
  auto out = members[0]->group->commit(options);
  ASSERT_TRUE(out) << out.error().chain_text();
  // A member without the PSK cannot follow; one with it can.
  EXPECT_FALSE(members[2]->group->process(out->commit));
  members[2]->group->add_external_psk(psk_id, to_bytes("a different secret"));
  // With a wrong secret the id is found but the key schedule comes out different, so the
  // confirmation tag does not match. Member 2 keeps its state and follows the same commit after
  // the right secret replaces the wrong one.
  EXPECT_FALSE(members[2]->group->process(out->commit));
  members[2]->group->add_external_psk(psk_id, psk);
  deliver_commit(out->commit, {members[1], members[2]});
  expect_ok(members[0]->group->merge_pending_commit(), "merge");
  testing::check_everyone_reads_everyone(members);

  // A joiner of a commit with a PSK needs it too.
  auto& m = people.emplace_back("joiner");
  auto kp = m.key_package();
  CommitOptions add;
  // Only the external PSK is used here, because a newcomer has never held a resumption secret of
  // an earlier epoch.
  add.by_value = {Proposal{Add{kp.key_package}}, Group::make_psk_proposal(external)};
  auto added = members[0]->group->commit(add);
  ASSERT_TRUE(added);
  EXPECT_FALSE(Group::join(std::get<Welcome>(added->welcome->message), kp));
  JoinOptions join;
  join.external_psks[psk_id] = SecretBytes(ByteView(psk));
  deliver_commit(added->commit, {members[1], members[2]});
  expect_ok(members[0]->group->merge_pending_commit(), "merge");
  m.group = testing::join_from(*added, kp, join);
  members.push_back(&m);
  testing::check_everyone_reads_everyone(members);
}

TEST_F(MlsGroupTest, ResumptionPsksAreKeptForTheConfiguredEpochs) {
  GroupConfig config;
  // Two epochs are kept besides the current one. The group starts at epoch 1 and the four commits
  // bring it to 5, so the secrets of 5, 4 and 3 are there and those of 2 and 1 are gone.
  config.resumption_psk_epochs = 2;
  make_group(2, config);
  const auto start = members[0]->group->epoch();
  for (int i = 0; i < 4; ++i) commit_and_deliver(*members[i % 2]);
  const auto now = members[0]->group->epoch();
  EXPECT_TRUE(members[0]->group->resumption_psk(now));
  EXPECT_TRUE(members[0]->group->resumption_psk(now - 2));
  EXPECT_FALSE(members[0]->group->resumption_psk(now - 3));
  EXPECT_FALSE(members[0]->group->resumption_psk(start));
  EXPECT_EQ(members[0]->group->resumption_psk(now - 1)->to_bytes(),
            members[1]->group->resumption_psk(now - 1)->to_bytes());

  PreSharedKeyId old;
  old.psktype = PskType::resumption;
  old.psk_group_id = members[0]->group->group_id();
  // Names epoch 1, whose secret has been dropped, so the committer cannot work out the new key
  // schedule and refuses.
  old.psk_epoch = start;
  CommitOptions options;
  options.by_value = {Group::make_psk_proposal(old)};
  EXPECT_FALSE(members[0]->group->commit(options));
}

TEST_F(MlsGroupTest, LateMessagesOfKeptEpochsOnly) {
  GroupConfig config;
  config.past_epochs = 1;
  make_group(3, config);
  // Sent in epoch 1 and held back, while the next message is sent in epoch 2. After the second
  // commit everyone is in epoch 3, so with one past epoch kept, only the message of epoch 2 can
  // still be read.
  auto two_back = members[1]->group->send(to_bytes("two epochs back"));
  commit_and_deliver(*members[0]);
  auto one_back = members[1]->group->send(to_bytes("one epoch back"));
  commit_and_deliver(*members[0]);
  ASSERT_TRUE(two_back && one_back);
  auto late = members[2]->group->process(*one_back);
  ASSERT_TRUE(late) << late.error().chain_text();
  EXPECT_EQ(late->application_data, to_bytes("one epoch back"));
  // The result reports the epoch the message was sent in, not the receiver's own: 2 against 3.
  EXPECT_EQ(late->epoch, members[2]->group->epoch() - 1);
  EXPECT_FALSE(members[2]->group->process(*two_back));
  // A replay of a late message is refused: its key is gone.
  EXPECT_FALSE(members[2]->group->process(*one_back));
}

TEST_F(MlsGroupTest, RemovedMemberIsRefused) {
  make_group(3);
  Member& removed = *members[2];
  CommitOptions options;
  options.by_value.push_back(Proposal{Remove{removed.group->own_leaf()}});
  auto out = members[0]->group->commit(options);
  ASSERT_TRUE(out);
  auto seen = removed.group->process(out->commit);
  ASSERT_TRUE(seen);
  // Processing does not change the group, so the removed member learns its fate here and stays
  // active until it merges the commit.
  ASSERT_TRUE(seen->commit->removes_us);
  // Not merged yet: it can still talk in the old epoch; once the others move on, that is late.
  auto before = removed.group->send(to_bytes("still here?"));
  ASSERT_TRUE(before);
  deliver_commit(out->commit, {members[1]});
  expect_ok(members[0]->group->merge_pending_commit(), "merge");
  expect_ok(removed.group->merge(*seen->commit), "merge removal");
  EXPECT_FALSE(removed.group->active());
  EXPECT_FALSE(removed.group->send(to_bytes("after")));
  EXPECT_FALSE(removed.group->commit());

  // A message the removed member sends claiming the new epoch cannot decrypt, and its old leaf
  // is blank now.
  auto in_new_epoch = *before;
  // Relabelling is not enough: the content was encrypted under keys of the old epoch, and the
  // epoch is also part of the authenticated data.
  std::get<PrivateMessage>(in_new_epoch.message).epoch = members[1]->group->epoch();
  EXPECT_FALSE(members[1]->group->process(in_new_epoch));
  EXPECT_TRUE(members[1]->group->tree().leaf(2) == nullptr);
}

TEST_F(MlsGroupTest, OldAndReplayedCommitsAreRefused) {
  make_group(3);
  // A commit without proposals still starts a new epoch, which is enough to make the old one
  // stale.
  auto out = members[0]->group->commit();
  ASSERT_TRUE(out);
  deliver_commit(out->commit, {members[1], members[2]});
  expect_ok(members[0]->group->merge_pending_commit(), "merge");
  // The same commit again is of the previous epoch now.
  EXPECT_FALSE(members[1]->group->process(out->commit));

  // Two members commit at once: the first to be accepted wins, the other one is dropped.
  auto a = members[1]->group->commit();
  // Both commits are built on the same epoch, so once one is merged the other no longer fits
  // anywhere.
  auto b = members[2]->group->commit();
  ASSERT_TRUE(a && b);
  deliver_commit(a->commit, {members[0], members[2]});
  // Member 2 has merged the winning commit while its own was pending. That one belongs to the
  // epoch left behind and is dropped, so it cannot be merged later.
  members[2]->group->clear_pending_commit();
  expect_ok(members[1]->group->merge_pending_commit(), "merge");
  EXPECT_FALSE(members[0]->group->process(b->commit));
  testing::check_everyone_reads_everyone(members);
}

TEST_F(MlsGroupTest, TamperedMessagesAreRefused) {
  make_group(3);
  auto out = members[0]->group->commit();
  ASSERT_TRUE(out);
  auto& pub = std::get<PublicMessage>(out->commit.message);
  struct Case {
    const char* what;
    std::function<void(PublicMessage&)> change;
  };
  // Each case alters one field of a fresh copy, so changes do not add up and every check has to
  // catch its own. The sender case turns index 0 into 1, which is the receiver's own leaf.
  const Case cases[] = {
      {"signature", [](PublicMessage& m) { m.auth.signature[0] ^= 1; }},
      {"confirmation tag", [](PublicMessage& m) { m.auth.confirmation_tag[0] ^= 1; }},
      {"membership tag", [](PublicMessage& m) { m.membership_tag[0] ^= 1; }},
      {"sender", [](PublicMessage& m) { m.content.sender.index = 1; }},
      {"group id", [](PublicMessage& m) { m.content.group_id[0] ^= 1; }},
      {"path leaf",
       [](PublicMessage& m) { std::get<Commit>(m.content.content).path->leaf_node.encryption_key[0] ^= 1; }},
  };
  for (const auto& c : cases) {
    MlsMessage copy = out->commit;
    c.change(std::get<PublicMessage>(copy.message));
    EXPECT_FALSE(members[1]->group->process(copy)) << c.what;
  }
  // The unaltered message is still accepted after six refusals, so none of them disturbed the
  // receiver. It is processed but not merged, which keeps members 1 and 2 in the same epoch for
  // the application message below.
  EXPECT_TRUE(members[1]->group->process(MlsMessage{kMls10, pub}));

  auto app = members[1]->group->send(to_bytes("hello"));
  ASSERT_TRUE(app);
  auto bad = *app;
  std::get<PrivateMessage>(bad.message).ciphertext[3] ^= 1;
  EXPECT_FALSE(members[2]->group->process(bad));
  EXPECT_TRUE(members[2]->group->process(*app));  // the forged copy did not burn the key
}

TEST_F(MlsGroupTest, CommitFromOurOwnLeafIsThePendingOneOrRefused) {
  make_group(2);
  auto out = members[0]->group->commit();
  ASSERT_TRUE(out);
  // A delivery service may echo a commit to its sender. It is matched to the pending commit, and
  // merging the result takes the place of merge_pending_commit, which is why nothing is pending
  // afterwards.
  auto echoed = members[0]->group->process(out->commit);
  ASSERT_TRUE(echoed) << echoed.error().chain_text();
  expect_ok(members[0]->group->merge(*echoed->commit), "merge echoed");
  deliver_commit(out->commit, {members[1]});
  EXPECT_FALSE(members[0]->group->has_pending_commit());
  testing::check_everyone_reads_everyone(members);

  auto again = members[0]->group->commit();
  ASSERT_TRUE(again);
  // Clearing drops the new secrets. A path is not encrypted to its own sender, so the message
  // alone cannot bring them back and the echo is refused.
  members[0]->group->clear_pending_commit();
  EXPECT_FALSE(members[0]->group->process(again->commit));
}

TEST_F(MlsGroupTest, InvalidProposalListsAreRefused) {
  make_group(3);
  auto& extra = people.emplace_back("extra");
  auto kp = extra.key_package();
  PreSharedKeyId reinit_psk;
  reinit_psk.psktype = PskType::resumption;
  reinit_psk.usage = ResumptionPskUsage::reinit;
  reinit_psk.psk_group_id = members[0]->group->group_id();
  struct Case {
    const char* what;
    std::vector<Proposal> proposals;
  };
  // Leaf 0 is the committer, and leaf 7 lies beyond the three in use. ExternalInit belongs only in
  // an external commit. Every list is refused while the commit is being built, so no pending
  // commit carries over from one case to the next.
  const Case cases[] = {
      {"remove the committer", {Proposal{Remove{0}}}},
      {"remove a blank leaf", {Proposal{Remove{7}}}},
      {"remove twice", {Proposal{Remove{1}}, Proposal{Remove{1}}}},
      {"add the same client twice", {Proposal{Add{kp.key_package}}, Proposal{Add{kp.key_package}}}},
      {"reinit", {Proposal{ReInit{to_bytes("new"), kMls10, kCipherSuite3, {}}}}},
      {"external init", {Proposal{ExternalInit{Bytes(32, 1)}}}},
      {"two context extension changes", {Proposal{GroupContextExtensions{}}, Proposal{GroupContextExtensions{}}}},
      {"psk nonce of the wrong length", {Proposal{PreSharedKey{PreSharedKeyId{}}}}},
      {"reinit psk", {Group::make_psk_proposal(reinit_psk)}},
  };
  for (const auto& c : cases) {
    CommitOptions options;
    options.by_value = c.proposals;
    EXPECT_FALSE(members[0]->group->commit(options)) << c.what;
  }
  // An added client already in the group.
  auto& again = people.emplace_back("m1");
  // The name and signature key now both match member 1, though the key package has fresh
  // encryption keys; it is the client already present that gets it refused.
  again.signature = members[1]->signature;
  CommitOptions options;
  options.by_value = {Proposal{Add{again.key_package().key_package}}};
  EXPECT_FALSE(members[0]->group->commit(options));
  // ...unless the same commit removes it.
  options.by_value.push_back(Proposal{Remove{1}});
  // Removals are applied before adds, so leaf 1 is free of the old client by the time the new key
  // package is checked.
  EXPECT_TRUE(members[0]->group->commit(options));
  members[0]->group->clear_pending_commit();

  EXPECT_FALSE(members[0]->group->propose(Proposal{ReInit{}}));
}

TEST_F(MlsGroupTest, GroupContextExtensionsAndRequiredCapabilities) {
  make_group(2);
  const Extension application_id{extension_type::kApplicationId, to_bytes("app")};
  CommitOptions options;
  options.by_value = {Proposal{GroupContextExtensions{{application_id}}}};
  commit_and_deliver(*members[0], options);
  // Read from the receiver, to show that the new list arrived with the commit and not only in the
  // committer's state.
  ASSERT_EQ(members[1]->group->context().extensions.size(), 1u);
  EXPECT_EQ(members[1]->group->context().extensions[0], application_id);

  // A required extension type nobody supports is refused.
  RequiredCapabilities required;
  required.extension_types = {0x0a0a};
  CommitOptions refused;
  refused.by_value = {
      Proposal{GroupContextExtensions{{Extension{extension_type::kRequiredCapabilities, *encode(required)}}}}};
  // Refused by the committer itself: the leaves of the present members do not list the required
  // type among their capabilities.
  EXPECT_FALSE(members[0]->group->commit(refused));
}

TEST_F(MlsGroupTest, PaddingAndRatchetLimitsAreConfigurable) {
  GroupConfig padded;
  padded.padding = 100;
  padded.ratchet.max_forward_distance = 3;
  make_group(2, padded);
  // Measures the ciphertext, not the plaintext. Unpadded, the one byte message would give about
  // 84: 2 for the data with its length, 66 for the signature with its length and 16 for the tag.
  // Reaching 100 therefore takes padding.
  auto plain_size = [](const MlsMessage& m) { return std::get<PrivateMessage>(m.message).ciphertext.size(); };
  auto message = members[0]->group->send(to_bytes("x"));
  ASSERT_TRUE(message);
  EXPECT_GE(plain_size(*message), 100u);

  // Messages far ahead of the receiver's ratchet are refused.
  std::vector<MlsMessage> sent;
  // The message above was generation 0 and was never delivered, so these are generations 1 to 5.
  // For a receiver still at 0, sent[4] is 5 steps ahead and over the limit of 3, while sent[2] is
  // exactly 3 ahead. Reading that one keeps the skipped keys, so sent[0] can follow.
  for (int i = 0; i < 5; ++i) sent.push_back(*members[0]->group->send(to_bytes("n")));
  EXPECT_FALSE(members[1]->group->process(sent[4]));
  EXPECT_TRUE(members[1]->group->process(sent[2]));
  EXPECT_TRUE(members[1]->group->process(sent[0]));  // out of order within the window
}

TEST_F(MlsGroupTest, ExporterAndAuthenticatorAgreeAndChangePerEpoch) {
  make_group(3);
  auto before = members[0]->group->export_secret(as_bytes("label"), as_bytes("context"), 16);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size(), 16u);
  // Member 2 derives the same bytes with no message passing between them; the label, context,
  // length and epoch settle the value.
  EXPECT_EQ(members[2]->group->export_secret(as_bytes("label"), as_bytes("context"), 16)->to_bytes(),
            before->to_bytes());
  EXPECT_NE(members[2]->group->export_secret(as_bytes("label"), as_bytes("other"), 16)->to_bytes(), before->to_bytes());
  // The old value is kept in before, so the export after this commit shows that the same label and
  // context give something else in a new epoch.
  commit_and_deliver(*members[1]);
  EXPECT_NE(members[0]->group->export_secret(as_bytes("label"), as_bytes("context"), 16)->to_bytes(),
            before->to_bytes());
}

TEST_F(MlsGroupTest, WelcomeRefusals) {
  make_group(2);
  auto& m = people.emplace_back("joiner");
  auto kp = m.key_package();
  CommitOptions options;
  options.by_value = {Proposal{Add{kp.key_package}}};
  auto out = members[0]->group->commit(options);
  ASSERT_TRUE(out);
  // The commit is neither delivered nor merged here, as the Welcome alone is enough to join with.
  const auto& welcome = std::get<Welcome>(out->welcome->message);

  auto stranger = people.emplace_back("stranger").key_package();
  // The Welcome holds group secrets only for the key packages it added, so a stranger finds no
  // entry for its own.
  EXPECT_FALSE(Group::join(welcome, stranger));
  auto broken = welcome;
  // Here the joiner's entry is intact and its secrets open, but the changed byte makes the
  // decryption of the GroupInfo fail.
  broken.encrypted_group_info[10] ^= 1;
  EXPECT_FALSE(Group::join(broken, kp));
  // Joining from storage finds the key package and forgets it once used.
  Storage storage;
  store_key_package(storage, kp);
  auto joined = Group::join(welcome, storage);
  ASSERT_TRUE(joined) << joined.error().chain_text();
  // A key package is meant for one join, so the stored private keys must be gone afterwards. The
  // lookup uses the hash reference, the same name by which a Welcome points to its recipients.
  EXPECT_FALSE(load_key_package(storage, *make_key_package_ref(kp.key_package)));
}

TEST_F(MlsGroupTest, CollidingCachedProposalsDoNotBlockACommit) {
  make_group(4);
  std::vector<MlsMessage> sent;
  // Two updates from the same member: a commit may hold only one per leaf, so the later one has to
  // displace the earlier.
  for (int i = 0; i < 2; ++i) {
    auto update = members[1]->group->make_update_proposal();
    ASSERT_TRUE(update);
    sent.push_back(*members[1]->group->propose(*update));
  }
  // This update collides with the removals of leaf 3 that follow, and those two repeat each other.
  auto update3 = members[3]->group->make_update_proposal();
  ASSERT_TRUE(update3);
  sent.push_back(*members[3]->group->propose(*update3));
  sent.push_back(*members[2]->group->propose(Proposal{Remove{3}}));
  sent.push_back(*members[1]->group->propose(Proposal{Remove{3}}));
  for (const auto& m : sent) {
    // The sender's own copy comes back too and is recognised as already cached.
    for (Member* x : members) ASSERT_TRUE(x->group->process(m));
  }
  auto out = members[0]->group->commit();
  ASSERT_TRUE(out) << out.error().chain_text();
  const auto& commit = std::get<Commit>(std::get<PublicMessage>(out->commit.message).content.content);
  // Five proposals were cached. The first update of member 1 is superseded, the update of member 3
  // falls to its removal and one of the two equal removals is surplus, which leaves 2.
  EXPECT_EQ(commit.proposals.size(), 2u);  // the later update of member 1 and one removal
  deliver_commit(out->commit, {members[1], members[2], members[3]});
  expect_ok(members[0]->group->merge_pending_commit(), "merge");
  EXPECT_FALSE(members[3]->group->active());
  members.pop_back();
  testing::check_everyone_reads_everyone(members);
}

TEST_F(MlsGroupTest, NoApplicationDataWhileProposalsWait) {
  make_group(3);
  auto remove = members[1]->group->propose(Proposal{Remove{2}});
  ASSERT_TRUE(remove);
  ASSERT_TRUE(members[0]->group->process(*remove));
  ASSERT_TRUE(members[2]->group->process(*remove));
  // Both sides of a proposal are held to this: member 0, who received it, and member 1, who made
  // it and has it cached without processing it.
  EXPECT_FALSE(members[0]->group->send(to_bytes("too early")));
  EXPECT_FALSE(members[1]->group->send(to_bytes("too early")));
  // The commit takes up the cached removal, and merging it empties the wait, so the sends in the
  // closing check succeed again.
  auto out = members[0]->group->commit();
  ASSERT_TRUE(out);
  deliver_commit(out->commit, {members[1], members[2]});
  expect_ok(members[0]->group->merge_pending_commit(), "merge");
  members.pop_back();
  testing::check_everyone_reads_everyone(members);
}

}  // namespace mls_group_test
}  // namespace ravik::mls
