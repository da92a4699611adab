/*
 * Checks the pieces of a history transfer: a fresh X25519 key pair, a request message signed with
 * the identity key, a six-digit code derived from a key, a blob sealed to the transfer public key,
 * and the JSON text that stores a pending transfer. Data runs from new_transfer_keys through seal
 * to open, where the private key and the same request id must come together again. Byte layouts
 * and code values are pinned as literals, so a change of format shows up here even when both
 * directions still agree with each other. The error tests compare catalogue text in whatever
 * language is current.
 */
#include "crypto/history_transfer.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/hpke.h"
#include "i18n/i18n.h"

namespace ravik::crypto {
namespace history_transfer_test {

// Both ids are 16 raw bytes. The optional is dereferenced at once, so the literals must stay valid
// hex.
const Bytes kRequestId = *from_hex("0f8fad5bd9cb469fa16570867728950e");
const Bytes kDeviceId = *from_hex("7c9e6679742540de944be07fc1f90ae7");

// Renders a catalogue message with an empty "e" argument, so a test can match the fixed text
// without knowing the cause that is filled in. Matching with starts_with relies on "e" standing
// last in the message; a translation with words after it could break these tests.
std::string message_prefix(std::string_view id) {
  return format_message(i18n::current_language(), id, {{"e", std::string()}});
}

// Builds a repeatable identity from a seed of 32 equal bytes, so identity(7) and identity(8) are
// two different signers. On failure the expectation is recorded and default keys are returned,
// which avoids dereferencing an empty result.
IdentityKeys identity(std::uint8_t fill) {
  auto keys = IdentityKeys::from_seed(Bytes(32, fill));
  EXPECT_TRUE(keys.has_value());
  return keys.value_or(IdentityKeys{});
}

// Fills n bytes with a to z over and over; index 26 is 'a' again. The content depends only on n,
// so a test can call it a second time to get the expected plaintext.
Bytes document(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>('a' + i % 26);
  return b;
}

// Deriving the public key again from the private one proves that the two halves belong together,
// which the size checks alone would not show.
TEST(HistoryTransfer, NewKeysAreAMatchingX25519Pair) {
  auto a = new_transfer_keys();
  auto b = new_transfer_keys();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->private_key.size(), 32u);
  EXPECT_EQ(a->public_key.size(), 32u);
  EXPECT_NE(a->public_key, b->public_key);
  auto pub = x25519::public_from_private(a->private_key);
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(*pub, a->public_key);
}

// Pins the exact bytes that get signed: a 24-byte label, a zero byte, the account name, a zero
// byte, the 16-byte device id and the 32-byte key, 79 bytes for "alice". Signatures made over the
// old layout stop verifying if any of this moves.
TEST(HistoryTransfer, RequestMessageLayout) {
  const Bytes key(32, 0xAB);
  const Bytes m = history_request_message(as_bytes("alice"), kDeviceId, key);
  EXPECT_EQ(to_hex(m), "726176696b2e686973746f72792d726571756573742e7631" "00" "616c696365" "00"
                       "7c9e6679742540de944be07fc1f90ae7" + to_hex(key));
  EXPECT_EQ(m.size(), 24u + 1 + 5 + 1 + 16 + 32);
}

// One genuine signature is checked first, then one argument at a time is changed. The passing
// check matters, because without it the refusals could all come from an unrelated mistake.
TEST(HistoryTransfer, SignatureVerifiesOnlyForTheSignedFields) {
  const IdentityKeys id = identity(7);
  auto keys = new_transfer_keys();
  ASSERT_TRUE(keys.has_value());
  const Bytes sig = sign_history_request(id, as_bytes("alice"), kDeviceId, keys->public_key);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(verify_history_request(id.public_key(), as_bytes("alice"), kDeviceId, keys->public_key, sig));

  Bytes other_device = kDeviceId;
  other_device[15] ^= 1;
  Bytes other_key = keys->public_key;
  other_key[0] ^= 1;
  Bytes bad_sig = sig;
  bad_sig[10] ^= 1;
  EXPECT_FALSE(verify_history_request(id.public_key(), as_bytes("alice"), other_device, keys->public_key, sig));
  EXPECT_FALSE(verify_history_request(id.public_key(), as_bytes("alicf"), kDeviceId, keys->public_key, sig));
  EXPECT_FALSE(verify_history_request(id.public_key(), as_bytes("alice"), kDeviceId, other_key, sig));
  EXPECT_FALSE(verify_history_request(id.public_key(), as_bytes("alice"), kDeviceId, keys->public_key, bad_sig));
  EXPECT_FALSE(verify_history_request(identity(8).public_key(), as_bytes("alice"), kDeviceId, keys->public_key, sig));
  // Wrong lengths must come back as false: a signature of 63 or 65 bytes and a public key of 31
  // bytes.
  EXPECT_FALSE(verify_history_request(id.public_key(), as_bytes("alice"), kDeviceId, keys->public_key,
                                      ByteView(sig).first(63)));
  EXPECT_FALSE(verify_history_request(ByteView(id.public_key()).first(31), as_bytes("alice"), kDeviceId,
                                      keys->public_key, sig));
  Bytes sig_plus = sig;
  sig_plus.push_back(0);
  EXPECT_FALSE(verify_history_request(id.public_key(), as_bytes("alice"), kDeviceId, keys->public_key, sig_plus));
  // A key that is not a curve point.
  Bytes not_a_point(32, 0xFF);
  EXPECT_FALSE(verify_history_request(not_a_point, as_bytes("alice"), kDeviceId, keys->public_key, sig));
}

// The expected codes are fixed values, not results of a second call, so changing the label, the
// hash or the reduction fails here. Two devices can only show the same code if they derive it
// identically.
TEST(HistoryTransfer, CodeIsSixDigitsFromTheKey) {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  // Computed independently: SHA-256 of the code label and the key, first four bytes mod 10^6.
  EXPECT_EQ(history_code(key), "936988");
  // An equal copy in another buffer gives the same code, so only the key bytes count.
  EXPECT_EQ(history_code(key), history_code(Bytes(key)));
  // A code below 100000 keeps its leading zero.
  EXPECT_EQ(history_code(Bytes(32, 17)), "080078");
  // Fifty keys check the shape of the code: always six characters, all of them decimal digits,
  // whatever the size of the number behind them.
  for (int i = 0; i < 50; ++i) {
    const std::string code = history_code(Bytes(32, static_cast<std::uint8_t>(i)));
    ASSERT_EQ(code.size(), 6u);
    for (char c : code) EXPECT_TRUE(c >= '0' && c <= '9');
  }
}

// The blob is a version byte, a length-prefixed 32-byte encapsulation and a length-prefixed
// ciphertext. The ciphertext is 16 bytes longer than the document because of the AEAD tag.
TEST(HistoryTransfer, SealedBlobLayoutAndSizes) {
  auto keys = new_transfer_keys();
  ASSERT_TRUE(keys.has_value());
  struct Case {
    std::size_t n;
    std::size_t prefix;
  };
  // The sizes sit on both sides of each prefix boundary, counting the tag: 47 + 16 = 63 is the
  // last length that fits six bits, 48 gives 64 and needs two bytes, 16367 gives 16383, the last
  // to fit 14 bits, and 16368 needs four bytes.
  const Case cases[] = {{0, 1}, {47, 1}, {48, 2}, {16367, 2}, {16368, 4}};
  for (const auto& c : cases) {
    const Bytes doc = document(c.n);
    auto blob = history_transfer::seal(keys->public_key, kRequestId, doc);
    ASSERT_TRUE(blob.has_value()) << c.n;
    EXPECT_EQ(blob->size(), 1 + 1 + 32 + c.prefix + c.n + 16) << c.n;
    EXPECT_EQ((*blob)[0], 1);
    EXPECT_EQ((*blob)[1], 0x20);  // kem_output: 32 bytes behind a one-byte prefix
    // Offset 34 follows the version byte, the one-byte prefix and the 32-byte encapsulation. The
    // top two bits of a prefix tell its width: 0 for one byte, 1 for two, 2 for four.
    const std::uint8_t prefix_kind = static_cast<std::uint8_t>((*blob)[34] >> 6);
    EXPECT_EQ(prefix_kind, c.prefix == 1 ? 0 : c.prefix == 2 ? 1 : 2) << c.n;
    auto opened = history_transfer::open(keys->private_key, kRequestId, *blob);
    ASSERT_TRUE(opened.has_value()) << c.n << ": " << opened.error().text();
    EXPECT_EQ(*opened, doc);
  }
  // An empty document is valid and still carries a tag: 1 + 1 + 32 + 1 + 0 + 16 = 51 bytes.
  auto empty = history_transfer::seal(keys->public_key, kRequestId, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 51u);
}

// Separates the failure stages of open by message: no input, an unknown version, a structure that
// does not parse, and a decryption that fails. Each case damages a copy, so the sealed blob stays
// usable for the next one.
TEST(HistoryTransfer, EachDamagedFieldFailsWithItsOwnMessage) {
  auto keys = new_transfer_keys();
  ASSERT_TRUE(keys.has_value());
  const Bytes doc = document(100);
  auto sealed = history_transfer::seal(keys->public_key, kRequestId, doc);
  ASSERT_TRUE(sealed.has_value());
  const Bytes& blob = *sealed;
  const std::string lang(i18n::current_language());
  const auto version_text = [&](int v) {
    return format_message(lang, "crypto-history-transfer-open-2", {{"version", std::to_string(v)}});
  };

  auto empty = history_transfer::open(keys->private_key, kRequestId, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), std::string(tr("crypto-history-transfer-open-1")));

