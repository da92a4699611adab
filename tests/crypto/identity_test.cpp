/*
 * Checks the login identity, which is a 32-byte seed with an Ed25519 key pair derived from it. The
 * seed can reach the program in four ways covered here: created and kept in a key-value store,
 * loaded from it, read from a 24-word phrase, or derived from an account, a password and an OPRF
 * output. The tests insist that the same input leads to the same public key and that a failure
 * never replaces a stored key. The store is an in-memory one that counts writes and can be told to
 * fail.
 */
#include "crypto/identity.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "crypto_vectors.h"
#include "i18n/i18n.h"
#include "memory_kv_store.h"
#include "support/run_async.h"

namespace ravik::crypto {
namespace identity_test {

using crypto::testing::hex;
using crypto::testing::MemoryKvStore;
using ravik::testing::run_async;

// The tests compare English error texts word for word, so the language is set to "en" for each
// test and put back afterwards. The language is process-wide state, and leaving it changed would
// affect tests that run later.
class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept as an own string, so the saved name does not depend on what set_language does next.
    saved_ = std::string(i18n::current_language());
    i18n::set_language("en");
  }
  void TearDown() override { i18n::set_language(saved_); }
  std::string saved_;
};

// 64 bytes is the length from_password accepts; the fill value stands for different OPRF answers.
Bytes oprf_output(std::uint8_t fill) { return Bytes(64, fill); }

// Counts spaces and adds one, so it is exact only for single spaces between words: two spaces in a
// row would count as an extra word. Empty text gives 0.
std::size_t count_words(const std::string& s) {
  std::size_t n = s.empty() ? 0 : 1;
  for (char c : s) n += c == ' ';
  return n;
}

// Ed25519 signatures are deterministic, so the signature can be compared with the RFC 8032 vector
// byte for byte. Seeds of 31 and 33 bytes are refused, not padded or cut.
TEST_F(Identity, KeysFollowTheSeed) {
  const auto t = crypto::testing::load_vector_file("ed25519-rfc8032.json")["tests"][2];
  auto keys = IdentityKeys::from_seed(hex(t["secret_key"]));
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(to_hex(keys->public_key()), t["public_key"].get<std::string>());
  EXPECT_EQ(to_hex(sign_with_identity(*keys, hex(t["message"]))), t["signature"].get<std::string>());
  const Bytes msg = to_bytes("login challenge");
  EXPECT_TRUE(ed25519::verify(keys->public_key(), msg, sign_with_identity(*keys, msg)));
  EXPECT_FALSE(IdentityKeys::from_seed(Bytes(31, 1)).has_value());
  EXPECT_FALSE(IdentityKeys::from_seed(Bytes(33, 1)).has_value());
}

// The first call finds no row, makes a seed and writes it; the second finds the row and writes
// nothing. The stored row is the raw seed, so its name and format must stay the same for existing
// identities to load.
TEST_F(Identity, LoadOrCreateCreatesOnceThenLoads) {
  auto kv = std::make_shared<MemoryKvStore>();
  auto first = run_async(identity::load_or_create(kv));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_EQ(kv->rows.count("login_signing_key"), 1u);
  const Bytes stored = kv->rows["login_signing_key"];
  EXPECT_EQ(stored.size(), 32u);
  EXPECT_EQ(first->seed().to_bytes(), stored);
  EXPECT_EQ(kv->puts, 1);

  auto second = run_async(identity::load_or_create(kv));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->public_key(), first->public_key());
  EXPECT_EQ(kv->puts, 1);  // nothing written the second time

  // A different store gets a different identity.
  auto other = run_async(identity::load_or_create(std::make_shared<MemoryKvStore>()));
  EXPECT_NE(other->public_key(), first->public_key());
}

