/*
 * Seals media frames with an SframeSender and opens them with an SframeContext, checking the byte
 * layout, key changes and key cache between them. A frame is a 21-byte header (format, epoch,
 * sender id, counter), the ciphertext and a 16-byte tag. Sealing advances the sender's counter,
 * and opening picks the base key by the header's epoch and derives a key for the sender id. Times
 * are plain millisecond numbers passed in by the tests, so deadlines are checked exactly and
 * without waiting.
 */
#include "crypto/sframe.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "i18n/i18n.h"

namespace ravik::crypto {
namespace sframe_test {

// The results are dereferenced without a check, so these literals must stay valid hex. Three
// distinct keys let a test tell which epoch's key was used.
const Bytes kBase = *from_hex("000102030405060708090a0b0c0d0e0f");
const Bytes kBase2 = *from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
const Bytes kBase3 = *from_hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");

// Values run 3, 10, 17 and wrap at 256 (index 37 gives 262, stored as 6), so shifted or swapped
// neighbouring bytes show up in a comparison.
Bytes payload(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

// Takes the sender by reference because sealing changes its counter and cached key. A gtest ASSERT
// cannot be used in a function that returns a value, so a failure is recorded and an empty frame
// is returned.
Bytes seal_ok(SframeSender& s, std::uint64_t epoch, ByteView key, ByteView p) {
  auto f = sframe::seal(s, epoch, key, p);
  EXPECT_TRUE(f.has_value());
  return f ? *f : Bytes{};
}

// Fixes the id and counter that would otherwise be random and zero, and leaves the cached key
// unset so that the first seal derives it.
SframeSender sender(std::uint64_t id, std::uint32_t counter = 0) {
  SframeSender s;
  s.sender_id = id;
  s.counter = counter;
  return s;
}

TEST(Sframe, KnownFrame) {
  // Computed independently: HKDF-SHA256 (zero salt) of the base key with the sender label and
  // the id, then AES-128-GCM with the header as associated data.
  SframeSender s = sender(0x0102030405060708, 5);
  const Bytes frame = seal_ok(s, 7, kBase, as_bytes("opus frame"));
  EXPECT_EQ(to_hex(frame),
            "0200000000000000070102030405060708000000055d2e3df4abfe8df5edc4f87d8dceaf251d26b327972d5be5406a");
  // The frame carries the counter as it was before sealing, 5, and the sender then moves on to 6.
  EXPECT_EQ(s.counter, 6u);
  SframeContext c = new_sframe_context(7, kBase);
  auto opened = sframe::open(c, frame, 0);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(as_text(*opened), "opus frame");
}

TEST(Sframe, HeaderEncodesEpochSenderAndCounterBigEndian) {
  struct Case {
    std::uint64_t epoch;
    std::uint64_t sender_id;
    std::uint32_t counter;
    const char* header;
  };
  // Values sit on both sides of byte boundaries, such as 0xFF and 0x100, and epochs on both sides
  // of 32 bits, so a swapped or truncated field changes the expected text. The largest counter
  // here is 0xFFFFFFFE because 0xFFFFFFFF makes the sender take a new id, which would no longer
  // match the table.
  const Case cases[] = {
      {0, 0, 0, "02" "0000000000000000" "0000000000000000" "00000000"},
      {1, 0xFF, 0xFF, "02" "0000000000000001" "00000000000000ff" "000000ff"},
      {0x100, 0x100, 0x100, "02" "0000000000000100" "0000000000000100" "00000100"},
      {0xFFFFFFFF, 0xFFFF, 0xFFFF, "02" "00000000ffffffff" "000000000000ffff" "0000ffff"},
      {0x100000000, 0x10000, 0x10000, "02" "0000000100000000" "0000000000010000" "00010000"},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), 0xFFFFFFFE,
       "02" "ffffffffffffffff" "ffffffffffffffff" "fffffffe"},
      {42, 0x8000000000000000, 0x80000000, "02" "000000000000002a" "8000000000000000" "80000000"},
  };
  for (const auto& c : cases) {
    SframeSender s = sender(c.sender_id, c.counter);
    const Bytes frame = seal_ok(s, c.epoch, kBase, payload(3));
    ASSERT_EQ(frame.size(), 21u + 3 + 16);
    EXPECT_EQ(to_hex(ByteView(frame).first(21)), c.header);
    // Each case needs its own context, since a frame opens only under an epoch the context holds.
    SframeContext ctx = new_sframe_context(c.epoch, kBase);
    auto opened = sframe::open(ctx, frame, 0);
    ASSERT_TRUE(opened.has_value()) << c.header;
    EXPECT_EQ(*opened, payload(3));
  }
}

TEST(Sframe, NewSendersStartAtCounterZeroWithRandomIds) {
  SframeSender a = new_sframe_sender();
  SframeSender b = new_sframe_sender();
  EXPECT_NE(a.sender_id, b.sender_id);
  EXPECT_EQ(a.counter, 0u);
  EXPECT_FALSE(a.cached_key.has_value());
  const Bytes frame = seal_ok(a, 3, kBase, payload(10));
  // The counter follows one format byte, eight epoch bytes and eight id bytes, so it starts at
  // offset 17.
  EXPECT_EQ(to_hex(ByteView(frame).subspan(17, 4)), "00000000");
  SframeSender tagged = new_sframe_sender_tagged(2);
  // The tag is the low byte of the id. With the id stored big-endian, that is byte 16 of the
  // frame, readable without any key.
  EXPECT_EQ(tagged.sender_id & 0xFF, 2u);
  const Bytes tagged_frame = seal_ok(tagged, 3, kBase, payload(10));
  EXPECT_EQ(sframe_sender_tag(tagged_frame), std::optional<std::uint8_t>(2));
}

TEST(Sframe, PayloadSizesRoundTrip) {
  SframeSender s = new_sframe_sender();
  SframeContext c = new_sframe_context(9, kBase);
  // Size 0 still gives a 37-byte frame, and 70000 exceeds what a 16-bit length could hold. An
  // empty payload opens to a present but empty value, which is why has_value is checked apart from
  // the content.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{160}, std::size_t{1200}, std::size_t{70000}}) {
    const Bytes frame = seal_ok(s, 9, kBase, payload(n));
    EXPECT_EQ(frame.size(), 21 + n + 16);
    auto opened = sframe::open(c, frame, 0);
    ASSERT_TRUE(opened.has_value()) << n;
    EXPECT_EQ(*opened, payload(n));
  }
}

