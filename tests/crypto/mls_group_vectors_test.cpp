// Groups against the interop vectors: a joiner opens the vector Welcome, and a passive member
// joins from a Welcome and follows every epoch's proposals and commit, agreeing on each epoch
// authenticator.
#include <gtest/gtest.h>

#include <optional>

#include "crypto/mls/group.h"
#include "mls_test_support.h"

namespace ravik::mls {
namespace mls_group_vectors_test {

using testing::hex;

// Feeds recorded vectors to the MLS code and compares what it derives with the values stored
// beside them. The helpers turn JSON hex into key packages, messages and join options, and throw
// on bytes that do not decode, so a bad vector stops the test. One test opens the Welcome by
// itself and checks its signature and confirmation tag; the rest go through Group. There, follow
// joins and then repeats one order for each epoch: proposals, commit, merge, comparison.
MlsMessage message(const nlohmann::json& j) {
  auto m = decode<MlsMessage>(hex(j));
  if (!m) throw std::runtime_error("vector message does not decode: " + m.error().chain_text());
  return *m;
}

KeyPackagePrivate key_package_of(const nlohmann::json& v) {
  KeyPackagePrivate kp;
  kp.key_package = std::get<KeyPackage>(message(v["key_package"]).message);
  // A Welcome is encrypted to the init key, so this private half has to be in the vector. The two
  // below are copied only if present; otherwise the field keeps its default.
  kp.init_priv = SecretBytes(hex(v["init_priv"]));
  if (v.contains("encryption_priv")) kp.encryption_priv = SecretBytes(hex(v["encryption_priv"]));
  if (v.contains("signature_priv")) kp.signature_priv = SecretBytes(hex(v["signature_priv"]));
  return kp;
}

JoinOptions join_options_of(const nlohmann::json& v) {
  JoinOptions options;
  // With the tree missing or null, options.tree stays empty, and the join can only succeed if the
  // GroupInfo carries the tree itself.
  if (v.contains("ratchet_tree") && !v["ratchet_tree"].is_null()) {
    auto tree = decode<RatchetTree>(hex(v["ratchet_tree"]));
    if (!tree) throw std::runtime_error("vector tree does not decode");
    options.tree = *tree;
  }
  if (v.contains("external_psks")) {
    for (const auto& p : v["external_psks"]) options.external_psks[hex(p["psk_id"])] = SecretBytes(hex(p["psk"]));
  }
  return options;
}

TEST(MlsGroupVectors, WelcomeOpensAndItsGroupInfoVerifies) {
  const auto all = testing::load_vectors("welcome.cs3.json");
  ASSERT_FALSE(all.empty());
  for (const auto& v : all) {
    const auto kp = key_package_of(v);
    const auto welcome = std::get<Welcome>(message(v["welcome"]).message);
    auto opened = open_welcome(welcome, kp, {});
    ASSERT_TRUE(opened) << opened.error().chain_text();
    const auto& info = opened->group_info;
    // The signed bytes are encoded anew from the decoded GroupInfo, so the signature holds only if
    // decoding and encoding together give back exactly what the signer signed.
    EXPECT_TRUE(verify_with_label(hex(v["signer_pub"]), as_bytes("GroupInfoTBS"), *encode_group_info_tbs(info),
                                  info.signature));
    // A matching tag shows that the joiner secret, the PSK secret and the group context lead to
    // the same key schedule as the sender's.
    auto epoch = derive_epoch_secrets(opened->secrets.joiner_secret, opened->psk_secret, info.group_context);
    ASSERT_TRUE(epoch);
    EXPECT_EQ(confirmation_tag(epoch->confirmation_key, info.group_context.confirmed_transcript_hash),
              info.confirmation_tag);

    // Another key package finds nothing to open.
    auto other = kp;
    // One flipped bit changes the hash by which a Welcome entry names its key package, while
    // init_priv stays right.
    other.key_package.init_key[0] ^= 1;
    EXPECT_FALSE(open_welcome(welcome, other, {}));
  }
}

// Joins, then follows the epochs; returns how many epochs were followed.
void follow(const nlohmann::json& v, const std::string& where) {
  // A failed ASSERT_ leaves only this function, so the caller's loop goes on to the next vector;
  // the trace tells which entry failed.
  SCOPED_TRACE(where);
  const auto kp = key_package_of(v);
  const auto welcome = std::get<Welcome>(message(v["welcome"]).message);
  auto group = Group::join(welcome, kp, join_options_of(v));
  ASSERT_TRUE(group) << group.error().chain_text();
  EXPECT_EQ(to_hex(group->epoch_authenticator()), v["initial_epoch_authenticator"].get<std::string>());
  std::size_t n = 0;
  for (const auto& epoch : v["epochs"]) {
    SCOPED_TRACE("epoch " + std::to_string(n++));
    for (const auto& p : epoch["proposals"]) {
      // A commit may name proposals by hash alone, so the group must have seen them before the
      // commit arrives.
      auto received = group->process(message(p));
      ASSERT_TRUE(received) << received.error().chain_text();
      EXPECT_EQ(received->type, ContentType::proposal);
    }
    auto received = group->process(message(epoch["commit"]));
    ASSERT_TRUE(received) << received.error().chain_text();
    ASSERT_EQ(received->type, ContentType::commit);
    ASSERT_TRUE(received->commit);
    // process only stages the commit. The authenticator belongs to the new epoch, so it is
    // compared after the merge.
    ASSERT_TRUE(group->merge(*received->commit));
    EXPECT_EQ(to_hex(group->epoch_authenticator()), epoch["epoch_authenticator"].get<std::string>());
  }
}

TEST(MlsGroupVectors, PassiveClientJoinsFromEveryWelcome) {
  const auto all = testing::load_vectors("passive-client-welcome.cs3.json");
  ASSERT_FALSE(all.empty());
  for (std::size_t i = 0; i < all.size(); ++i) follow(all[i], "welcome entry " + std::to_string(i));
}

TEST(MlsGroupVectors, PassiveClientFollowsEveryCommit) {
  const auto all = testing::load_vectors("passive-client-handling-commit.cs3.json");
  ASSERT_FALSE(all.empty());
  for (std::size_t i = 0; i < all.size(); ++i) follow(all[i], "commit entry " + std::to_string(i));
}

TEST(MlsGroupVectors, WelcomeWithoutItsTreeOrPskIsRefused) {
  const auto all = testing::load_vectors("passive-client-welcome.cs3.json");
  // Each case runs once, on the first vector that has it. The checks after the loop keep the test
  // from passing when no vector does.
  bool tree_case = false;
  bool psk_case = false;
  for (const auto& v : all) {
    const auto kp = key_package_of(v);
    const auto welcome = std::get<Welcome>(message(v["welcome"]).message);
    auto options = join_options_of(v);
    if (options.tree && !tree_case) {
      tree_case = true;
      auto without = options;
      without.tree.reset();
      EXPECT_FALSE(Group::join(welcome, kp, without));
      // A tree with one leaf changed no longer matches the GroupInfo's tree hash.
      auto broken = options;
      // Blank nodes and parents are skipped, and only the first leaf is changed. The edit is made
      // on a copy, so options is still whole for the PSK case below.
      for (auto& node : *broken.tree) {
        if (node && node->node_type() == NodeType::leaf) {
          std::get<LeafNode>(node->value).signature[0] ^= 1;
          break;
        }
      }
      EXPECT_FALSE(Group::join(welcome, kp, broken));
    }
    if (!options.external_psks.empty() && !psk_case) {
      psk_case = true;
      auto without = options;
      without.external_psks.clear();
      EXPECT_FALSE(Group::join(welcome, kp, without));
    }
  }
  EXPECT_TRUE(tree_case);
  EXPECT_TRUE(psk_case);
}

}  // namespace mls_group_vectors_test
}  // namespace ravik::mls
