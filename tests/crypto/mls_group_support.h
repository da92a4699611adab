#pragma once
// Members of test groups: each has its own signature key, makes key packages, and the helpers
// pass a commit to every other member the way a delivery service would.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "crypto/mls/group.h"
#include "crypto/primitives.h"

namespace ravik::mls::testing {

struct Member {
  std::string name;
  crypto::ed25519::KeyPair signature = crypto::ed25519::generate();
  std::optional<Group> group;

  explicit Member(std::string n) : name(std::move(n)) {}

  LeafOptions leaf() const {
    LeafOptions o;
    o.credential.identity = to_bytes(name);
    return o;
  }
  KeyPackagePrivate key_package() const {
    auto kp = make_key_package(leaf(), signature.seed);
    if (!kp) throw std::runtime_error(kp.error().chain_text());
    return std::move(*kp);
  }
};

inline void expect_ok(const Result<void>& r, const char* what) {
  ASSERT_TRUE(r) << what << ": " << r.error().chain_text();
}

// Every member in `others` processes and merges the commit.
inline void deliver_commit(const MlsMessage& commit, std::vector<Member*> others) {
  for (Member* m : others) {
    auto received = m->group->process(commit);
    ASSERT_TRUE(received) << m->name << ": " << received.error().chain_text();
    ASSERT_EQ(received->type, ContentType::commit);
    ASSERT_TRUE(received->commit);
    expect_ok(m->group->merge(*received->commit), "merge");
  }
}

inline Group join_from(const CommitOutput& out, const KeyPackagePrivate& kp, JoinOptions options = {}) {
  auto g = Group::join(std::get<Welcome>(out.welcome->message), kp, std::move(options));
  if (!g) throw std::runtime_error(g.error().chain_text());
  return std::move(*g);
}

// Each sender's message is read by every other member, and all agree on the epoch.
inline void check_everyone_reads_everyone(const std::vector<Member*>& members) {
  for (Member* from : members) {
    const Bytes text = to_bytes("from " + from->name);
    auto message = from->group->send(text);
    ASSERT_TRUE(message) << message.error().chain_text();
    for (Member* to : members) {
      if (to == from) continue;
      ASSERT_EQ(to->group->epoch(), from->group->epoch());
      auto received = to->group->process(*message);
      ASSERT_TRUE(received) << to->name << " reading " << from->name << ": " << received.error().chain_text();
      EXPECT_EQ(received->application_data, text);
      EXPECT_EQ(received->sender.index, from->group->own_leaf());
    }
  }
}

}  // namespace ravik::mls::testing
