#include "crypto/blob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/address.h"
#include "i18n/i18n.h"

namespace ravik::crypto {
namespace blob_test {

constexpr std::uint64_t kFull = BLOB_CHUNK_PLAIN;
constexpr std::uint64_t kSealed = kBlobChunkSealed;

Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 11));
  return b;
}

Bytes test_key() {
  auto key = blob::new_key();
  EXPECT_TRUE(key.has_value());
  return key->to_bytes();
}

// The whole blob of `plain`, sealed chunk by chunk as an upload does.
Bytes seal_blob(ByteView key, ByteView plain) {
  Bytes blob;
  const std::uint64_t c = chunk_count(plain.size());
  for (std::uint64_t i = 0; i < c; ++i) {
    const std::size_t begin = static_cast<std::size_t>(i * kFull);
    const std::size_t len = std::min<std::size_t>(kFull, plain.size() - begin);
    auto sealed = seal_chunk(key, i, i + 1 == c, plain.subspan(begin, len));
    EXPECT_TRUE(sealed.has_value()) << i;
    if (!sealed) return {};
    append(blob, *sealed);
  }
  return blob;
}

// Opens a whole blob from `first` on, pushing pieces of `piece` bytes (0: all at once).
std::optional<Bytes> open_blob(ByteView key, ByteView blob, std::uint64_t first = 0, std::size_t piece = 0) {
  auto d = new_blob_decryptor(key, blob.size(), first);
  if (!d) return std::nullopt;
  ByteView rest = blob.subspan(static_cast<std::size_t>(first * kSealed));
  Bytes out;
  while (!rest.empty()) {
    const std::size_t n = piece == 0 ? rest.size() : std::min(piece, rest.size());
    auto part = blob_decryptor_push(*d, rest.first(n));
    if (!part) return std::nullopt;
    append(out, *part);
    rest = rest.subspan(n);
  }
  auto last = blob_decryptor_finish(std::move(*d));
  if (!last) return std::nullopt;
  append(out, *last);
  return out;
}

TEST(Blob, BytesBeyondTheLastChunkSpendTheDecryptorAndKeepWhatOpened) {
  const Bytes key = test_key();
  const Bytes plain = pattern(2 * kFull + 100);
  const Bytes blob = seal_blob(key, plain);
  const ByteView first_two = ByteView(plain).first(2 * kFull);
  struct Case {
    const char* what;
    std::vector<std::size_t> pushes;  // lengths taken from the blob and a surplus, in order
    std::size_t overrun_push;         // the push that runs past the blob
    std::size_t opened_before;        // plaintext bytes returned by the pushes before it
    std::size_t opened_by_overrun;    // plaintext bytes the overrunning push still returns
  };
  const Case cases[] = {
      {"blob and one byte more at once", {blob.size() + 1}, 0, 0, 2 * kFull},
      {"the blob, then one byte", {blob.size(), 1}, 1, 2 * kFull, 0},
      {"the first chunk, then the rest and a megabyte", {kSealed, blob.size() - kSealed + kFull}, 1, kFull, kFull},
      {"half a chunk, then everything after and more", {kSealed / 2, blob.size() - kSealed / 2 + 7}, 1, 0, 2 * kFull},
  };
  for (const auto& c : cases) {
    Bytes stream = blob;
    stream.resize(blob.size() + kFull, 0xee);  // the surplus a sender keeps pushing
    auto d = new_blob_decryptor(key, blob.size(), 0);
    ASSERT_TRUE(d.has_value());
    Bytes opened;
    std::size_t at = 0;
    for (std::size_t i = 0; i < c.pushes.size(); ++i) {
      auto part = blob_decryptor_push(*d, ByteView(stream).subspan(at, c.pushes[i]));
      at += c.pushes[i];
      ASSERT_TRUE(part.has_value()) << c.what << ", push " << i;
      if (i < c.overrun_push) {
        append(opened, *part);
        continue;
      }
      EXPECT_EQ(opened.size(), c.opened_before) << c.what;
      EXPECT_EQ(part->size(), c.opened_by_overrun) << c.what;
      append(opened, *part);
    }
    // What came out is the start of the file, chunk for chunk, and nothing was kept for the rest.
    EXPECT_TRUE(std::equal(opened.begin(), opened.end(), first_two.begin())) << c.what;
    EXPECT_TRUE(d->spent) << c.what;
    EXPECT_TRUE(d->buffer.empty()) << c.what;
    EXPECT_FALSE(blob_decryptor_push(*d, ByteView(blob).last(100)).has_value()) << c.what;
    EXPECT_TRUE(d->buffer.empty()) << c.what;
    EXPECT_FALSE(blob_decryptor_finish(std::move(*d)).has_value()) << c.what;
  }
}