TEST(Sframe, ShortOrForeignFramesGiveNothing) {
  SframeContext c = new_sframe_context(1, kBase);
  Bytes header_only(21);
  header_only[0] = 2;
  header_only[8] = 1;  // epoch 1: the key is found, but there is no tag
  EXPECT_FALSE(sframe::open(c, header_only, 0).has_value());
  // Reading the sender tag needs only a full header, so it succeeds here where opening fails; the
  // id bytes are all zero.
  EXPECT_EQ(sframe_sender_tag(header_only), std::optional<std::uint8_t>(0));

  // One byte short of a header. The tag's byte, at index 16, is present, but the frame is still
  // refused.
  Bytes twenty(20);
  twenty[0] = 2;
  EXPECT_FALSE(sframe::open(c, twenty, 0).has_value());
  EXPECT_FALSE(sframe_sender_tag(twenty).has_value());
  EXPECT_FALSE(sframe::open(c, Bytes{}, 0).has_value());
  EXPECT_FALSE(sframe_sender_tag(Bytes{}).has_value());

  SframeSender s = new_sframe_sender_tagged(1);
  const Bytes good = seal_ok(s, 1, kBase, payload(50));
  for (std::uint8_t format : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{3}, std::uint8_t{0xFF}}) {
    Bytes other = good;
    other[0] = format;
    EXPECT_FALSE(sframe::open(c, other, 0).has_value()) << int(format);
    EXPECT_FALSE(sframe_sender_tag(other).has_value()) << int(format);
  }
  // A truncated frame does not open.
  EXPECT_FALSE(sframe::open(c, ByteView(good).first(good.size() - 1), 0).has_value());
  // 36 bytes are the header plus 15, one fewer than the tag needs, so not even an empty payload
  // fits.
  EXPECT_FALSE(sframe::open(c, ByteView(good).first(36), 0).has_value());
  // Opening the intact frame last shows that the refusals came from the frames and not from the
  // context.
  EXPECT_TRUE(sframe::open(c, good, 0).has_value());
}