  // The version byte alone is accepted as a version, so the failure moves on to the parsing stage
  // instead of reporting empty input.
  const Bytes only_version{1};
  auto bare = history_transfer::open(keys->private_key, kRequestId, only_version);
  ASSERT_FALSE(bare.has_value());
  EXPECT_TRUE(bare.error().text().starts_with(message_prefix("crypto-history-transfer-open-3")));

  // The version is compared as full text, since its message holds the number itself and no cause.
  // The value 255 shows that the byte is printed unsigned.
  for (int v : {0, 2, 255}) {
    Bytes other = blob;
    other[0] = static_cast<std::uint8_t>(v);
    auto r = history_transfer::open(keys->private_key, kRequestId, other);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), version_text(v));
  }

  // Size prefixes: the 100-byte document gives a 116-byte ciphertext behind the two-byte prefix
  // 0x40 0x74 at offsets 34 and 35. A prefix that no longer fits what follows, or uses the
  // reserved form, does not parse; one that shrinks the vector parses and fails to decrypt.
  ASSERT_EQ(blob[34], 0x40);
  // 0x74 is 116, the ciphertext length, while the 0x40 before it only marks the two-byte form.
  ASSERT_EQ(blob[35], 0x74);
  struct Flip {
    std::size_t at;
    std::uint8_t mask;
    const char* id;
  };
  // The masks are XORed into the prefix. At offset 35, 0x74 ^ 0x01 asks for 117 bytes where 116
  // remain, so parsing fails; 0x74 ^ 0x04 asks for 112, which parses but leaves the wrong bytes as
  // the tag. At offset 34, 0x40 ^ 0x40 gives a one-byte prefix of length 0, so decryption gets an
  // empty ciphertext.
  const Flip flips[] = {
      {1, 0x40, "crypto-history-transfer-open-3"},  {1, 0x80, "crypto-history-transfer-open-3"},
      {1, 0xC0, "crypto-history-transfer-open-3"},  {1, 0x01, "crypto-history-transfer-open-3"},
      {34, 0x80, "crypto-history-transfer-open-3"}, {34, 0xC0, "crypto-history-transfer-open-3"},
      {35, 0x01, "crypto-history-transfer-open-3"}, {34, 0x40, "crypto-history-transfer-open-4"},
      {35, 0x04, "crypto-history-transfer-open-4"},
  };
  for (const auto& f : flips) {
    Bytes bad = blob;
    bad[f.at] ^= f.mask;
    auto r = history_transfer::open(keys->private_key, kRequestId, bad);
    ASSERT_FALSE(r.has_value()) << f.at;
    EXPECT_TRUE(r.error().text().starts_with(message_prefix(f.id)))
        << f.at << " " << int(f.mask) << ": " << r.error().text();
  }
  // Cut short inside the ciphertext vector.
  auto cut = history_transfer::open(keys->private_key, kRequestId, ByteView(blob).first(blob.size() - 1));
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().text().starts_with(message_prefix("crypto-history-transfer-open-3")));

  // Every byte of the encapsulation and of the ciphertext.
  const std::string open4 = message_prefix("crypto-history-transfer-open-4");
  // Starts at 2 to skip the version byte and the encapsulation's prefix, which have their own
  // cases above.
  for (std::size_t i = 2; i < blob.size(); ++i) {
    if (i == 34 || i == 35) continue;  // the ciphertext's size prefix, above
    Bytes bad = blob;
    bad[i] ^= 0x01;
    auto r = history_transfer::open(keys->private_key, kRequestId, bad);
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_TRUE(r.error().text().starts_with(open4)) << i << ": " << r.error().text();
  }

  // Another request id, another private key.
  Bytes other_id = kRequestId;
  // The request id is not stored in the blob, yet a change of one bit makes opening fail, so a
  // blob cannot be opened under another request.
  other_id[0] ^= 1;
  auto wrong_id = history_transfer::open(keys->private_key, other_id, blob);
  ASSERT_FALSE(wrong_id.has_value());
  EXPECT_TRUE(wrong_id.error().text().starts_with(open4));
  auto other_keys = new_transfer_keys();
  ASSERT_TRUE(other_keys.has_value());
  auto wrong_key = history_transfer::open(other_keys->private_key, kRequestId, blob);
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_TRUE(wrong_key.error().text().starts_with(open4));

  // A private key of the wrong length is reported like a failed decryption, not with a message of
  // its own.
  auto short_key = history_transfer::open(ByteView(keys->private_key).first(31), kRequestId, blob);
  ASSERT_FALSE(short_key.has_value());
  EXPECT_TRUE(short_key.error().text().starts_with(open4));

  // The error carries only the catalogue text, not a chain of causes.
  EXPECT_EQ(wrong_key.error().cause(), nullptr);
}