TEST(Blob, AChunkThatFailsSpendsTheDecryptor) {
  const Bytes key = test_key();
  Bytes blob = seal_blob(key, pattern(3 * kFull + 5));
  blob[kSealed + 3] ^= 1;  // chunk 1 damaged
  auto d = new_blob_decryptor(key, blob.size(), 0);
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(blob_decryptor_push(*d, ByteView(blob).first(2 * kSealed + 10)).has_value());
  EXPECT_TRUE(d->spent);
  EXPECT_TRUE(d->buffer.empty());
  // Even the sound chunk after it opens no more.
  EXPECT_FALSE(blob_decryptor_push(*d, ByteView(blob).subspan(2 * kSealed + 10)).has_value());
  EXPECT_FALSE(blob_decryptor_finish(std::move(*d)).has_value());
}

TEST(Blob, NewKeysAre32FreshBytes) {
  auto a = blob::new_key();
  auto b = blob::new_key();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_FALSE(*a == *b);
}

TEST(Blob, SealedSizesAtChunkBoundaries) {
  struct Case {
    std::uint64_t n;
    std::uint64_t chunks;
    std::uint64_t sealed;
  };
  const Case cases[] = {
      {0, 1, 16},
      {1, 1, 17},
      {kFull - 1, 1, kFull + 15},
      {kFull, 1, 1'048'592},
      {kFull + 1, 2, 1'048'609},
  };
  const Bytes key = test_key();
  for (const auto& c : cases) {
    EXPECT_EQ(chunk_count(c.n), c.chunks) << c.n;
    const Bytes plain = pattern(static_cast<std::size_t>(c.n));
    const Bytes blob = seal_blob(key, plain);
    EXPECT_EQ(blob.size(), c.sealed) << c.n;
    EXPECT_EQ(blob.size(), common::sealed_size(c.n)) << c.n;
    auto opened = open_blob(key, blob);
    ASSERT_TRUE(opened.has_value()) << c.n;
    EXPECT_EQ(*opened, plain) << c.n;
  }
}

TEST(Blob, KnownChunk) {
  // Computed independently: AES-256-GCM, nonce = 4 zero bytes and the index, associated data =
  // the label, the index and the last flag.
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  auto sealed = seal_chunk(key, 2, true, as_bytes("hello blob"));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(to_hex(*sealed), "a1144211db6bb8bdd66f2c84a71aedc3e5b41d80501056c6f106");
  auto opened = open_chunk(key, 2, true, *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(as_text(*opened), "hello blob");
}

TEST(Blob, ChunkLayoutIsCiphertextThenTag) {
  // Known chunk: ciphertext as long as the plaintext, tag after it, and a different index gives
  // different bytes for the same plaintext (the nonce carries the index).
  const Bytes key = test_key();
  const Bytes plain = pattern(100);
  auto c0 = seal_chunk(key, 0, true, plain);
  auto c1 = seal_chunk(key, 1, true, plain);
  auto c0_not_last = seal_chunk(key, 0, false, pattern(kFull));
  ASSERT_TRUE(c0 && c1 && c0_not_last);
  EXPECT_EQ(c0->size(), 116u);
  EXPECT_EQ(c0_not_last->size(), kSealed);
  EXPECT_NE(*c0, *c1);
  // Same key stream for the same index whatever the flag: the flag lives in the associated data.
  auto c0_again = seal_chunk(key, 0, false, pattern(kFull));
  EXPECT_EQ(*c0_not_last, *c0_again);
}

TEST(Blob, EmptyFileIsOneEmptyChunk) {
  const Bytes key = test_key();
  auto sealed = seal_chunk(key, 0, true, {});
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), 16u);
  auto d = new_blob_decryptor(key, 16, 0);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->plaintext_length, 0u);
  auto pushed = blob_decryptor_push(*d, *sealed);
  ASSERT_TRUE(pushed.has_value());
  EXPECT_TRUE(pushed->empty());
  auto last = blob_decryptor_finish(std::move(*d));
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->empty());
}