TEST(Sframe, AnyChangedByteFailsEvenWithTheKeyCached) {
  SframeSender s = new_sframe_sender();
  SframeContext c = new_sframe_context(4, kBase);
  const Bytes frame = seal_ok(s, 4, kBase, payload(30));
  // This first open puts the key in the cache, so the loop also covers the path that skips
  // derivation.
  ASSERT_TRUE(sframe::open(c, frame, 0).has_value());
  ASSERT_EQ(c.key_cache.size(), 1u);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    Bytes bad = frame;
    // The flipped bit hits a different check by position: format 2 becomes 6, the epoch's last
    // byte goes from 4 to 0, an id byte selects another key, and the remaining bytes break tag
    // verification.
    bad[i] ^= 0x04;
    EXPECT_FALSE(sframe::open(c, bad, 0).has_value()) << "byte " << i;
  }
  EXPECT_EQ(c.key_cache.size(), 1u);
}

// Opening keeps no record of counters already seen, so a repeated frame gives the same payload
// each time.
TEST(Sframe, ReplayedFrameOpensAgain) {
  SframeSender s = new_sframe_sender();
  SframeContext c = new_sframe_context(4, kBase);
  const Bytes frame = seal_ok(s, 4, kBase, payload(20));
  for (int i = 0; i < 3; ++i) {
    auto opened = sframe::open(c, frame, 0);
    ASSERT_TRUE(opened.has_value()) << i;
    EXPECT_EQ(*opened, payload(20));
  }
}

TEST(Sframe, CounterExhaustionTakesANewSenderId) {
  for (bool tagged : {false, true}) {
    SframeSender s = tagged ? new_sframe_sender_tagged(1) : new_sframe_sender();
    // 0xFFFFFFFE is the last counter a frame can carry. Reaching 0xFFFFFFFF marks the id as used
    // up, and the next seal draws a new id before writing its header. The key depends on the id,
    // so restarting at 0 does not repeat a key and counter pair, which AES-GCM must not do.
    s.counter = 0xFFFFFFFE;
    const std::uint64_t old_id = s.sender_id;
    SframeContext c = new_sframe_context(5, kBase);
    const Bytes last = seal_ok(s, 5, kBase, payload(8));
    EXPECT_EQ(to_hex(ByteView(last).subspan(17, 4)), "fffffffe");
    EXPECT_EQ(s.counter, 0xFFFFFFFFu);
    const Bytes next = seal_ok(s, 5, kBase, payload(8));
    EXPECT_EQ(to_hex(ByteView(next).subspan(17, 4)), "00000000");
    EXPECT_NE(s.sender_id, old_id);
    // The low byte survives the change even for an untagged sender, so a receiver sorting frames
    // by tag still recognises them.
    EXPECT_EQ(s.sender_id & 0xFF, old_id & 0xFF);
    EXPECT_EQ(s.counter, 1u);
    ASSERT_TRUE(sframe::open(c, last, 0).has_value());
    ASSERT_TRUE(sframe::open(c, next, 0).has_value());
    EXPECT_EQ(c.key_cache.size(), 2u);  // a second key, derived for the new id
  }
}

TEST(Sframe, SenderFollowsTheEpochItIsGiven) {
  SframeSender s = new_sframe_sender();
  SframeContext c = new_sframe_context(1, kBase);
  ASSERT_TRUE(sframe::open(c, seal_ok(s, 1, kBase, payload(5)), 0).has_value());
  // The context must learn epoch 2 before it can open the frame sealed below.
  set_epoch_key(c, 2, kBase2, 1000);
  const Bytes frame = seal_ok(s, 2, kBase2, payload(5));
  ASSERT_TRUE(s.cached_key.has_value());
  // The cached key is paired with its epoch. Sealing for epoch 2 has to replace the key from epoch
  // 1, or the open below would fail.
  EXPECT_EQ(s.cached_key->first, 2u);
  EXPECT_TRUE(sframe::open(c, frame, 1000).has_value());
}

