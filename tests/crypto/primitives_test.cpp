/*
 * Checks the cryptographic building blocks in three ways: against known answers, by relations that
 * must hold for random input, and with wrong lengths or malformed values. Fallible calls return a
 * value that may be absent, so bad input is expected to show as an absent result or false and not
 * as a crash. Most tests stand alone, but Ed25519 signing keeps prepared keys between calls, and
 * two tests deal with that state.
 */
#include "crypto/primitives.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto_vectors.h"

namespace ravik::crypto {
namespace primitives_test {

using testing::hex;
using testing::unhex;
using testing::load_vector_file;

// Returns a copy with the lowest bit of one byte inverted, which is certain to differ from the
// original. The index has to be inside the input, as it is not checked.
Bytes flip(ByteView in, std::size_t at) {
  Bytes out(in.begin(), in.end());
  out[at] ^= 0x01;
  return out;
}

// ---- Ed25519 ----

TEST(Ed25519, SignsAndVerifiesTheKnownAnswers) {
  const auto file = load_vector_file("ed25519-rfc8032.json");
  ASSERT_EQ(file["tests"].size(), 5u);
  for (const auto& t : file["tests"]) {
    SCOPED_TRACE(t["name"].get<std::string>());
    const Bytes seed = hex(t["secret_key"]);
    const Bytes msg = hex(t["message"]);
    const Bytes want_sig = hex(t["signature"]);
    auto kp = ed25519::keypair_from_seed(seed);
    ASSERT_TRUE(kp.has_value());
    EXPECT_EQ(to_hex(kp->public_key), t["public_key"].get<std::string>());
    EXPECT_EQ(to_hex(*ed25519::public_from_seed(seed)), t["public_key"].get<std::string>());
    auto sig = ed25519::sign(seed, msg);
    ASSERT_TRUE(sig.has_value());
    // Ed25519 signatures are deterministic, so they can be compared byte by byte, here and for the
    // prepared key below.
    EXPECT_EQ(*sig, want_sig);
    auto prepared = ed25519::SigningKey::from_seed(seed);
    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(prepared->sign(msg), want_sig);
    EXPECT_EQ(to_hex(prepared->public_key()), t["public_key"].get<std::string>());
    EXPECT_TRUE(ed25519::verify(kp->public_key, msg, want_sig));
    // Byte 0 belongs to the first half of the signature, the point R, and byte 63 to the second,
    // the scalar S. Both halves have to matter.
    EXPECT_FALSE(ed25519::verify(kp->public_key, msg, flip(want_sig, 0)));
    EXPECT_FALSE(ed25519::verify(kp->public_key, msg, flip(want_sig, 63)));
    // Appending a byte changes an empty message too, where there would be no bit to flip.
    Bytes other_msg = msg;
    other_msg.push_back(0);
    EXPECT_FALSE(ed25519::verify(kp->public_key, other_msg, want_sig));
  }
}

// The prepared key kept between calls belongs to the seed asked for, whichever came before.
TEST(Ed25519, SigningWithSeveralSeedsInTurnSignsWithEachOwnKey) {
  const auto a = ed25519::generate();
  const auto b = ed25519::generate();
  // Seed c is made of the first 16 bytes of b's and the last 16 of a's. A lookup that compared
  // only one half of the seed would confuse c with one of them.
  Bytes b_seed_a_tail = b.seed.to_bytes();
  std::copy(a.seed.begin() + 16, a.seed.end(), b_seed_a_tail.begin() + 16);  // shares half of a's seed
  const auto c = *ed25519::keypair_from_seed(b_seed_a_tail);
  const Bytes msg = to_bytes("turns");
  // The order has a repeat, which may reuse the kept key, and then changes back and forth, where
  // reusing it would sign with the wrong one.
  for (const auto* kp : {&a, &a, &b, &a, &c, &b, &c}) {
    const Bytes sig = *ed25519::sign(kp->seed, msg);
    EXPECT_TRUE(ed25519::verify(kp->public_key, msg, sig));
    // Compared with a key prepared from scratch, so the kept key must not alter the result.
    EXPECT_EQ(sig, ed25519::SigningKey::from_seed(kp->seed)->sign(msg));
  }
  EXPECT_TRUE(ed25519::SigningKey::from_seed(a.seed)->made_from(a.seed));
  EXPECT_FALSE(ed25519::SigningKey::from_seed(a.seed)->made_from(b.seed));
  // A prefix of the right seed is no match: the length counts as well.
  EXPECT_FALSE(ed25519::SigningKey::from_seed(a.seed)->made_from(ByteView(a.seed).first(31)));
  EXPECT_FALSE(ed25519::SigningKey::from_seed(Bytes(31, 1)).has_value());
}

// Three threads each sign once and then wait, so their prepared keys exist while the main thread
// drops them. Dropping has to reach into other threads that are still running, and not rely on the
// cleanup at their exit.
TEST(Ed25519, DroppingThePreparedKeysWipesThemFromThreadsThatLiveOn) {
  // Clears what earlier tests in the same process left behind.
  ed25519::drop_prepared_keys();
  const Bytes msg = {1, 2, 3};
  // Guards signed_count and release, which the threads and the test both use. These variables are
  // captured by reference, so the threads must be joined before the test returns.
  std::mutex m;
  std::condition_variable cv;
  int signed_count = 0;
  bool release = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      const auto kp = ed25519::generate();
      const bool ok = ed25519::sign(kp.seed, msg).has_value();
      std::unique_lock lock(m);
      signed_count += ok ? 1 : 0;
      cv.notify_all();
      // Waiting gives up the mutex, which lets the other threads count themselves. The condition
      // is tested again on each wake-up, so the notifications meant for the main thread do not let
      // a waiting thread go early.
      cv.wait(lock, [&] { return release; });
      // Signing after a drop prepares the key again.
      EXPECT_TRUE(ed25519::verify(kp.public_key, msg, *ed25519::sign(kp.seed, msg)));
    });
  }
  {
    std::unique_lock lock(m);
    // The condition is looked at before waiting, so it does not matter if the threads have signed
    // before the main thread gets here.
    cv.wait(lock, [&] { return signed_count == 3; });
  }
  EXPECT_GE(ed25519::prepared_keys_held(), 3u);
  ed25519::drop_prepared_keys();
  EXPECT_EQ(ed25519::prepared_keys_held(), 0u);  // the threads are still alive
  {
    // The block ends before the join. A thread needs the mutex to come out of its wait, so joining
    // while holding it would never finish.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
}