TEST(Blob, EveryFlippedByteOfAChunkFailsToOpen) {
  const Bytes key = test_key();
  const Bytes plain = pattern(40);
  auto sealed = seal_chunk(key, 3, true, plain);
  ASSERT_TRUE(sealed.has_value());
  auto good = open_chunk(key, 3, true, *sealed);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, plain);
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    Bytes bad = *sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(open_chunk(key, 3, true, bad).has_value()) << "byte " << i;
  }
}

TEST(Blob, ChunkOpensOnlyWithItsKeyIndexAndFlag) {
  const Bytes key = test_key();
  auto sealed = seal_chunk(key, 5, false, pattern(kFull));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_TRUE(open_chunk(key, 5, false, *sealed).has_value());
  EXPECT_FALSE(open_chunk(key, 4, false, *sealed).has_value());
  EXPECT_FALSE(open_chunk(key, 6, false, *sealed).has_value());
  EXPECT_FALSE(open_chunk(key, 5, true, *sealed).has_value());
  EXPECT_FALSE(open_chunk(test_key(), 5, false, *sealed).has_value());
}

TEST(Blob, OpenChunkRefusesImpossibleInputs) {
  const Bytes key = test_key();
  EXPECT_FALSE(open_chunk(key, 0, true, Bytes(15)).has_value());
  EXPECT_FALSE(open_chunk(key, 0, true, Bytes{}).has_value());
  EXPECT_FALSE(open_chunk(key, 0, false, Bytes(kSealed + 1)).has_value());
  auto sealed = seal_chunk(key, 0, true, pattern(10));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_FALSE(open_chunk(Bytes(16), 0, true, *sealed).has_value());
  EXPECT_FALSE(open_chunk(Bytes(33), 0, true, *sealed).has_value());
  // A truncated chunk (tag cut short) does not open.
  Bytes cut(sealed->begin(), sealed->end() - 1);
  EXPECT_FALSE(open_chunk(key, 0, true, cut).has_value());
}

TEST(Blob, SealChunkChecksLengthThenKey) {
  const Bytes key = test_key();
  const std::string lang(i18n::current_language());
  auto short_middle = seal_chunk(key, 0, false, pattern(kFull - 1));
  ASSERT_FALSE(short_middle.has_value());
  EXPECT_EQ(short_middle.error().text(),
            format_message(lang, "crypto-blob-seal-chunk-1", {{"plaintext", std::string("1048575")}}));
  auto long_last = seal_chunk(key, 0, true, pattern(kFull + 1));
  ASSERT_FALSE(long_last.has_value());
  EXPECT_EQ(long_last.error().text(),
            format_message(lang, "crypto-blob-seal-chunk-1", {{"plaintext", std::string("1048577")}}));
  // Length is tested before the key.
  auto both_wrong = seal_chunk(Bytes(16), 0, false, pattern(10));
  ASSERT_FALSE(both_wrong.has_value());
  EXPECT_EQ(both_wrong.error().text(),
            format_message(lang, "crypto-blob-seal-chunk-1", {{"plaintext", std::string("10")}}));
  auto short_key = seal_chunk(Bytes(16), 0, true, pattern(10));
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().text(), std::string(tr("crypto-blob-seal-chunk-2")));
  EXPECT_NE(short_key.error().text(), short_middle.error().text());
}