TEST(Sframe, PreviousEpochOpensUntilTheDeadline) {
  SframeSender s = new_sframe_sender();
  SframeContext c = new_sframe_context(1, kBase);
  const Bytes old_frame = seal_ok(s, 1, kBase, payload(5));
  set_epoch_key(c, 2, kBase2, 5000);
  // The change at 5000 plus the default grace of 10000 gives 15000. The deadline itself is
  // excluded: 14999 opens, 15000 does not.
  EXPECT_EQ(c.previous_deadline, 15000u);
  EXPECT_TRUE(sframe::open(c, old_frame, 5000).has_value());
  EXPECT_TRUE(sframe::open(c, old_frame, 14999).has_value());
  EXPECT_FALSE(sframe::open(c, old_frame, 15000).has_value());
  // The current epoch has no deadline, so a much later time makes no difference.
  EXPECT_TRUE(sframe::open(c, seal_ok(s, 2, kBase2, payload(5)), 99999).has_value());
  // An epoch that was never current does not open.
  EXPECT_FALSE(sframe::open(c, seal_ok(s, 7, kBase, payload(5)), 5000).has_value());
  // A context given a grace period of its own keeps the old epoch that long, and a negative one
  // counts as none.
  SframeContext short_grace = new_sframe_context(1, kBase);
  // Must be set before the epoch changes, because the deadline is worked out during that call:
  // 5000 + 250 = 5250.
  short_grace.previous_epoch_grace_ms = grace_ms(std::chrono::milliseconds(250));
  set_epoch_key(short_grace, 2, kBase2, 5000);
  EXPECT_TRUE(sframe::open(short_grace, old_frame, 5249).has_value());
  EXPECT_FALSE(sframe::open(short_grace, old_frame, 5250).has_value());
  // Clamping matters because the result is unsigned, where -1 second would otherwise turn into an
  // enormous grace period.
  EXPECT_EQ(grace_ms(std::chrono::seconds(-1)), 0u);
}

TEST(Sframe, TwoQuickChangesLeaveOnlyTheNewestTwoEpochs) {
  SframeSender s = new_sframe_sender();
  SframeContext c = new_sframe_context(1, kBase);
  const Bytes e1 = seal_ok(s, 1, kBase, payload(5));
  // Opening this frame caches its key, so the later refusal also proves that a cached key does not
  // outlive its epoch.
  ASSERT_TRUE(sframe::open(c, e1, 0).has_value());
  set_epoch_key(c, 2, kBase2, 100);
  const Bytes e2 = seal_ok(s, 2, kBase2, payload(5));
  ASSERT_TRUE(sframe::open(c, e2, 100).has_value());
  set_epoch_key(c, 3, kBase3, 200);
  const Bytes e3 = seal_ok(s, 3, kBase3, payload(5));
  // A context holds one previous epoch. The second change pushes epoch 1 out at once, although its
  // own deadline would have been 10100, and epoch 2 takes the slot until 200 + 10000 = 10200.
  EXPECT_FALSE(sframe::open(c, e1, 200).has_value());
  EXPECT_TRUE(sframe::open(c, e2, 10199).has_value());
  EXPECT_FALSE(sframe::open(c, e2, 10200).has_value());
  EXPECT_TRUE(sframe::open(c, e3, 10200).has_value());
  // The cache keeps only keys of the two newest epochs.
  for (const auto& entry : c.key_cache) EXPECT_TRUE(entry.first.epoch == 2 || entry.first.epoch == 3);
}

TEST(Sframe, SettingTheCurrentEpochAgainChangesNothing) {
  SframeSender s = new_sframe_sender();
  SframeContext c = new_sframe_context(1, kBase);
  set_epoch_key(c, 2, kBase2, 100);
  // Both the new key and the new time are ignored: the deadline stays at 100 + 10000 = 10100
  // instead of moving to 15000, and kBase2 remains in force.
  set_epoch_key(c, 2, kBase3, 5000);
  EXPECT_EQ(c.previous_deadline, 10100u);
  EXPECT_TRUE(sframe::open(c, seal_ok(s, 2, kBase2, payload(5)), 200).has_value());
  SframeSender other = new_sframe_sender();  // a fresh sender derives from the key it is given
  EXPECT_FALSE(sframe::open(c, seal_ok(other, 2, kBase3, payload(5)), 200).has_value());
}