TEST(Ed25519, WrongLengthsAreErrorsNotCrashes) {
  const auto kp = ed25519::generate();
  const Bytes msg = to_bytes("hello");
  const Bytes sig = *ed25519::sign(kp.seed, msg);
  EXPECT_TRUE(ed25519::verify(kp.public_key, msg, sig));
  // Empty, one byte to each side of the correct 32, and twice the correct length.
  for (std::size_t len : {0u, 31u, 33u, 64u}) {
    const Bytes key(len, 7);
    EXPECT_FALSE(ed25519::keypair_from_seed(key).has_value()) << len;
    EXPECT_FALSE(ed25519::sign(key, msg).has_value()) << len;
    EXPECT_FALSE(ed25519::verify(key, msg, sig)) << len;
  }
  EXPECT_FALSE(ed25519::verify(kp.public_key, msg, ByteView(sig).first(63)));
  EXPECT_FALSE(ed25519::verify(kp.public_key, msg, {}));
}

TEST(Ed25519, GeneratedKeysDiffer) {
  const auto a = ed25519::generate();
  const auto b = ed25519::generate();
  EXPECT_NE(a.public_key, b.public_key);
  // The public key must follow from the seed alone, since the seed is enough to restore a key
  // pair.
  EXPECT_EQ(*ed25519::public_from_seed(a.seed), a.public_key);
}

// ---- X25519 ----