// Parsing stops after the ciphertext's declared length, so two appended bytes change nothing. This
// is why a shortened prefix above ends in a decryption error and not a parse error.
TEST(HistoryTransfer, BytesAfterTheCiphertextAreIgnored) {
  auto keys = new_transfer_keys();
  ASSERT_TRUE(keys.has_value());
  auto blob = history_transfer::seal(keys->public_key, kRequestId, document(10));
  ASSERT_TRUE(blob.has_value());
  blob->push_back(0x99);
  blob->push_back(0x00);
  auto opened = history_transfer::open(keys->private_key, kRequestId, *blob);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, document(10));
}

// A 31-byte recipient key is returned as an error from seal, and no blob is produced.
TEST(HistoryTransfer, SealRefusesABadRecipientKey) {
  auto r = history_transfer::seal(Bytes(31, 1), kRequestId, document(5));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with(message_prefix("crypto-history-transfer-seal-1")));
}

TEST(SavedTransferCode, WritesAndReadsBack) {
  auto keys = new_transfer_keys();
  ASSERT_TRUE(keys.has_value());
  // The code is kept as text, because a number would lose the leading zero of "012345".
  SavedTransferCode saved{*common::parse_uuid("0f8fad5b-d9cb-469f-a165-70867728950e"), keys->private_key,
                          "012345"};
  const std::string text = write_saved_transfer_code(saved);
  // The keys in byte order: code, id, private.
  EXPECT_TRUE(text.starts_with(R"({"code":"012345","id":"0f8fad5b-d9cb-469f-a165-70867728950e","private":[)"))
      << text;
  EXPECT_TRUE(text.ends_with("]}")) << text;
  // The result has two layers: the outer one says whether the text could be read, the inner one
  // whether it holds a saved transfer.
  auto back = read_saved_transfer_code(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->id, saved.id);
  EXPECT_TRUE((*back)->private_key == saved.private_key);
  EXPECT_EQ((*back)->code, "012345");
}

