// A group grown from one member to fifty by commits of different members, with updates by
// reference and removals interleaved, commits sent both public and private; at several sizes
// every member reads every other's messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>

#include "mls_group_support.h"

namespace ravik::mls {
namespace mls_group_scale_test {

using testing::Member;

// In each round one member commits, the others process the commit, the committer merges it, and
// the joiners enter through the Welcome. The epoch authenticators are then compared before the
// next round builds on that state.
TEST(MlsGroupScale, GrowsToFiftyWithUpdatesAndRemovesInterleaved) {
  // Members who leave stay in this list; the vector of pointers holds the current ones.
  std::list<Member> everyone;  // stable addresses
  std::vector<Member*> members;
  auto& alice = everyone.emplace_back("member-0");
  auto created = Group::create(to_bytes("scale group"), alice.leaf(), alice.signature.seed);
  ASSERT_TRUE(created) << created.error().chain_text();
  alice.group = std::move(*created);
  members.push_back(&alice);

  int next_name = 1;
  int removed = 0;
  int updates = 0;
  // A round adds at least one member and removes at most one, so the group never shrinks and the
  // loop comes to an end.
  for (int round = 0; members.size() < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Member* committer = members[static_cast<std::size_t>(round) % members.size()];
    std::vector<Member*> others;
    for (Member* m : members) {
      if (m != committer) others.push_back(m);
    }

    // A member other than the committer proposes an Update; everyone caches it.
    if (round % 3 == 2 && !others.empty()) {
      Member* updater = others[static_cast<std::size_t>(round) % others.size()];
      auto proposal = updater->group->make_update_proposal();
      ASSERT_TRUE(proposal);
      auto message = updater->group->propose(*proposal);
      ASSERT_TRUE(message) << message.error().chain_text();
      for (Member* m : members) {
        if (m == updater) continue;
        auto received = m->group->process(*message);
        ASSERT_TRUE(received) << received.error().chain_text();
        ASSERT_EQ(received->type, ContentType::proposal);
      }
      ++updates;
    }

    CommitOptions options;
    options.wire_format = round % 2 ? wire_format::kPrivateMessage : wire_format::kPublicMessage;
    // Every third commit leaves the tree out of the Welcome; its joiners get it beside it.
    options.ratchet_tree_in_welcome = round % 3 != 0;
    Member* leaving = nullptr;
    if (round % 4 == 3 && others.size() > 2) {
      leaving = others[others.size() / 2];
      options.by_value.push_back(Proposal{Remove{leaving->group->own_leaf()}});
    }
    std::vector<KeyPackagePrivate> key_packages;
    // Adds go from 1 to 5 with the round, capped by the places left, where a leaving member frees
    // one. In round 18 the group has 48 members, so 1 + 18 % 5 = 4 is cut to 2 and it ends at
    // exactly 50.
    const std::size_t adds = std::min<std::size_t>(1 + round % 5, 50 - members.size() + (leaving ? 1 : 0));
    std::vector<Member*> joiners;
    for (std::size_t i = 0; i < adds; ++i) {
      auto& m = everyone.emplace_back("member-" + std::to_string(next_name++));
      // Kept at the same index as its joiner, because joining needs the private half of the
      // package named in the Add.
      key_packages.push_back(m.key_package());
      options.by_value.push_back(Proposal{Add{key_packages.back().key_package}});
      joiners.push_back(&m);
    }
    auto out = committer->group->commit(options);
    ASSERT_TRUE(out) << out.error().chain_text();
    ASSERT_TRUE(out->welcome);
    // The leaving member is still among the others, so it learns of its removal from this commit.
    testing::deliver_commit(out->commit, others);
    // The committer merges its pending commit instead of processing its own message.
    testing::expect_ok(committer->group->merge_pending_commit(), "merge own commit");
    if (leaving) {
      EXPECT_FALSE(leaving->group->active());
      std::erase(members, leaving);
      ++removed;
    }
    for (std::size_t i = 0; i < joiners.size(); ++i) {
      JoinOptions join;
      if (!options.ratchet_tree_in_welcome) join.tree = *decode<RatchetTree>(out->ratchet_tree);
      joiners[i]->group = testing::join_from(*out, key_packages[i], join);
      members.push_back(joiners[i]);
    }
    for (Member* m : members) {
      ASSERT_EQ(m->group->epoch_authenticator().size(), kHashSize);
      // Committer, earlier members and joiners reached the epoch by different paths; equal
      // authenticators show they hold the same state.
      ASSERT_TRUE(std::equal(m->group->epoch_authenticator().begin(), m->group->epoch_authenticator().end(),
                             committer->group->epoch_authenticator().begin()))
          << m->name;
    }
    if (members.size() == 2 || members.size() == 12 || members.size() == 25) {
      testing::check_everyone_reads_everyone(members);
    }
  }
  // These guard the round arithmetic: as it stands, rounds 3, 7, 11 and 15 remove a member, and
  // six rounds from 2 to 17 carry an update.
  EXPECT_GT(removed, 2);
  EXPECT_GT(updates, 3);
  ASSERT_EQ(members.size(), 50u);
  testing::check_everyone_reads_everyone(members);

  // One exported secret, the same for everyone.
  auto first = members.front()->group->export_secret(as_bytes("test"), as_bytes("ctx"), 32);
  // The first member is asked again too, so exporting twice with the same label and context must
  // give the same secret.
  for (Member* m : members)
    EXPECT_EQ(m->group->export_secret(as_bytes("test"), as_bytes("ctx"), 32)->to_bytes(), first->to_bytes());
}

}  // namespace mls_group_scale_test
}  // namespace ravik::mls