TEST(X25519, MatchesTheKnownAnswers) {
  const auto file = load_vector_file("x25519-rfc7748.json");
  for (const auto& t : file["x25519"]) {
    auto out = x25519::scalarmult(hex(t["scalar"]), hex(t["u_coordinate"]));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(to_hex(*out), t["output_u_coordinate"].get<std::string>());
  }
  const auto& dh = file["diffie_hellman"];
  EXPECT_EQ(to_hex(*x25519::public_from_private(hex(dh["alice_private"]))), dh["alice_public"].get<std::string>());
  EXPECT_EQ(to_hex(*x25519::public_from_private(hex(dh["bob_private"]))), dh["bob_public"].get<std::string>());
  // Each side combines its own private key with the other's public key, and both have to arrive at
  // the listed secret.
  EXPECT_EQ(to_hex(*x25519::dh(hex(dh["alice_private"]), hex(dh["bob_public"]))), dh["shared_secret"].get<std::string>());
  EXPECT_EQ(to_hex(*x25519::dh(hex(dh["bob_private"]), hex(dh["alice_public"]))), dh["shared_secret"].get<std::string>());
}

TEST(X25519, IteratesAThousandTimes) {
  const auto v = load_vector_file("x25519-rfc7748.json")["iterated"]["values"];
  Bytes k = hex(v["initial_k"]);
  Bytes u = hex(v["initial_u"]);
  for (int i = 1; i <= 1000; ++i) {
    SecretBytes next = *x25519::scalarmult(k, u);
    // Each round feeds the old k in as the next u and the output as the next k. The output is
    // computed first because it needs both old values, and k may be moved from since it is
    // assigned right after.
    u = std::move(k);
    k = next.to_bytes();
    if (i == 1) {
      EXPECT_EQ(to_hex(k), v["after_1"].get<std::string>());
    }
  }
  EXPECT_EQ(to_hex(k), v["after_1000"].get<std::string>());
}

TEST(X25519, RefusesLowOrderPointsAndWrongLengths) {
  const auto kp = x25519::generate();
  // The coordinates 0 and 1 are points of low order. With them the shared secret would be all
  // zeros for any private key, so dh reports an error instead of returning it.
  const Bytes zero(32, 0);
  Bytes one(32, 0);
  one[0] = 1;
  EXPECT_FALSE(x25519::dh(kp.private_key, zero).has_value());
  EXPECT_FALSE(x25519::dh(kp.private_key, one).has_value());
  EXPECT_FALSE(x25519::dh(ByteView(kp.private_key).first(31), kp.public_key).has_value());
  EXPECT_FALSE(x25519::dh(kp.private_key, Bytes(33, 9)).has_value());
  EXPECT_FALSE(x25519::public_from_private(Bytes(16, 1)).has_value());
  const auto other = x25519::generate();
  EXPECT_EQ(*x25519::dh(kp.private_key, other.public_key), *x25519::dh(other.private_key, kp.public_key));
}

// ---- Hashes, HMAC, HKDF ----