// The reader is lenient about key order and unknown keys, but strict about missing, repeated and
// wrongly typed fields.
TEST(SavedTransferCode, ReadsObjectOrArrayStrictly) {
  // A JSON array of `n` numbers, the first `first` and the others 0.
  const auto byte_array = [](int n, int first) {
    std::string a = "[";
    a += std::to_string(first);
    for (int i = 1; i < n; ++i) a += ",0";
    a += "]";
    return a;
  };
  const std::string zeros = byte_array(32, 0);
  const std::string big = byte_array(32, 256);
  const std::string short_key = byte_array(31, 0);
  // Upper case without dashes is accepted on reading; the id prints back in lower case with
  // dashes.
  const std::string id = R"("0F8FAD5BD9CB469FA16570867728950E")";

  // Empty text means that nothing is saved, which is a success without a value and not an error.
  auto empty = read_saved_transfer_code("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());

  const std::string good[] = {
      R"({"code":"1","id":)" + id + R"(,"private":)" + zeros + "}",
      // The order earlier versions wrote.
      R"({"id":)" + id + R"(,"private":)" + zeros + R"(,"code":"1"})",
      R"({"code":"1","private":)" + zeros + R"(,"id":)" + id + "}",
      R"({"id":)" + id + R"(,"private":)" + zeros + R"(,"code":"1","extra":{"x":1}})",
      "[" + id + "," + zeros + R"(,"1"])",
  };
  for (const auto& t : good) {
    auto r = read_saved_transfer_code(t);
    ASSERT_TRUE(r.has_value()) << t << ": " << r.error().text();
    ASSERT_TRUE(r->has_value()) << t;
    EXPECT_EQ((*r)->code, "1");
    EXPECT_EQ((*r)->id.to_string(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  }
  // Covers a missing code, 256 as a byte, 31 key bytes, a repeated key, a malformed id, wrong
  // types, and arrays with one element too few or too many. The text "null" is an error too,
  // unlike empty text.
  const std::string bad[] = {
      R"({"id":)" + id + R"(,"private":)" + zeros + "}",
      R"({"id":)" + id + R"(,"private":)" + big + R"(,"code":"1"})",
      R"({"id":)" + id + R"(,"private":)" + short_key + R"(,"code":"1"})",
      R"({"id":)" + id + R"(,"private":)" + zeros + R"(,"code":"1","code":"2"})",
      R"({"id":"nope","private":)" + zeros + R"(,"code":"1"})",
      R"({"id":)" + id + R"(,"private":)" + zeros + R"(,"code":1})",
      R"({"id":)" + id + R"(,"private":"x","code":"1"})",
      "[" + id + "," + zeros + "]",
      "[" + id + "," + zeros + R"(,"1","2"])",
      "null",
      "not json",
  };
  for (const auto& t : bad) EXPECT_FALSE(read_saved_transfer_code(t).has_value()) << t;
}

}  // namespace history_transfer_test
}  // namespace ravik::crypto