TEST(Blob, DecryptorRefusesImpossibleSealedLengths) {
  const Bytes key = test_key();
  for (std::uint64_t s = 0; s < 16; ++s) EXPECT_FALSE(new_blob_decryptor(key, s, 0).has_value()) << s;
  for (std::uint64_t k = 1; k <= 3; ++k) {
    for (std::uint64_t r = 1; r <= 16; ++r) {
      EXPECT_FALSE(new_blob_decryptor(key, k * kSealed + r, 0).has_value()) << k << " " << r;
    }
    auto full = new_blob_decryptor(key, k * kSealed, 0);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->plaintext_length, k * kFull);
    auto one_more = new_blob_decryptor(key, k * kSealed + 17, 0);
    ASSERT_TRUE(one_more.has_value());
    EXPECT_EQ(one_more->plaintext_length, k * kFull + 1);
  }
  auto whole = new_blob_decryptor(key, kSealed, 0);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->plaintext_length, kFull);
  EXPECT_FALSE(new_blob_decryptor(Bytes(16), 100, 0).has_value());
  // The first index must name a chunk of the blob.
  EXPECT_FALSE(new_blob_decryptor(key, 16, 1).has_value());
  EXPECT_TRUE(new_blob_decryptor(key, 2 * kSealed + 17, 2).has_value());
  EXPECT_FALSE(new_blob_decryptor(key, 2 * kSealed + 17, 3).has_value());
}

TEST(Blob, PushOpensEveryChunkButTheLast) {
  const Bytes key = test_key();
  const Bytes plain = pattern(3 * kFull + 123);
  const Bytes blob = seal_blob(key, plain);
  auto d = new_blob_decryptor(key, blob.size(), 0);
  ASSERT_TRUE(d.has_value());
  auto first = blob_decryptor_push(*d, blob);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 3 * kFull);
  EXPECT_TRUE(std::equal(first->begin(), first->end(), plain.begin()));
  auto last = blob_decryptor_finish(std::move(*d));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, Bytes(plain.end() - 123, plain.end()));

  // A blob whose last chunk is full is also opened only in finish.
  const Bytes one = pattern(kFull);
  const Bytes one_blob = seal_blob(key, one);
  auto d1 = new_blob_decryptor(key, one_blob.size(), 0);
  ASSERT_TRUE(d1.has_value());
  auto none = blob_decryptor_push(*d1, one_blob);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto whole = blob_decryptor_finish(std::move(*d1));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, one);
}

TEST(Blob, PiecesOfAnySizeGiveTheSamePlaintext) {
  const Bytes key = test_key();
  const Bytes plain = pattern(2 * kFull + 5);
  const Bytes blob = seal_blob(key, plain);
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{kSealed - 1}, std::size_t{kSealed},
                            std::size_t{kSealed + 1}}) {
    auto opened = open_blob(key, blob, 0, piece);
    ASSERT_TRUE(opened.has_value()) << piece;
    EXPECT_EQ(*opened, plain) << piece;
  }
}

TEST(Blob, ResumesAtAnyChunk) {
  const Bytes key = test_key();
  const Bytes plain = pattern(3 * kFull + 9);
  const Bytes blob = seal_blob(key, plain);
  for (std::uint64_t k = 0; k < 4; ++k) {
    auto opened = open_blob(key, blob, k, 4096);
    ASSERT_TRUE(opened.has_value()) << k;
    EXPECT_EQ(*opened, Bytes(plain.begin() + static_cast<std::ptrdiff_t>(k * kFull), plain.end())) << k;
  }
  // Resuming at the last chunk: push opens nothing, finish opens the last chunk.
  auto d = new_blob_decryptor(key, blob.size(), 3);
  ASSERT_TRUE(d.has_value());
  auto none = blob_decryptor_push(*d, ByteView(blob).subspan(3 * kSealed));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto last = blob_decryptor_finish(std::move(*d));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->size(), 9u);
}