TEST(Hash, KnownDigestsAndIncrementalEqualsOneShot) {
  EXPECT_EQ(to_hex(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The message of the last Ed25519 answer is SHA-512("abc").
  const auto ed = load_vector_file("ed25519-rfc8032.json")["tests"];
  EXPECT_EQ(to_hex(sha512(as_bytes("abc"))), ed[4]["message"].get<std::string>());

  const Bytes data = random_bytes(1000);
  Sha256 h;
  // Pieces of 1, 500, 0 and 499 bytes, which do not line up with the 64-byte blocks of SHA-256, so
  // the hash has to carry partial blocks over. The empty update must change nothing.
  h.update(ByteView(data).first(1));
  h.update(ByteView(data).subspan(1, 500));
  h.update({});
  h.update(ByteView(data).subspan(501));
  EXPECT_EQ(h.finish(), sha256(data));
}

TEST(Hkdf, MatchesTheKnownAnswers) {
  const auto file = load_vector_file("hkdf-sha256-rfc5869.json");
  ASSERT_EQ(file["tests"].size(), 3u);
  for (const auto& t : file["tests"]) {
    SCOPED_TRACE(t["name"].get<std::string>());
    const Bytes ikm = hex(t["ikm"]), salt = hex(t["salt"]), info = hex(t["info"]);
    const auto length = t["length"].get<std::size_t>();
    const SecretBytes prk = hkdf_extract(salt, ikm);
    EXPECT_EQ(to_hex(prk), t["prk"].get<std::string>());
    // Extract is HMAC keyed with the salt.
    EXPECT_EQ(to_hex(hmac_sha256(salt, ikm)), t["prk"].get<std::string>());
    auto okm = hkdf_expand(prk, info, length);
    ASSERT_TRUE(okm.has_value());
    EXPECT_EQ(to_hex(*okm), t["okm"].get<std::string>());
    EXPECT_EQ(to_hex(*hkdf(salt, ikm, info, length)), t["okm"].get<std::string>());
  }
}

TEST(Hkdf, EdgeCases) {
  // An empty salt is HashLen zeros; an empty IKM is allowed.
  const Bytes zeros(32, 0);
  EXPECT_EQ(hkdf_extract({}, {}), hkdf_extract(zeros, {}));
  EXPECT_EQ(to_hex(hkdf_extract({}, {})), to_hex(hmac_sha256(zeros, {})));
  const SecretBytes prk = hkdf_extract({}, as_bytes("ikm"));
  // Expand counts its blocks in a single byte, which allows at most 255 blocks of 32 bytes, or
  // 8160. One byte more is refused.
  EXPECT_TRUE(hkdf_expand(prk, {}, 255 * 32).has_value());
  EXPECT_FALSE(hkdf_expand(prk, {}, 255 * 32 + 1).has_value());
  EXPECT_FALSE(hkdf_expand({}, {}, 32).has_value());
  // A length of zero is a success with an empty result, not an error.
  EXPECT_TRUE(hkdf_expand(prk, {}, 0)->empty());
  // A longer output starts with the shorter one.
  const auto short_okm = hkdf_expand(prk, as_bytes("x"), 40)->to_bytes();
  // 40 bytes take two blocks and 100 take four. The requested length does not enter the
  // computation, so it only decides where the output is cut.
  const auto long_okm = hkdf_expand(prk, as_bytes("x"), 100)->to_bytes();
  EXPECT_TRUE(std::equal(short_okm.begin(), short_okm.end(), long_okm.begin()));
}

// ---- AEAD ----

TEST(Aead, ChaCha20Poly1305KnownAnswers) {
  const auto file = load_vector_file("chacha20poly1305-rfc8439.json");
  ASSERT_EQ(file["tests"].size(), 2u);
  for (const auto& t : file["tests"]) {
    SCOPED_TRACE(t["name"].get<std::string>());
    const Bytes key = hex(t["key"]), nonce = hex(t["nonce"]), aad = hex(t["aad"]), pt = hex(t["plaintext"]);
    // seal returns the tag appended to the ciphertext, while the vector file lists them apart.
    const Bytes sealed = concat(hex(t["ciphertext"]), hex(t["tag"]));
    auto ct = aead::seal(aead::Algorithm::kChaCha20Poly1305, key, nonce, aad, pt);
    ASSERT_TRUE(ct.has_value());
    EXPECT_EQ(*ct, sealed);
    auto opened = aead::open(aead::Algorithm::kChaCha20Poly1305, key, nonce, aad, sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, pt);
  }
}

TEST(Aead, AesGcmKnownAnswers) {
  // The all-zero key, nonce and block answers of the GCM definition.
  struct Case {
    // The key is built from zero bytes in this length, which has to match the algorithm. sealed
    // holds the ciphertext followed by the 16-byte tag, so for an empty plaintext it is the tag
    // alone.
    aead::Algorithm alg;
    std::size_t key_len;
    std::string_view pt, sealed;
  };
  const Case cases[] = {
      {aead::Algorithm::kAes128Gcm, 16, "", "58e2fccefa7e3061367f1d57a4e7455a"},
      {aead::Algorithm::kAes128Gcm, 16, "00000000000000000000000000000000",
       "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
      {aead::Algorithm::kAes256Gcm, 32, "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {aead::Algorithm::kAes256Gcm, 32, "00000000000000000000000000000000",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
  };
  for (const auto& c : cases) {
    const Bytes key(c.key_len, 0), nonce(12, 0);
    EXPECT_EQ(to_hex(*aead::seal(c.alg, key, nonce, {}, unhex(c.pt))), c.sealed);
    EXPECT_EQ(to_hex(*aead::open(c.alg, key, nonce, {}, unhex(c.sealed))), c.pt);
  }
}

TEST(Aead, TamperingAndWrongLengthsAreErrors) {
  // The same checks run for the three algorithms, with sizes taken from key_size, so that none of
  // them treats bad input differently.
  for (auto alg : {aead::Algorithm::kAes128Gcm, aead::Algorithm::kAes256Gcm, aead::Algorithm::kChaCha20Poly1305}) {
    SCOPED_TRACE(static_cast<int>(alg));
    const SecretBytes key = random_secret(aead::key_size(alg));
    const Bytes nonce = random_bytes(aead::kNonceSize);
    const Bytes aad = to_bytes("header");
    const Bytes pt = to_bytes("attack at dawn");
    const Bytes ct = *aead::seal(alg, key, nonce, aad, pt);
    ASSERT_EQ(ct.size(), pt.size() + aead::kTagSize);
    EXPECT_EQ(*aead::open(alg, key, nonce, aad, ct), pt);

    EXPECT_FALSE(aead::open(alg, key, nonce, aad, flip(ct, 0)).has_value());           // body
    EXPECT_FALSE(aead::open(alg, key, nonce, aad, flip(ct, ct.size() - 1)).has_value());  // tag
    // The additional data is not encrypted, but the tag covers it, so a change of one letter's
    // case is enough to be refused.
    EXPECT_FALSE(aead::open(alg, key, nonce, to_bytes("Header"), ct).has_value());
    EXPECT_FALSE(aead::open(alg, key, flip(nonce, 11), aad, ct).has_value());
    EXPECT_FALSE(aead::open(alg, flip(key, 0), nonce, aad, ct).has_value());
    // A tag one byte short, then fewer bytes than a whole tag, then nothing. The last two leave no
    // room for a tag, so the length has to be checked before the tag's size is subtracted from it.
    EXPECT_FALSE(aead::open(alg, key, nonce, aad, ByteView(ct).first(ct.size() - 1)).has_value());
    EXPECT_FALSE(aead::open(alg, key, nonce, aad, ByteView(ct).first(15)).has_value());
    EXPECT_FALSE(aead::open(alg, key, nonce, aad, {}).has_value());

    const Bytes short_key(aead::key_size(alg) - 1, 0), long_key(aead::key_size(alg) + 1, 0);
    EXPECT_FALSE(aead::seal(alg, short_key, nonce, aad, pt).has_value());
    EXPECT_FALSE(aead::seal(alg, long_key, nonce, aad, pt).has_value());
    EXPECT_FALSE(aead::open(alg, short_key, nonce, aad, ct).has_value());
    // ChaCha20 variants with 8-byte and 24-byte nonces exist, but here only kNonceSize is
    // accepted, for sealing as for opening.
    EXPECT_FALSE(aead::seal(alg, key, Bytes(8, 0), aad, pt).has_value());
    EXPECT_FALSE(aead::open(alg, key, Bytes(24, 0), aad, ct).has_value());

    // An empty plaintext still carries a tag that protects the AAD.
    const Bytes empty_ct = *aead::seal(alg, key, nonce, aad, {});
    EXPECT_EQ(empty_ct.size(), aead::kTagSize);
    EXPECT_TRUE(aead::open(alg, key, nonce, aad, empty_ct)->empty());
    EXPECT_FALSE(aead::open(alg, key, nonce, {}, empty_ct).has_value());
  }
}

// ---- ristretto255 ----

TEST(Ristretto255, GeneratorMultiplesAndAddition) {
  const std::string_view multiples[] = {
      "e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76",
      "6a493210f7499cd17fecb510ae0cea23a110e8d5b901f8acadd3095c73a3b919",
      "94741f5d5d52755ece4f23f044ee27d5d1ea1e2bd196b462166b16152a9d0259",
      "da80862773358b466ffadfe0b3293ab3d9fd53c5ea6c955358f568322daf6a57",
  };
  Bytes sum(32, 0);  // the identity
  // Reaches each multiple in two ways, by multiplying the generator and by adding it once more to
  // the sum. For i = 2 the scalar is 3 and the sum is B + B + B, and both must encode as the third
  // entry. Scalars are little-endian, so the small number goes into byte 0.
  for (std::size_t i = 0; i < std::size(multiples); ++i) {
    Bytes scalar(32, 0);
    scalar[0] = static_cast<std::uint8_t>(i + 1);
    EXPECT_EQ(to_hex(*ristretto255::scalarmult_base(scalar)), multiples[i]);
    sum = *ristretto255::add(sum, unhex(multiples[0]));
    EXPECT_EQ(to_hex(sum), multiples[i]);
    EXPECT_TRUE(ristretto255::is_valid_element(unhex(multiples[i])));
  }
  // 4B - B - B = 2B; B - B is the identity; 0 - B + B is the identity.
  const Bytes b = unhex(multiples[0]);
  EXPECT_EQ(to_hex(*ristretto255::sub(*ristretto255::sub(unhex(multiples[3]), b), b)), multiples[1]);
  EXPECT_TRUE(ristretto255::is_identity(*ristretto255::sub(b, b)));
  // The identity is accepted as an operand and as a result here, unlike in scalarmult.
  EXPECT_TRUE(ristretto255::is_identity(*ristretto255::add(*ristretto255::sub(Bytes(32, 0), b), b)));
}

TEST(Ristretto255, RefusesInvalidEncodings) {
  const std::string_view invalid[] = {
      "00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // non-canonical
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0100000000000000000000000000000000000000000000000000000000000000",  // negative
      "26948d35ca62e643e26a83177332e6b6afeb9d08e4268b650f1f5bbd8d81d371",  // non-square x^2
      "3eb858e78f5a7254d8c9731174a94f76755fd3941c0ac93735c07ba14579630e",  // negative x*y
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // s = -1
  };
  // A proper random scalar, so that a refusal in the loop can only be due to the element.
  const SecretBytes s = ristretto255::random_scalar();
  for (auto e : invalid) {
    EXPECT_FALSE(ristretto255::is_valid_element(unhex(e))) << e;
    EXPECT_FALSE(ristretto255::scalarmult(s, unhex(e)).has_value()) << e;
  }
  EXPECT_FALSE(ristretto255::is_valid_element(Bytes(31, 0)));
  // All zeros is the valid encoding of the identity, so the element check accepts it. Only
  // multiplication refuses it, as its result would be the identity again.
  EXPECT_TRUE(ristretto255::is_valid_element(Bytes(32, 0)));
  // A product that is the identity is refused.
  EXPECT_FALSE(ristretto255::scalarmult(s, Bytes(32, 0)).has_value());
}

TEST(Ristretto255, ElementsFromUniformStrings) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"5d1be09e3d0c82fc538112490e35701979d99e06ca3e2b5b54bffe8b4dc772c1"
       "4d98b696a1bbfb5ca32c436cc61c16563790306c79eaca7705668b47dffe5bb6",
       "3066f82a1a747d45120d1740f14358531a8f04bbffe6a819f86dfe50f44a0a46"},
      {"f116b34b8f17ceb56e8732a60d913dd10cce47a6d53bee9204be8b44f6678b27"
       "0102a56902e2488c46120e9276cfe54638286b9e4b3cdb470b542d46c2068d38",
       "f26e5b6f7d362d2d2a94c5d0e7602cb4773c95a2e5c31a64f133189fa76ed61b"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(*ristretto255::from_hash(unhex(c.in))), c.out);
  // The map takes 64 uniform bytes, and half of that is refused, not padded.
  EXPECT_FALSE(ristretto255::from_hash(Bytes(32, 0)).has_value());
}

TEST(Ristretto255, ScalarArithmetic) {
  const SecretBytes a = ristretto255::random_scalar();
  const SecretBytes b = ristretto255::random_scalar();
  const SecretBytes inv = *ristretto255::scalar_invert(a);
  Bytes one(32, 0);
  one[0] = 1;
  // One is written with its lowest byte first, as scalars are little-endian.
  EXPECT_EQ(ristretto255::scalar_mul(a, inv)->to_bytes(), one);
  // (a + b) - b = a
  EXPECT_EQ(*ristretto255::scalar_sub(*ristretto255::scalar_add(a, b), b), a);
  // (a * P) * (1/a) = P
  const Bytes p = *ristretto255::scalarmult_base(b);
  // This is the step the OPRF's unblinding rests on: multiplying by a scalar and then by its
  // inverse gives the point back.
  EXPECT_EQ(*ristretto255::scalarmult(inv, *ristretto255::scalarmult(a, p)), p);

  // Zero has no inverse, and zero times the generator is the identity, so both are refused.
  EXPECT_FALSE(ristretto255::scalar_invert(Bytes(32, 0)).has_value());
  EXPECT_FALSE(ristretto255::scalarmult_base(Bytes(32, 0)).has_value());
  // The group order itself and anything above it are not reduced scalars.
  const Bytes order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  Bytes below = order;
  // The lowest byte comes first, so 0xed becomes 0xec without a borrow. The result, order - 1, is
  // the largest scalar that counts as reduced.
  below[0] -= 1;
  EXPECT_FALSE(ristretto255::is_canonical_scalar(order));
  EXPECT_TRUE(ristretto255::is_canonical_scalar(below));
  EXPECT_FALSE(ristretto255::is_canonical_scalar(Bytes(32, 0xff)));
  // An unreduced operand is an error here. Only scalar_reduce brings larger numbers into range.
  EXPECT_FALSE(ristretto255::scalar_mul(order, a).has_value());
  EXPECT_FALSE(ristretto255::scalar_invert(Bytes(31, 1)).has_value());
  // Reducing order + 5 gives 5.
  Bytes wide(64, 0);
  // scalar_reduce takes 64 bytes. The order fills the lower 32, and adding 5 turns 0xed into 0xf2
  // without a carry.
  std::copy(order.begin(), order.end(), wide.begin());
  wide[0] += 5;
  Bytes five(32, 0);
  five[0] = 5;
  EXPECT_EQ(ristretto255::scalar_reduce(wide)->to_bytes(), five);
  EXPECT_FALSE(ristretto255::scalar_reduce(Bytes(32, 0)).has_value());
}

// ---- Argon2id ----

TEST(Argon2id, MatchesTheKnownAnswer) {
  const auto t = load_vector_file("argon2id-rfc9106.json")["tests"][0];
  const Bytes secret = hex(t["secret"]), ad = hex(t["associated_data"]);
  const Argon2Params params{.memory_kib = t["memory_kib"].get<std::uint32_t>(),
                            .passes = t["passes"].get<std::uint32_t>(),
                            .lanes = t["lanes"].get<std::uint32_t>(),
                            .secret = secret,
                            .associated_data = ad};
  auto tag = argon2id(hex(t["password"]), hex(t["salt"]), params, t["tag_length"].get<std::size_t>());
  ASSERT_TRUE(tag.has_value()) << tag.error().text();
  EXPECT_EQ(to_hex(*tag), t["tag"].get<std::string>());
}

TEST(Argon2id, RefusesBadParameters) {
  // Little memory and a single pass keep the test quick. The calls below each change one thing
  // from this accepted setting.
  const Argon2Params small{.memory_kib = 64, .passes = 1, .lanes = 1};
  EXPECT_TRUE(argon2id(as_bytes("pw"), as_bytes("saltsalt"), small, 32).has_value());
  // An empty password is allowed. The salt is not as free: "saltsalt" has exactly the 8 bytes
  // needed, and "short" has only 5.
  EXPECT_TRUE(argon2id({}, as_bytes("saltsalt"), small, 32).has_value());
  EXPECT_FALSE(argon2id(as_bytes("pw"), as_bytes("short"), small, 32).has_value());
  // Argon2 tags have at least 4 bytes, so 3 is just below the limit.
  EXPECT_FALSE(argon2id(as_bytes("pw"), as_bytes("saltsalt"), small, 3).has_value());
  EXPECT_FALSE(argon2id(as_bytes("pw"), as_bytes("saltsalt"), {.memory_kib = 64, .passes = 0, .lanes = 1}, 32)
                   .has_value());
  EXPECT_FALSE(argon2id(as_bytes("pw"), as_bytes("saltsalt"), {.memory_kib = 64, .passes = 1, .lanes = 0}, 32)
                   .has_value());
  // Different passwords give different tags.
  EXPECT_NE(*argon2id(as_bytes("pw1"), as_bytes("saltsalt"), small, 32),
            *argon2id(as_bytes("pw2"), as_bytes("saltsalt"), small, 32));
}

// ---- Secrets, comparison, randomness ----

TEST(SecretBytes, CopiesMovesAndClears) {
  SecretBytes a(Bytes{1, 2, 3});
  // A copy has its own bytes: moving out of a does not disturb b, and clearing b later does not
  // touch c.
  SecretBytes b = a;
  EXPECT_EQ(a, b);
  SecretBytes c = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT: a moved-from secret is empty by contract
  EXPECT_EQ(c, b);
  // Assigning over a secret that already holds bytes has to replace them entirely, length
  // included.
  c = SecretBytes(Bytes{9});
  EXPECT_EQ(c.to_bytes(), Bytes{9});
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_FALSE(b == c);

  // wipe overwrites in place.
  Bytes raw{5, 6, 7};
  wipe(raw.data(), raw.size());
  EXPECT_EQ(raw, (Bytes{0, 0, 0}));
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  struct Case {
    Bytes a, b;
    bool equal;
  };
  // Lengths count as well as content. An empty value and a single zero byte differ, although a
  // comparison of only the bytes they have in common would find nothing.
  const Case cases[] = {
      {{}, {}, true},           {{1}, {1}, true},       {{1}, {2}, false},
      {{1, 2}, {1}, false},     {{}, {0}, false},       {Bytes(64, 7), Bytes(64, 7), true},
  };
  for (const auto& c : cases) EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal);
}

TEST(Random, FillsAndDiffers) {
  const Bytes a = random_bytes(32);
  const Bytes b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two honest draws of 32 bytes coincide with a chance of 1 in 2^256, so equality would mean that
  // the generator repeats itself.
  EXPECT_NE(a, b);
  EXPECT_TRUE(random_bytes(0).empty());
  EXPECT_EQ(random_secret(16).size(), 16u);
}

TEST(Random, UuidsAreVersionFourOfTheRfcVariant) {
  const common::Uuid a = random_uuid_v4();
  const common::Uuid b = random_uuid_v4();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    // The version is the high half of byte 6, and the variant is the top two bits of byte 8,
    // binary 10, so that byte lies between 0x80 and 0xbf.
    EXPECT_EQ(id.bytes[6] >> 4, 4);
    EXPECT_EQ(id.bytes[8] >> 6, 2);
    // Eight digits, a hyphen, four digits and another hyphen fill positions 0 to 13, so position
    // 14 shows the high half of byte 6.
    EXPECT_EQ(id.to_string()[14], '4');
  }
}

}  // namespace primitives_test
}  // namespace ravik::crypto