// A row of the wrong length is an error and stays as it was. Creating a new key over it would
// silently give the user another identity and destroy what might still be recovered.
TEST_F(Identity, LoadOrCreateRefusesACorruptKeyAndLeavesIt) {
  // Length 0 is included because an empty row is a damaged key, not a missing one, and must not
  // lead to a new identity.
  for (std::size_t len : {0u, 31u, 33u, 64u}) {
    auto kv = std::make_shared<MemoryKvStore>();
    kv->rows["login_signing_key"] = Bytes(len, 0x5a);
    auto r = run_async(identity::load_or_create(kv));
    ASSERT_FALSE(r.has_value()) << len;
    EXPECT_EQ(r.error().text(), "the saved login key is corrupted (not 32 bytes)");
    EXPECT_EQ(kv->rows["login_signing_key"], Bytes(len, 0x5a));
    EXPECT_EQ(kv->puts, 0);
  }
}

// A failed read must not be taken for a missing key, or a passing store error would end in a new
// identity; hence the check that nothing was written.
TEST_F(Identity, StoreErrorsPassThroughUnchanged) {
  auto kv = std::make_shared<MemoryKvStore>();
  kv->fail_gets = true;
  auto r = run_async(identity::load_or_create(kv));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "store: read failed");
  EXPECT_EQ(kv->puts, 0);

  // Now the read works and finds no row, so the call goes on to create a key. Since that key
  // cannot be saved, the write error is returned instead of an identity that would be lost on the
  // next start.
  kv->fail_gets = false;
  kv->fail_puts = true;
  r = run_async(identity::load_or_create(kv));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "store: write failed");
  EXPECT_TRUE(kv->rows.empty());

  const auto keys = *IdentityKeys::from_seed(Bytes(32, 7));
  auto saved = run_async(save_login_key(keys, kv));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), "store: write failed");
}

// Unlike load_or_create, save_login_key overwrites an existing row, and the next load returns the
// new identity.
TEST_F(Identity, SaveLoginKeyReplacesTheStoredSeed) {
  auto kv = std::make_shared<MemoryKvStore>();
  const auto created = *run_async(identity::load_or_create(kv));
  const auto keys = *IdentityKeys::from_seed(Bytes(32, 7));
  ASSERT_TRUE(run_async(save_login_key(keys, kv)).has_value());
  EXPECT_EQ(kv->rows["login_signing_key"], Bytes(32, 7));
  const auto loaded = *run_async(identity::load_or_create(kv));
  EXPECT_EQ(loaded.public_key(), keys.public_key());
  EXPECT_NE(loaded.public_key(), created.public_key());
}

// A 32-byte seed is 256 bits; with 8 checksum bits that makes 264, or 24 words of 11 bits each.
TEST_F(Identity, MnemonicRoundTrip) {
  const auto keys = *IdentityKeys::from_seed(random_bytes(32));
  auto phrase = to_mnemonic(keys);
  ASSERT_TRUE(phrase.has_value());
  EXPECT_EQ(count_words(*phrase), 24u);
  EXPECT_EQ(std::count(phrase->begin(), phrase->end(), ' '), 23);
  EXPECT_NE(phrase->front(), ' ');
  EXPECT_NE(phrase->back(), ' ');
  auto back = from_mnemonic(*phrase);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->seed(), keys.seed());
  EXPECT_TRUE(mnemonic_matches(keys.public_key(), *phrase));

  // The all-ones seed against the standard encoding of that entropy.
  const auto v = crypto::testing::load_vector_file("bip39/bip39-english-vectors.json")["english"][11];
  // 64 hex digits are 32 bytes. This guards the fixed index 11: a shorter entropy at that place
  // would not be a valid seed.
  ASSERT_EQ(v[0].get<std::string>().size(), 64u);
  const auto vector_keys = *IdentityKeys::from_seed(hex(v[0]));
  EXPECT_EQ(*to_mnemonic(vector_keys), v[1].get<std::string>());
}

