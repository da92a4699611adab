/*
 * Compares derived epoch secrets, PSK secrets and transcript hashes with recorded JSON vectors,
 * and adds small hand-made inputs for cases such as empty secrets or a message that is not a
 * commit. Hex fields become bytes, go through the derivation functions, and the results are
 * compared with the recorded bytes. The main test is a chain: the init secret that one epoch
 * yields is an input of the next, so an early error spreads to later epochs. Derivations return a
 * result that may hold an error instead of a value.
 */
#include "crypto/mls/key_schedule.h"

#include <gtest/gtest.h>

#include "mls_test_support.h"

namespace ravik::mls {
namespace mls_key_schedule_test {

using testing::hex;

TEST(MlsKeySchedule, EveryEpochOfTheVector) {
  const auto all = testing::load_vectors("key-schedule.cs3.json");
  ASSERT_EQ(all.size(), 1u);
  const auto& v = all[0];
  ASSERT_EQ(v["cipher_suite"].get<int>(), 3);
  // Only the first epoch starts from the vector's own init secret; the end of the loop replaces it
  // with the one just derived.
  Bytes init_secret = hex(v["initial_init_secret"]);
  std::uint64_t epoch = 0;
  for (const auto& e : v["epochs"]) {
    GroupContext ctx;
    ctx.group_id = hex(v["group_id"]);
    ctx.epoch = epoch;
    ctx.tree_hash = hex(e["tree_hash"]);
    ctx.confirmed_transcript_hash = hex(e["confirmed_transcript_hash"]);
    // The context is an input of the derivation below, so its encoding is checked first and stops
    // the test: a wrong byte here would otherwise show up only as mismatched secrets.
    ASSERT_EQ(*encode(ctx), hex(e["group_context"])) << epoch;

    auto s = derive_epoch_secrets(init_secret, hex(e["commit_secret"]), hex(e["psk_secret"]), ctx);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->joiner_secret.to_bytes(), hex(e["joiner_secret"])) << epoch;
    EXPECT_EQ(s->welcome_secret.to_bytes(), hex(e["welcome_secret"])) << epoch;
    EXPECT_EQ(s->init_secret.to_bytes(), hex(e["init_secret"])) << epoch;
    EXPECT_EQ(s->sender_data_secret.to_bytes(), hex(e["sender_data_secret"])) << epoch;
    EXPECT_EQ(s->encryption_secret.to_bytes(), hex(e["encryption_secret"])) << epoch;
    EXPECT_EQ(s->exporter_secret.to_bytes(), hex(e["exporter_secret"])) << epoch;
    EXPECT_EQ(s->epoch_authenticator.to_bytes(), hex(e["epoch_authenticator"])) << epoch;
    EXPECT_EQ(s->external_secret.to_bytes(), hex(e["external_secret"])) << epoch;
    EXPECT_EQ(s->confirmation_key.to_bytes(), hex(e["confirmation_key"])) << epoch;
    EXPECT_EQ(s->membership_key.to_bytes(), hex(e["membership_key"])) << epoch;
    EXPECT_EQ(s->resumption_psk.to_bytes(), hex(e["resumption_psk"])) << epoch;

    // A joiner gets to the same welcome secret from the joiner secret alone.
    EXPECT_EQ(derive_welcome_secret(s->joiner_secret, hex(e["psk_secret"]))->to_bytes(),
              hex(e["welcome_secret"]));

    auto external = derive_external_key_pair(s->external_secret);
    ASSERT_TRUE(external);
    EXPECT_EQ(external->public_key, hex(e["external_pub"])) << epoch;

    // The exporter label is a plain string, even where it looks like hex.
    const auto& x = e["exporter"];
    auto exported = export_secret(s->exporter_secret, to_bytes(x["label"].get<std::string>()), hex(x["context"]),
                                  x["length"].get<std::size_t>());
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->to_bytes(), hex(x["secret"])) << epoch;

    // Feeding back the derived secret, not the recorded one, tests the link between epochs.
    // Contexts are numbered 0 to 4, so a final count of 5 also proves that five epochs were run.
    init_secret = s->init_secret.to_bytes();
    ++epoch;
  }
  EXPECT_EQ(epoch, 5u);
}

TEST(MlsKeySchedule, EmptyCommitAndPskSecretsStandForZeros) {
  GroupContext ctx;
  ctx.group_id = to_bytes("g");
  const Bytes init(32, 3);
  const Bytes zeros(32, 0);
  auto a = derive_epoch_secrets(init, {}, {}, ctx);
  auto b = derive_epoch_secrets(init, zeros, zeros, ctx);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->epoch_authenticator, b->epoch_authenticator);
  // Only the epoch number in the context changes here, yet the authenticator must differ: two
  // epochs stay apart even when their input secrets are equal.
  ctx.epoch = 1;
  auto c = derive_epoch_secrets(init, zeros, zeros, ctx);
  EXPECT_NE(a->epoch_authenticator, c->epoch_authenticator);
}

TEST(MlsKeySchedule, WelcomeKeyAndNonceHaveTheAeadSizes) {
  auto k = derive_welcome_key(Bytes(32, 1));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->key.size(), kAeadKeySize);
  EXPECT_EQ(k->nonce.size(), kAeadNonceSize);
}

TEST(MlsPskSecret, EveryVector) {
  const auto all = testing::load_vectors("psk_secret.cs3.json");
  ASSERT_EQ(all.size(), 11u);
  for (const auto& v : all) {
    std::vector<PskWithId> psks;
    for (const auto& p : v["psks"]) {
      PskWithId item;
      item.id.psktype = PskType::external;
      item.id.psk_id = hex(p["psk_id"]);
      item.id.psk_nonce = hex(p["psk_nonce"]);
      item.psk = SecretBytes(hex(p["psk"]));
      // The order of the JSON list is kept because MLS mixes each PSK's index and the number of
      // PSKs into the result.
      psks.push_back(std::move(item));
    }
    auto secret = derive_psk_secret(psks);
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->to_bytes(), hex(v["psk_secret"])) << psks.size() << " PSKs";
  }
}

// The steps build on each other: the old interim hash and the commit give the confirmed hash, and
// the confirmed hash with the confirmation tag gives the new interim hash.
TEST(MlsTranscriptHashes, Vector) {
  const auto all = testing::load_vectors("transcript-hashes.cs3.json");
  ASSERT_EQ(all.size(), 1u);
  const auto& v = all[0];
  auto content = decode<AuthenticatedContent>(hex(v["authenticated_content"]));
  ASSERT_TRUE(content) << content.error().text();
  auto confirmed = confirmed_transcript_hash(hex(v["interim_transcript_hash_before"]), *content);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(*confirmed, hex(v["confirmed_transcript_hash_after"]));
  // The commit's confirmation tag is the MAC of the new confirmed transcript hash.
  EXPECT_EQ(confirmation_tag(hex(v["confirmation_key"]), *confirmed), content->auth.confirmation_tag);
  auto interim = interim_transcript_hash(*confirmed, content->auth.confirmation_tag);
  ASSERT_TRUE(interim);
  EXPECT_EQ(*interim, hex(v["interim_transcript_hash_after"]));
}

// A Remove proposal must give an error and not a hash, so a caller cannot advance the transcript
// with it by mistake.
TEST(MlsTranscriptHashes, OnlyCommitsEnterTheTranscript) {
  AuthenticatedContent proposal;
  proposal.content.content = Proposal{Remove{1}};
  EXPECT_FALSE(confirmed_transcript_hash({}, proposal));
}

}  // namespace mls_key_schedule_test
}  // namespace ravik::mls