TEST(Sframe, DeadlineSaturates) {
  SframeContext c = new_sframe_context(1, kBase);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Adding 10000 to max - 5000 would wrap round to 4999 and end the grace period at once, so the
  // sum stops at max.
  set_epoch_key(c, 2, kBase2, max - 5000);
  EXPECT_EQ(c.previous_deadline, max);
  // Here the sum is exactly max without clamping, and the next call lands one below it. Each call
  // uses a new epoch, because repeating the current one would leave the deadline untouched.
  set_epoch_key(c, 3, kBase3, max - 10000);
  EXPECT_EQ(c.previous_deadline, max);
  set_epoch_key(c, 4, kBase, max - 10001);
  EXPECT_EQ(c.previous_deadline, max - 1);
}

TEST(Sframe, FullKeyCacheIsEmptiedByTheNextNewSender) {
  SframeContext c = new_sframe_context(1, kBase);
  SframeSender first = sender(1000);
  const Bytes first_frame = seal_ok(first, 1, kBase, payload(4));
  ASSERT_TRUE(sframe::open(c, first_frame, 0).has_value());
  // Ids 1 to 255 join id 1000 to make 256 entries, exactly the limit. Starting at 0 would add one
  // sender too many and empty the cache early.
  for (std::uint64_t id = 1; id < kSframeKeyCacheLimit; ++id) {
    SframeSender s = sender(id);
    ASSERT_TRUE(sframe::open(c, seal_ok(s, 1, kBase, payload(4)), 0).has_value());
  }
  EXPECT_EQ(c.key_cache.size(), 256u);
  // A known sender does not disturb the full cache.
  ASSERT_TRUE(sframe::open(c, first_frame, 0).has_value());
  EXPECT_EQ(c.key_cache.size(), 256u);

  SframeSender newcomer = sender(5000);
  ASSERT_TRUE(sframe::open(c, seal_ok(newcomer, 1, kBase, payload(4)), 0).has_value());
  // The whole cache is dropped, not just its oldest entry, and then the newcomer's key is stored.
  ASSERT_EQ(c.key_cache.size(), 1u);
  EXPECT_EQ(c.key_cache.begin()->first.sender_id, 5000u);
  // An earlier sender's key is derived again.
  ASSERT_TRUE(sframe::open(c, first_frame, 0).has_value());
  EXPECT_EQ(c.key_cache.size(), 2u);
}

TEST(Sframe, ForgedFrameAddsNothingToTheCache) {
  SframeContext c = new_sframe_context(1, kBase);
  SframeSender s = sender(77);
  Bytes frame = seal_ok(s, 1, kBase, payload(12));
  // Byte 16 is the lowest byte of the id, so 77 becomes 76. Keys are cached only after the tag
  // verifies, so frames with made-up ids cannot fill the cache and push out real senders.
  frame[16] ^= 0x01;  // another sender id: the key derived for it does not verify the tag
  EXPECT_FALSE(sframe::open(c, frame, 0).has_value());
  EXPECT_TRUE(c.key_cache.empty());
  // A frame sealed under another base key does not open either, and is not cached.
  SframeSender t = sender(78);
  EXPECT_FALSE(sframe::open(c, seal_ok(t, 1, kBase2, payload(12)), 0).has_value());
  EXPECT_TRUE(c.key_cache.empty());
}

TEST(Sframe, AnyBaseKeyLengthDerivesAKey) {
  // The base key's length is not tested: the exporter decides it.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{32}, std::size_t{100}}) {
    // HKDF accepts input keys of any length, including none, so the empty base key must seal and
    // open like the others.
    const Bytes base(n, 0x42);
    SframeSender s = new_sframe_sender();
    auto frame = sframe::seal(s, 1, base, payload(9));
    ASSERT_TRUE(frame.has_value()) << n;
    SframeContext c = new_sframe_context(1, base);
    EXPECT_TRUE(sframe::open(c, *frame, 0).has_value()) << n;
  }
  EXPECT_TRUE(derive_sender_key(kBase, 1).has_value());
}

}  // namespace sframe_test
}  // namespace ravik::crypto