// A typed or pasted phrase may hold line breaks, tabs and compatibility characters. All of these
// must lead to the same key, so the input is normalised before the words are looked up.
TEST_F(Identity, FromMnemonicAcceptsSpacingAndCompatibilityForms) {
  const auto keys = *IdentityKeys::from_seed(random_bytes(32));
  const std::string phrase = *to_mnemonic(keys);
  std::string spaced = "  \n" + phrase + "\t \n";
  // The replacement can itself contain spaces, so the search resumes four characters on, past it.
  // The shortest list words have three letters, so no separator is jumped over.
  for (std::size_t at = spaced.find(' ', 5); at != std::string::npos; at = spaced.find(' ', at + 4)) {
    spaced.replace(at, 1, at % 2 ? " \n " : "\t\t");
  }
  auto r = from_mnemonic(spaced);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->public_key(), keys.public_key());

  // Full-width letters and an ideographic space become plain ones under NFKD.
  std::string wide;
  for (char c : phrase) {
    if (c == ' ') {
      wide += "\xe3\x80\x80";  // U+3000
    } else {
      // Maps a to z onto the full-width letters and writes the code point as three UTF-8 bytes:
      // 'a' becomes U+FF41, which is EF BD 81.
      const char32_t cp = U'\uFF41' + static_cast<char32_t>(c - 'a');
      wide += static_cast<char>(0xe0 | (cp >> 12));
      wide += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      wide += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  auto w = from_mnemonic(wide);
  ASSERT_TRUE(w.has_value()) << w.error().text();
  EXPECT_EQ(w->public_key(), keys.public_key());
}

TEST_F(Identity, FromMnemonicRefusals) {
  const auto keys = *IdentityKeys::from_seed(random_bytes(32));
  const std::string phrase = *to_mnemonic(keys);
  const auto vectors = crypto::testing::load_vector_file("bip39/bip39-english-vectors.json")["english"];
  const std::string twelve = vectors[0][1].get<std::string>();  // a valid 12-word phrase

  std::string capitalised = phrase;
  // Finds the start of the third word, just after the second space. The expected error calls it
  // word 2, so the reported position counts from zero.
  const auto third = capitalised.find(' ', capitalised.find(' ') + 1) + 1;
  capitalised[third] = static_cast<char>(capitalised[third] - 'a' + 'A');

  // The last word replaced by another list word that breaks the checksum.
  std::string broken = phrase.substr(0, phrase.rfind(' ') + 1);
  const std::string last = phrase.substr(phrase.rfind(' ') + 1);
  std::string bad_checksum;
  // The last word holds 3 seed bits and 8 checksum bits, so a replacement has a 1 in 256 chance of
  // being valid. The loop skips the word already there and tries on until a phrase is refused.
  for (const char* candidate : {"zoo", "abandon", "ability"}) {
    if (candidate != last) {
      bad_checksum = broken + candidate;
      if (!from_mnemonic(bad_checksum)) break;
    }
  }

  struct Case {
    std::string phrase;
    std::string error;
  };
  const std::string prefix = "the secret phrase was not recognized: ";
  // A valid 12-word phrase passes the parser and is refused afterwards for its length, so its
  // message has no prefix. The others fail in the parser, which gives its own reason after the
  // prefix. The second entry has 13 words, a 12-word phrase plus one.
  const Case cases[] = {
      {twelve, "a 24-word phrase (32 bytes) is needed, not 12/18"},
      {vectors[1][1].get<std::string>() + " " + vectors[0][1].get<std::string>().substr(0, 7),
       prefix + "mnemonic has an invalid word count: 13. Word count must be 12, 15, 18, 21, or 24"},
      {phrase + " abandon", prefix + "mnemonic has an invalid word count: 25. Word count must be 12, 15, 18, 21, or 24"},
      {capitalised, prefix + "mnemonic contains an unknown word (word 2)"},
      {bad_checksum, prefix + "the mnemonic has an invalid checksum"},
      {"", prefix + "mnemonic has an invalid word count: 0. Word count must be 12, 15, 18, 21, or 24"},
  };
  for (const auto& c : cases) {
    auto r = from_mnemonic(c.phrase);
    ASSERT_FALSE(r.has_value()) << c.phrase;
    EXPECT_EQ(r.error().text(), c.error) << c.phrase;
    // For the same inputs mnemonic_matches simply answers false, so a caller cannot tell a
    // mistyped phrase from one that belongs to another key.
    EXPECT_FALSE(mnemonic_matches(keys.public_key(), c.phrase));
  }
  // 15, 18 and 21 words are refused with the same message as 12.
  for (std::size_t i : {12u, 15u, 21u}) {
    const std::string p = vectors[i][1].get<std::string>();
    // Keeps 24-word entries out of this loop, since such a phrase would be accepted and leave no
    // error text to compare.
    ASSERT_NE(count_words(p), 24u);
    EXPECT_EQ(from_mnemonic(p).error().text(), "a 24-word phrase (32 bytes) is needed, not 12/18") << p;
  }
}

// Besides a valid phrase of another identity, this covers text that is not valid UTF-8 and a
// public key of only 5 bytes; both answer false.
TEST_F(Identity, MnemonicMatchesOnlyItsOwnKey) {
  const auto mine = *IdentityKeys::from_seed(random_bytes(32));
  const auto theirs = *IdentityKeys::from_seed(random_bytes(32));
  EXPECT_TRUE(mnemonic_matches(mine.public_key(), *to_mnemonic(mine)));
  EXPECT_FALSE(mnemonic_matches(mine.public_key(), *to_mnemonic(theirs)));
  EXPECT_FALSE(mnemonic_matches(mine.public_key(), "complete garbage \xff\xfe"));
  EXPECT_FALSE(mnemonic_matches(Bytes(5, 1), *to_mnemonic(mine)));
}

// The limit counts characters, not bytes. A byte count would let the nine-character case through,
// as its 18 bytes are more than 10.
TEST_F(Identity, FromPasswordLengthRule) {
  auto short_pw = from_password("alice", "123456789", oprf_output(1));
  ASSERT_FALSE(short_pw.has_value());
  EXPECT_EQ(short_pw.error().text(), "the password is too short (at least 10 characters)");
  // Ten two-byte characters (20 bytes) and ten ASCII characters are enough; nine two-byte
  // characters (18 bytes) are not.
  EXPECT_TRUE(from_password("alice", "ääääääääää", oprf_output(1)).has_value());
  EXPECT_FALSE(from_password("alice", "ääääääääá", oprf_output(1)).has_value());
  EXPECT_TRUE(from_password("alice", "0123456789", oprf_output(1)).has_value());
}

// The first comparison repeats all inputs and must give the same key, as there is nothing stored
// to fall back on. Each of the next three changes one input and must give another key.
TEST_F(Identity, FromPasswordDependsOnEveryInput) {
  const std::string pw = "correct horse battery";
  const auto a = from_password("alice", pw, oprf_output(1));
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(from_password("alice", pw, oprf_output(1))->public_key(), a->public_key());
  EXPECT_NE(from_password("alicf", pw, oprf_output(1))->public_key(), a->public_key());
  EXPECT_NE(from_password("alice", pw, oprf_output(2))->public_key(), a->public_key());
  EXPECT_NE(from_password("alice", pw + "!", oprf_output(1))->public_key(), a->public_key());

  // The seed is Argon2id of (OPRF output || password) salted with SHA-256(label || account).
  // The label is pinned here: another value would give every password another identity.
  const Bytes salt = sha256(to_bytes("ravik-password-seed-argon2-v1alice"));
  // The order counts: 64 bytes of OPRF output first, then the 21 bytes of the password.
  const Bytes input = concat(oprf_output(1), as_bytes(pw));
  // The cost settings are part of the result as well: 19456 KiB, two passes, one lane. Changing
  // one of them gives every existing password user a different identity.
  const auto seed = argon2id(input, salt, {.memory_kib = 19456, .passes = 2, .lanes = 1}, 32);
  ASSERT_TRUE(seed.has_value());
  EXPECT_EQ(a->seed(), *seed);

  // An OPRF output of the wrong length is refused.
  auto wrong = from_password("alice", pw, Bytes(63, 1));
  ASSERT_FALSE(wrong.has_value());
  // Searching backwards from position 0 can only match at the start, so this tests the prefix and
  // leaves the cause after it open.
  EXPECT_EQ(wrong.error().text().rfind("could not derive a key from the password: ", 0), 0u);
}

}  // namespace identity_test
}  // namespace ravik::crypto