TEST(Blob, ReorderedDroppedOrCutChunksFail) {
  const Bytes key = test_key();
  const Bytes plain = pattern(3 * kFull + 50);
  const Bytes blob = seal_blob(key, plain);

  // Chunks 0 and 1 exchanged: the push that completes the first of them fails.
  Bytes swapped = blob;
  std::copy(blob.begin() + kSealed, blob.begin() + 2 * kSealed, swapped.begin());
  std::copy(blob.begin(), blob.begin() + kSealed, swapped.begin() + kSealed);
  auto d = new_blob_decryptor(key, swapped.size(), 0);
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(blob_decryptor_push(*d, ByteView(swapped).first(kSealed)).has_value());

  // Chunk 2 dropped: the sealed length says three chunks; the old last chunk does not open as
  // chunk 2, and the blob cut after chunk 2 does not finish.
  Bytes dropped(blob.begin(), blob.begin() + 2 * kSealed);
  dropped.insert(dropped.end(), blob.begin() + 3 * kSealed, blob.end());
  EXPECT_FALSE(open_blob(key, dropped).has_value());

  // The blob cut at a chunk boundary: the old chunk 2 is not marked last.
  Bytes cut(blob.begin(), blob.begin() + 3 * kSealed);
  EXPECT_FALSE(open_blob(key, cut).has_value());

  // A flipped byte anywhere in the middle of the blob.
  Bytes flipped = blob;
  flipped[kSealed + 777] ^= 0x80;
  EXPECT_FALSE(open_blob(key, flipped).has_value());
}

TEST(Blob, FinishNeedsExactlyTheLastChunk) {
  const Bytes key = test_key();
  const Bytes plain = pattern(kFull + 30);
  const Bytes blob = seal_blob(key, plain);
  {
    auto d = new_blob_decryptor(key, blob.size(), 0);
    ASSERT_TRUE(d.has_value());
    ASSERT_TRUE(blob_decryptor_push(*d, ByteView(blob).first(blob.size() - 1)).has_value());
    EXPECT_FALSE(blob_decryptor_finish(std::move(*d)).has_value());
  }
  {
    auto d = new_blob_decryptor(key, blob.size(), 0);
    ASSERT_TRUE(d.has_value());
    ASSERT_TRUE(blob_decryptor_push(*d, blob).has_value());
    // One byte too many opens nothing and leaves a decryptor that cannot finish.
    const std::uint8_t extra = 0;
    auto none = blob_decryptor_push(*d, ByteView(&extra, 1));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(blob_decryptor_finish(std::move(*d)).has_value());
  }
  {
    // Before the earlier chunk has been pushed.
    auto d = new_blob_decryptor(key, blob.size(), 0);
    ASSERT_TRUE(d.has_value());
    ASSERT_TRUE(blob_decryptor_push(*d, ByteView(blob).first(kSealed - 1)).has_value());
    EXPECT_FALSE(blob_decryptor_finish(std::move(*d)).has_value());
  }
  {
    // A single chunk sealed under another index does not finish as chunk 0.
    auto d = new_blob_decryptor(key, 46, 0);
    ASSERT_TRUE(d.has_value());
    auto as_index_1 = seal_chunk(key, 1, true, pattern(30));
    ASSERT_TRUE(as_index_1.has_value());
    ASSERT_TRUE(blob_decryptor_push(*d, *as_index_1).has_value());
    EXPECT_FALSE(blob_decryptor_finish(std::move(*d)).has_value());
  }
}

}  // namespace blob_test
}  // namespace ravik::crypto
