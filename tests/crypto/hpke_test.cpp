/*
 * Checks the HPKE module against known-answer vectors and then against wrong use. The vector test
 * runs the whole path for each entry: derive key pairs, set up a sender and a receiver, seal and
 * open in step, then export secrets on both sides. Contexts are stateful, since each successful
 * seal or open moves the sequence number that the next message depends on, so the order of calls
 * matters. The remaining tests cover failed opens, the fixed direction of a context, the
 * single-shot helpers and refused parameters.
 */
#include "crypto/hpke.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto_vectors.h"

namespace ravik::crypto::hpke {
namespace hpke_test {

using crypto::testing::hex;
using crypto::testing::load_vector_file;

// Fields missing from an entry become empty bytes, which is how the setup functions are told that
// an input is not given. Modes without a PSK have no such fields to supply.
Bytes opt_hex(const nlohmann::json& entry, const char* key) {
  return entry.contains(key) ? hex(entry[key]) : Bytes{};
}

TEST(Hpke, PassesEveryKnownAnswerEntry) {
  const auto entries = load_vector_file("hpke-x25519.json");
  ASSERT_EQ(entries.size(), 12u);
  // Counts entries per mode, with the mode number as index, so the file may only hold modes 0 to
  // 3.
  int seen_modes[4] = {};
  for (const auto& e : entries) {
    const auto mode = static_cast<Mode>(e["mode"].get<int>());
    const auto aead_id = static_cast<Aead>(e["aead_id"].get<int>());
    SCOPED_TRACE("mode " + std::to_string(e["mode"].get<int>()) + " aead " +
                 std::to_string(e["aead_id"].get<int>()));
    ASSERT_EQ(e["kem_id"].get<int>(), kKemX25519Sha256);
    ASSERT_EQ(e["kdf_id"].get<int>(), kKdfHkdfSha256);
    ++seen_modes[e["mode"].get<int>()];

    // Key derivation.
    const auto r = derive_key_pair(hex(e["ikmR"]));
    // Deriving from the vector's input keying material checks derive_key_pair by itself, before
    // its output is relied on in the setups below.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(to_hex(r->private_key), e["skRm"].get<std::string>());
    EXPECT_EQ(to_hex(r->public_key), e["pkRm"].get<std::string>());
    const auto eph = derive_key_pair(hex(e["ikmE"]));
    ASSERT_TRUE(eph.has_value());
    EXPECT_EQ(to_hex(eph->private_key), e["skEm"].get<std::string>());
    EXPECT_EQ(to_hex(eph->public_key), e["pkEm"].get<std::string>());
    // Both stay empty when the entry has no sender key, and the setups then see no sender
    // authentication input.
    Bytes sk_s, pk_s;
    if (e.contains("ikmS")) {
      const auto s = derive_key_pair(hex(e["ikmS"]));
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(to_hex(s->private_key), e["skSm"].get<std::string>());
      EXPECT_EQ(to_hex(s->public_key), e["pkSm"].get<std::string>());
      sk_s = s->private_key.to_bytes();
      pk_s = s->public_key;
    }

    const Bytes info = hex(e["info"]), ikm_e = hex(e["ikmE"]);
    const Bytes psk = opt_hex(e, "psk"), psk_id = opt_hex(e, "psk_id");
    const Bytes pk_r = hex(e["pkRm"]), sk_r = hex(e["skRm"]);
    // Passing ikm_e fixes the ephemeral key pair. Without it the sender would pick a random one,
    // and neither enc nor any ciphertext could match the vectors.
    auto sender = setup_s({.mode = mode,
                           .aead = aead_id,
                           .pk_r = pk_r,
                           .info = info,
                           .psk = psk,
                           .psk_id = psk_id,
                           .sk_s = sk_s,
                           .ikm_e = ikm_e});
    ASSERT_TRUE(sender.has_value()) << sender.error().text();
    EXPECT_EQ(to_hex(sender->enc), e["enc"].get<std::string>());
    // The receiver gets the sender's own enc, which has just been compared with the vector, and
    // the sender's public key where the sender had the private one.
    auto receiver = setup_r({.mode = mode,
                             .aead = aead_id,
                             .enc = sender->enc,
                             .sk_r = sk_r,
                             .info = info,
                             .psk = psk,
                             .psk_id = psk_id,
                             .pk_s = pk_s});
    ASSERT_TRUE(receiver.has_value()) << receiver.error().text();

    // Every encryption, in sequence order: the array index is the sequence number.
    const auto& encryptions = e["encryptions"];
    // 257 messages take the sequence number from 0 to 256, so the counter carries out of its
    // lowest byte once.
    ASSERT_EQ(encryptions.size(), 257u);
    for (std::size_t seq = 0; seq < encryptions.size(); ++seq) {
      const auto& enc = encryptions[seq];
      const Bytes aad = hex(enc["aad"]), pt = hex(enc["pt"]), ct = hex(enc["ct"]);
      // The loop uses ASSERT because both contexts advance together: after one miss, every later
      // sequence number would be off and the further failures would say nothing new.
      ASSERT_EQ(sender->context.sequence(), seq);
      auto sealed = sender->context.seal(aad, pt);
      ASSERT_TRUE(sealed.has_value());
      ASSERT_EQ(to_hex(*sealed), enc["ct"].get<std::string>()) << "seq " << seq;
      // Opens the vector's ciphertext, which by now is known to equal the sealed one, so the
      // receiver is tested against the published value.
      auto opened = receiver->open(aad, ct);
      ASSERT_TRUE(opened.has_value()) << "seq " << seq;
      ASSERT_EQ(*opened, pt) << "seq " << seq;
    }

    // Every export, from both sides.
    ASSERT_EQ(e["exports"].size(), 3u);
    // The exports come after 257 messages and still match, so an exported secret does not depend
    // on the sequence number. Sender and receiver must agree on it without sending anything.
    for (const auto& x : e["exports"]) {
      const Bytes ctx = hex(x["exporter_context"]);
      const auto len = x["L"].get<std::size_t>();
      EXPECT_EQ(to_hex(*sender->context.export_secret(ctx, len)), x["exported_value"].get<std::string>());
      EXPECT_EQ(to_hex(*receiver->export_secret(ctx, len)), x["exported_value"].get<std::string>());
    }
  }
  // Twelve entries over four modes leave three per mode, so no mode can drop out of the file
  // unnoticed.
  for (int n : seen_modes) EXPECT_EQ(n, 3);
}

// A fresh receiver for the vectors' first entry, positioned at sequence 0.
struct Fixture {
  // The entry is a copy, because the loaded file is a local of first_entry and is gone when that
  // returns.
  nlohmann::json entry;
  Bytes pk_r, sk_r, info;
};

Fixture first_entry() {
  const auto entries = load_vector_file("hpke-x25519.json");
  const auto& e = entries[0];
  return {e, hex(e["pkRm"]), hex(e["skRm"]), hex(e["info"])};
}

// A failed open must not use up a sequence number. If it did, one damaged message would put the
// receiver out of step and the genuine messages after it could no longer be opened.
TEST(Hpke, OpenFailureLeavesTheSequenceAndWrongOrderFails) {
  const Fixture f = first_entry();
  const Bytes enc = hex(f.entry["enc"]);
  // Mode and AEAD are written out here, so the first entry of the file has to be a base-mode
  // AES-128-GCM one.
  auto r = setup_r({.mode = Mode::kBase, .aead = Aead::kAes128Gcm, .enc = enc, .sk_r = f.sk_r, .info = f.info});
  ASSERT_TRUE(r.has_value());
  const auto& e0 = f.entry["encryptions"][0];
  const auto& e1 = f.entry["encryptions"][1];
  Bytes ct0 = hex(e0["ct"]);
  // Out of order: ciphertext 1 at sequence 0.
  EXPECT_FALSE(r->open(hex(e1["aad"]), hex(e1["ct"])).has_value());
  EXPECT_EQ(r->sequence(), 0u);
  // Tampered ciphertext, tag and AAD.
  for (std::size_t at : {std::size_t{0}, ct0.size() - 1}) {
    Bytes bad = ct0;
    // Index 0 is the first ciphertext byte and the last index is the final byte of the tag, so
    // both parts are shown to be authenticated.
    bad[at] ^= 0x80;
    EXPECT_FALSE(r->open(hex(e0["aad"]), bad).has_value());
  }
  EXPECT_FALSE(r->open(to_bytes("other aad"), ct0).has_value());
  // Ten bytes are fewer than the 16-byte tag, so this input must be refused for its length before
  // any tag can be compared.
  EXPECT_FALSE(r->open(hex(e0["aad"]), ByteView(ct0).first(10)).has_value());
  // Five opens have failed by now and the receiver still waits for message 0.
  EXPECT_EQ(r->sequence(), 0u);
  // The genuine one still opens afterwards, and then the next.
  EXPECT_EQ(*r->open(hex(e0["aad"]), ct0), hex(e0["pt"]));
  EXPECT_EQ(*r->open(hex(e1["aad"]), hex(e1["ct"])), hex(e1["pt"]));
  EXPECT_EQ(r->sequence(), 2u);
  // A receiver cannot encrypt.
  EXPECT_FALSE(r->seal({}, to_bytes("x")).has_value());
}

TEST(Hpke, SenderCannotDecrypt) {
  const auto kp = generate_key_pair();
  // No mode is given, so the default applies, which is base mode, as no PSK or sender key is
  // needed. A context works in one direction only; the receiver's side of this rule is checked in
  // the test above.
  auto s = setup_s({.aead = Aead::kChaCha20Poly1305, .pk_r = kp.public_key});
  ASSERT_TRUE(s.has_value());
  const Bytes ct = *s->context.seal({}, to_bytes("x"));
  EXPECT_FALSE(s->context.open({}, ct).has_value());
}

// The single-shot helpers set up a context, use it once and drop it, so enc has to travel with
// each ciphertext.
TEST(Hpke, SingleShotRoundTripsInEveryAead) {
  for (auto a : {Aead::kAes128Gcm, Aead::kAes256Gcm, Aead::kChaCha20Poly1305}) {
    const auto kp = generate_key_pair();
    const Bytes info = to_bytes("info"), aad = to_bytes("aad"), pt = to_bytes("a secret message");
    auto sealed = seal_base(a, kp.public_key, info, aad, pt);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->enc.size(), kEncSize);
    EXPECT_EQ(*open_base(a, sealed->enc, kp.private_key, info, aad, sealed->ciphertext), pt);
    // Fresh ephemeral keys: sealing twice gives different outputs.
    auto again = seal_base(a, kp.public_key, info, aad, pt);
    EXPECT_NE(again->enc, sealed->enc);
    // Wrong info, wrong key, wrong suite.
    EXPECT_FALSE(open_base(a, sealed->enc, kp.private_key, to_bytes("other"), aad, sealed->ciphertext).has_value());
    const auto other = generate_key_pair();
    EXPECT_FALSE(open_base(a, sealed->enc, other.private_key, info, aad, sealed->ciphertext).has_value());
    // Picks a suite that differs from the current one: ChaCha20Poly1305 for both AES suites, and
    // AES-256-GCM when the current one is ChaCha20Poly1305 itself.
    const Aead wrong = a == Aead::kChaCha20Poly1305 ? Aead::kAes256Gcm : Aead::kChaCha20Poly1305;
    EXPECT_FALSE(open_base(wrong, sealed->enc, kp.private_key, info, aad, sealed->ciphertext).has_value());

    auto exported = send_export_base(a, kp.public_key, info, to_bytes("ctx"), 48);
    ASSERT_TRUE(exported.has_value());
    EXPECT_EQ(exported->secret.size(), 48u);
    EXPECT_EQ(*receive_export_base(a, exported->enc, kp.private_key, info, to_bytes("ctx"), 48), exported->secret);
    // An export has no tag to check, so a different context is no error: the call succeeds and
    // returns another secret. A mismatch can only be noticed by comparing.
    EXPECT_NE(*receive_export_base(a, exported->enc, kp.private_key, info, to_bytes("ctX"), 48), exported->secret);
  }
}

// Three kinds of outcome are kept apart: parameters refused at setup, well-formed but wrong
// parameters that fail only at open, and lengths beyond the export limit.
TEST(Hpke, RefusesBadKeysAndModeInputs) {
  const auto kp = generate_key_pair();
  const auto snd = generate_key_pair();
  const Bytes psk(32, 0x42), psk_id = to_bytes("id");
  const Bytes zero(32, 0);
  struct Case {
    const char* name;
    SenderParams params;
  };
  // Each entry spoils one thing and leaves the rest usable; fields not named keep their defaults.
  // PSK and PSK id must come together, only in the PSK modes, and the sender key only in the auth
  // modes. The 16-byte PSK is refused where the 32-byte one is accepted. Mode 4 is the first
  // number past the four known modes.
  const Case senders[] = {
      {"short pkR", {.pk_r = ByteView(kp.public_key).first(31)}},
      {"low-order pkR", {.pk_r = zero}},
      {"psk in base", {.pk_r = kp.public_key, .psk = psk, .psk_id = psk_id}},
      {"psk without id", {.mode = Mode::kPsk, .pk_r = kp.public_key, .psk = psk}},
      {"id without psk", {.mode = Mode::kPsk, .pk_r = kp.public_key, .psk_id = psk_id}},
      {"psk mode without psk", {.mode = Mode::kPsk, .pk_r = kp.public_key}},
      {"short psk", {.mode = Mode::kPsk, .pk_r = kp.public_key, .psk = ByteView(psk).first(16), .psk_id = psk_id}},
      {"auth without skS", {.mode = Mode::kAuth, .pk_r = kp.public_key}},
      {"skS in base", {.pk_r = kp.public_key, .sk_s = snd.private_key}},
      {"auth-psk without psk", {.mode = Mode::kAuthPsk, .pk_r = kp.public_key, .sk_s = snd.private_key}},
      {"short ikmE", {.pk_r = kp.public_key, .ikm_e = ByteView(psk).first(8)}},
      {"unknown mode", {.mode = static_cast<Mode>(4), .pk_r = kp.public_key}},
      {"unknown aead", {.aead = static_cast<Aead>(0xffff), .pk_r = kp.public_key}},
  };
  for (const auto& c : senders) EXPECT_FALSE(setup_s(c.params).has_value()) << c.name;

  auto good = setup_s({.mode = Mode::kAuthPsk,
                       .pk_r = kp.public_key,
                       .psk = psk,
                       .psk_id = psk_id,
                       .sk_s = snd.private_key});
  ASSERT_TRUE(good.has_value());
  const Bytes ct = *good->context.seal({}, to_bytes("hello"));
  // The working baseline. The variants below copy it and change one field, and the successful open
  // proves that their failures come from that field.
  const ReceiverParams ok{.mode = Mode::kAuthPsk,
                          .enc = good->enc,
                          .sk_r = kp.private_key,
                          .psk = psk,
                          .psk_id = psk_id,
                          .pk_s = snd.public_key};
  EXPECT_EQ(*setup_r(ok)->open({}, ct), to_bytes("hello"));

  // The receiver notices a wrong sender, a wrong PSK and a wrong PSK id.
  const auto impostor = generate_key_pair();
  ReceiverParams wrong_sender = ok;
  wrong_sender.pk_s = impostor.public_key;
  // Setup succeeds even with the wrong sender key, because the receiver cannot tell yet: it merely
  // derives other keys, and the tag check in open is what fails. Each setup_r starts again at
  // sequence 0, so the same ciphertext serves all the variants.
  EXPECT_FALSE(setup_r(wrong_sender)->open({}, ct).has_value());
  const Bytes other_psk(32, 0x43);
  ReceiverParams wrong_psk = ok;
  wrong_psk.psk = other_psk;
  EXPECT_FALSE(setup_r(wrong_psk)->open({}, ct).has_value());
  const Bytes other_id = to_bytes("iD");
  ReceiverParams wrong_id = ok;
  wrong_id.psk_id = other_id;
  EXPECT_FALSE(setup_r(wrong_id)->open({}, ct).has_value());

  // Malformed receiver inputs are errors.
  ReceiverParams short_enc = ok;
  short_enc.enc = ByteView(good->enc).first(31);
  EXPECT_FALSE(setup_r(short_enc).has_value());
  ReceiverParams zero_enc = ok;
  zero_enc.enc = zero;
  EXPECT_FALSE(setup_r(zero_enc).has_value());
  // In an auth mode an absent sender key is refused at setup, unlike a wrong one.
  ReceiverParams no_pks = ok;
  no_pks.pk_s = {};
  EXPECT_FALSE(setup_r(no_pks).has_value());
  ReceiverParams long_sk = ok;
  const Bytes sk64(64, 1);
  long_sk.sk_r = sk64;
  EXPECT_FALSE(setup_r(long_sk).has_value());

  // HKDF-SHA256 can expand to at most 255 blocks of 32 bytes. So 8160 bytes are allowed and 8161
  // are refused with an error, not cut short.
  EXPECT_FALSE(good->context.export_secret({}, 255 * 32 + 1).has_value());
  EXPECT_EQ(good->context.export_secret({}, 255 * 32)->size(), 255u * 32);
}

}  // namespace hpke_test
}  // namespace ravik::crypto::hpke
