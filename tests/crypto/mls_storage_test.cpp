// The device's MLS state as one map persisted record by record: the records written, only those
// that changed, the snapshot of earlier builds and its decoder's refusals, its move into the
// records, the in-memory rollback copy, and the signing identity found again or made at sign-in.
#include "crypto/mls_storage.h"

#include <gtest/gtest.h>

#include <limits>

#include "i18n/i18n.h"
#include "memory_kv_store.h"
#include "support/run_async.h"

namespace ravik::mls {
namespace mls_storage_test {

using crypto::testing::MemoryKvStore;
using ravik::testing::run_async;

// Writes the most significant byte first, so be64(258) is six zero bytes followed by 1 and 2.
// Counts and lengths in the snapshot use this form.
Bytes be64(std::uint64_t v) {
  Bytes out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  return out;
}

// Joins the pieces in the given order, which lets a test spell out a snapshot field by field.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Returns a copy of the whole map, so a test can compare it after the provider has changed or
// gone.
Storage map_of(const MlsProvider& p) {
  return p.storage.read([](const Storage& m) { return m; });
}

// The state as the store holds it.
Storage stored_map(const MemoryKvStore& kv) { return Storage(kv.mls_records.begin(), kv.mls_records.end()); }

class MlsStorageTest : public ::testing::Test {
 protected:
  // Several tests compare error texts word for word, so the language is fixed before each one
  // runs.
  void SetUp() override { ASSERT_TRUE(i18n::set_language("en")); }
};

// The eight bytes are the entry count, here 0, with nothing after it.
TEST_F(MlsStorageTest, EmptyStorageIsEightZeroBytesAndBack) {
  auto provider = new_storage();
  const Bytes encoded = encode_storage_snapshot(provider->storage);
  EXPECT_EQ(encoded, Bytes(8, 0));
  auto decoded = decode_storage_snapshot(encoded);
  ASSERT_TRUE(decoded) << decoded.error().chain_text();
  EXPECT_EQ((*decoded)->storage.size(), 0u);
}

TEST_F(MlsStorageTest, OneEntryHasTheDocumentedTwentySevenBytes) {
  Storage map;
  map[Bytes{0x61}] = Bytes{0x62, 0x63};
  MlsStorage storage(map);
  // The layout is the entry count, then for each entry the key length, the value length, the key
  // and the value: 8 + 8 + 8 + 1 + 2 = 27 bytes.
  const Bytes expected = cat({be64(1), be64(1), be64(2), Bytes{0x61}, Bytes{0x62, 0x63}});
  ASSERT_EQ(expected.size(), 27u);
  EXPECT_EQ(encode_storage_snapshot(storage), expected);
  auto decoded = decode_storage_snapshot(expected);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(map_of(**decoded), map);
}

TEST_F(MlsStorageTest, ManyEntriesRoundTrip) {
  Storage map;
  // Value lengths run from 0 to 49, so key0 already has an empty value. With the empty key added
  // below, 51 entries make the trip.
  for (int i = 0; i < 50; ++i) map[to_bytes("key" + std::to_string(i))] = Bytes(static_cast<std::size_t>(i), 0xab);
  map[Bytes{}] = Bytes{};  // an empty key and value are entries too
  MlsStorage storage(map);
  auto decoded = decode_storage_snapshot(encode_storage_snapshot(storage));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(map_of(**decoded), map);
}

TEST_F(MlsStorageTest, ShortInputsFailToFillTheBuffer) {
  const Bytes full = cat({be64(1), be64(1), be64(2), Bytes{0x61}, Bytes{0x62, 0x63}});
  struct Case {
    const char* what;
    Bytes data;
  };
  std::vector<Case> cases;
  // Fewer than eight bytes cannot even hold the entry count.
  for (std::size_t n = 0; n < 8; ++n) cases.push_back({"under eight bytes", Bytes(n, 0)});
  cases.push_back({"last value one byte short", Bytes(full.begin(), full.end() - 1)});
  // Twenty bytes end in the middle of the value length, which takes up bytes 16 to 23.
  cases.push_back({"lengths cut", Bytes(full.begin(), full.begin() + 20)});
  // The one complete entry is kept behind a count of 2, so decoding gets through it and runs out
  // at the second entry.
  cases.push_back({"count promises more entries", cat({be64(2), Bytes(full.begin() + 8, full.end())})});
  cases.push_back({"key longer than the input", cat({be64(1), be64(100), be64(0), Bytes{1, 2, 3}})});
  for (const auto& c : cases) {
    auto decoded = decode_storage_snapshot(c.data);
    // The result must be an error with the same text in each case; the entries read before the cut
    // are not handed back as a partial map.
    ASSERT_FALSE(decoded) << c.what << " (" << c.data.size() << " bytes)";
    EXPECT_EQ(decoded.error().chain_text(), "failed to fill whole buffer") << c.what;
  }
}

TEST_F(MlsStorageTest, HugeLengthsAreRefusedWithoutReserving) {
  // Either length at 2^63 or at the maximum would abort on allocation if it were trusted; the
  // sum of two lengths must not wrap around either.
  const std::uint64_t huge[] = {std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()};
  // Two lengths of 2^63 add up to 0 in 64 bits, and 1 plus the maximum does too, so a bounds check
  // on the plain sum would let them pass. The last input puts the huge number in the entry count,
  // followed by a single empty entry, so the count must not drive an allocation either.
  for (std::uint64_t h : huge) {
    for (const Bytes& data : {cat({be64(1), be64(h), be64(0), Bytes(16, 1)}),
                              cat({be64(1), be64(1), be64(h), Bytes(16, 1)}),
                              cat({be64(1), be64(h), be64(h), Bytes(16, 1)}),
                              cat({be64(h), be64(0), be64(0)})}) {
      auto decoded = decode_storage_snapshot(data);
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().chain_text(), "failed to fill whole buffer");
    }
  }
}

TEST_F(MlsStorageTest, DuplicateKeyKeepsTheLaterValueAndTrailingBytesAreIgnored) {
  // Both entries have the key k, with the values 1 and 2. Reading ends when the count of 2 is used
  // up, so the last four bytes are never looked at.
  const Bytes data = cat({be64(2), be64(1), be64(1), Bytes{'k'}, Bytes{'1'}, be64(1), be64(1), Bytes{'k'},
                          Bytes{'2'}, Bytes{0xde, 0xad, 0xbe, 0xef}});
  auto decoded = decode_storage_snapshot(data);
  ASSERT_TRUE(decoded) << decoded.error().chain_text();
  const Storage map = map_of(**decoded);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at(Bytes{'k'}), Bytes{'2'});
}

TEST_F(MlsStorageTest, RestoreReplacesEverythingWithTheSnapshot) {
  Storage map;
  map[Bytes{1}] = Bytes{1};
  MlsStorage storage(map);
  // Taken before the write, the snapshot knows only key 1 with its first value. Restoring must
  // bring that value back and also drop key 2, which a mere merge would leave behind.
  StorageSnapshot snap = snapshot_storage(storage);
  storage.write([](Storage& m) {
    m[Bytes{1}] = Bytes{9};
    m[Bytes{2}] = Bytes{2};
  });
  restore_storage(storage, std::move(snap));
  EXPECT_EQ(storage.read([](const Storage& m) { return m; }), map);
}

TEST_F(MlsStorageTest, FirstStartWritesBothRowsAndTheSecondFindsTheSameKey) {
  auto kv = std::make_shared<MemoryKvStore>();
  auto first = run_async(load_or_create(kv, to_bytes("alice@node.example")));
  ASSERT_TRUE(first) << first.error().chain_text();
  ASSERT_EQ(kv->rows.count("mls_signer_pubkey"), 1u);
  // The state is kept as single records, so a new profile has no snapshot row. The public key has
  // a row of its own, and the key pair it belongs to must be found in the records.
  EXPECT_EQ(kv->rows.count("mls_storage"), 0u);
  EXPECT_TRUE(load_signature_key(stored_map(*kv), signer_public_key(*first)));
  EXPECT_EQ(kv->rows["mls_signer_pubkey"].size(), 32u);
  EXPECT_EQ(kv->rows["mls_signer_pubkey"], signer_public_key(*first));
  EXPECT_EQ(first->signature_key, signer_public_key(*first));
  EXPECT_EQ(first->credential.credential_type, credential_type::kBasic);
  EXPECT_EQ(first->credential.identity, to_bytes("alice@node.example"));

  // The write counter is read between the two sign-ins, so the later comparison covers the second
  // one alone.
  const int puts = kv->puts;
  auto second = run_async(load_or_create(kv, to_bytes("alice@node.example")));
  ASSERT_TRUE(second) << second.error().chain_text();
  EXPECT_EQ(signer_public_key(*second), signer_public_key(*first));
  EXPECT_EQ(second->signer.private_key, first->signer.private_key);
  EXPECT_EQ(kv->puts, puts) << "a found key writes nothing";
}

TEST_F(MlsStorageTest, AKeyWithoutItsStateIsReplacedByAFreshPair) {
  // What an older build left when it stopped between its two writes.
  auto kv = std::make_shared<MemoryKvStore>();
  auto first = run_async(load_or_create(kv, to_bytes("a@n")));
  ASSERT_TRUE(first);
  // With the records gone, only the public key row remains. An empty state cannot hold a matching
  // pair, so sign-in makes a new one instead of failing.
  kv->mls_records.clear();
  const int puts = kv->puts;
  auto again = run_async(load_or_create(kv, to_bytes("a@n")));
  ASSERT_TRUE(again) << again.error().chain_text();
  EXPECT_NE(signer_public_key(*again), signer_public_key(*first));
  // Key row and state records must arrive together: after two separate writes, a stop in between
  // would leave exactly the mismatch this test starts from.
  EXPECT_EQ(kv->puts, puts + 1) << "both rows go in one write";
  EXPECT_EQ(kv->rows["mls_signer_pubkey"], signer_public_key(*again));
  EXPECT_TRUE(load_signature_key(stored_map(*kv), signer_public_key(*again)));

  // A further sign-in must find the replacement, which shows that the stored row and records
  // belong together again.
  auto reloaded = run_async(load_or_create(kv, to_bytes("a@n")));
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(signer_public_key(*reloaded), signer_public_key(*again));
}

TEST_F(MlsStorageTest, WrongLengthStoredKeyFindsNoKeyPair) {
  auto kv = std::make_shared<MemoryKvStore>();
  ASSERT_TRUE(run_async(load_or_create(kv, to_bytes("a@n"))));
  // Here the records are still present, unlike in the test before. A stored state without the
  // named key gives an error, and no new pair is made over existing data.
  kv->rows["mls_signer_pubkey"] = Bytes{1, 2, 3};
  auto again = run_async(load_or_create(kv, to_bytes("a@n")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain_text(), "the MLS signing key was not found in the restored storage");
}

TEST_F(MlsStorageTest, LostPublicKeyRowMakesANewKeyInsideTheRestoredStorage) {
  auto kv = std::make_shared<MemoryKvStore>();
  auto first = run_async(load_or_create(kv, to_bytes("a@n")));
  ASSERT_TRUE(first);
  // Something else the state held survives the new key.
  first->provider->storage.write([](Storage& m) { m[to_bytes("marker")] = to_bytes("kept"); });
  // The marker lives only in memory until this save; the next sign-in reads from the store and
  // would not see it otherwise.
  ASSERT_TRUE(run_async(save_mls_storage(first->provider->storage, kv)));
  // With no public key row there is nothing to search for, so sign-in adds a new pair to the state
  // it has loaded. Compare the wrong key above, which is an error.
  kv->rows.erase("mls_signer_pubkey");

  auto second = run_async(load_or_create(kv, to_bytes("a@n")));
  ASSERT_TRUE(second) << second.error().chain_text();
  EXPECT_NE(signer_public_key(*second), signer_public_key(*first));
  EXPECT_EQ(kv->rows["mls_signer_pubkey"], signer_public_key(*second));
  const Storage map = stored_map(*kv);
  EXPECT_EQ(map.at(to_bytes("marker")), to_bytes("kept"));
  EXPECT_TRUE(load_signature_key(map, signer_public_key(*second)));
  EXPECT_TRUE(load_signature_key(map, signer_public_key(*first))) << "the old key pair is not removed";
}

TEST_F(MlsStorageTest, CorruptStoredStateFailsWithTheDecoderError) {
  auto kv = std::make_shared<MemoryKvStore>();
  // Three bytes are too few for the eight-byte count, so decoding fails. The error must reach the
  // caller and the row must stay as it was, rather than being replaced by an empty state.
  kv->rows["mls_storage"] = Bytes{0, 0, 1};
  auto loaded = run_async(load_or_create(kv, to_bytes("a@n")));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().chain_text(), "failed to fill whole buffer");
  EXPECT_EQ(kv->rows["mls_storage"], (Bytes{0, 0, 1})) << "nothing repairs the value";
}

TEST_F(MlsStorageTest, StoreErrorsPassThroughUnchanged) {
  auto kv = std::make_shared<MemoryKvStore>();
  // The failing flags make the store refuse reads or writes. The expected texts are the store's
  // own, with no context added on the way up.
  kv->fail_gets = true;
  auto loaded = run_async(load_or_create(kv, to_bytes("a@n")));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().chain_text(), "store: read failed");

  auto writes = std::make_shared<MemoryKvStore>();
  writes->fail_puts = true;
  auto created = run_async(load_or_create(writes, to_bytes("a@n")));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().chain_text(), "store: write failed");
  // Recreating and saving take other paths to the same store, so each is checked for passing on
  // the write error.
  auto recreated = run_async(recreate(writes, to_bytes("a@n")));
  ASSERT_FALSE(recreated);
  EXPECT_EQ(recreated.error().chain_text(), "store: write failed");
  auto provider = new_storage();
  // The storage needs a change before the save: with nothing to write, a save would not touch the
  // store and could not fail.
  provider->storage.write([](Storage& m) { m[Bytes{1}] = Bytes{2}; });
  auto saved = run_async(save_mls_storage(provider->storage, writes));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().chain_text(), "store: write failed");
}

TEST_F(MlsStorageTest, RecreateReplacesStateAndKey) {
  auto kv = std::make_shared<MemoryKvStore>();
  auto first = run_async(load_or_create(kv, to_bytes("a@n")));
  ASSERT_TRUE(first);
  first->provider->storage.write([](Storage& m) { m[to_bytes("old group")] = to_bytes("x"); });
  // The old group has to be in the store before the reset, or its absence afterwards would prove
  // nothing.
  ASSERT_TRUE(run_async(save_mls_storage(first->provider->storage, kv)));

  auto fresh = run_async(recreate(kv, to_bytes("a@n")));
  ASSERT_TRUE(fresh) << fresh.error().chain_text();
  EXPECT_NE(signer_public_key(*fresh), signer_public_key(*first));
  EXPECT_EQ(kv->rows["mls_signer_pubkey"], signer_public_key(*fresh));
  EXPECT_EQ(stored_map(*kv).count(to_bytes("old group")), 0u);
  // The store must equal the new in-memory state exactly, so no record of the former state is left
  // over, including the old key pair.
  EXPECT_EQ(stored_map(*kv), map_of(*fresh->provider));

  auto reloaded = run_async(load_or_create(kv, to_bytes("a@n")));
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(signer_public_key(*reloaded), signer_public_key(*fresh));
}

TEST_F(MlsStorageTest, SaveWritesTheStateAtTheCall) {
  auto kv = std::make_shared<MemoryKvStore>();
  auto provider = new_storage();
  provider->storage.write([](Storage& m) { m[Bytes{1}] = Bytes{2}; });
  // The operation is created here but run only after the map has changed and the provider is
  // destroyed. It must therefore take its records during this call and keep no reference to the
  // storage.
  auto op = save_mls_storage(provider->storage, kv);
  provider->storage.write([](Storage& m) { m[Bytes{3}] = Bytes{4}; });
  provider.reset();  // the pending save does not need the storage any more
  ASSERT_TRUE(run_async(std::move(op)));
  EXPECT_EQ(stored_map(*kv), (Storage{{Bytes{1}, Bytes{2}}}));
}

// A save sends the records that changed since the last one: new, replaced and erased ones, and
// none that stayed, whatever changed them (a restore as well).
TEST_F(MlsStorageTest, ASaveWritesOnlyWhatChanged) {
  auto kv = std::make_shared<MemoryKvStore>();
  auto provider = new_storage();
  // Four records, each key k holding the two bytes k, k. All are new to the store, so the first
  // save sends four.
  provider->storage.write([](Storage& m) {
    for (std::uint8_t k = 1; k <= 4; ++k) m[Bytes{k}] = Bytes{k, k};
  });
  ASSERT_TRUE(run_async(save_mls_storage(provider->storage, kv)));
  EXPECT_EQ(kv->last_records, 4u);

  // Holds the state as saved just above. It is used twice later: as the state to restore and as
  // the expected content of the store.
  const StorageSnapshot before = snapshot_storage(provider->storage);
  // Key 2 is replaced, 3 erased and 5 added, while 1 and 4 stay untouched. That makes three
  // changes, since an erased record has to be sent too.
  provider->storage.write([](Storage& m) {
    m[Bytes{2}] = Bytes{9};
    m.erase(Bytes{3});
    m[Bytes{5}] = Bytes{5};
  });
  EXPECT_EQ(provider->storage.changes().size(), 3u);
  ASSERT_TRUE(run_async(save_mls_storage(provider->storage, kv)));
  EXPECT_EQ(kv->last_records, 3u);
  EXPECT_EQ(stored_map(*kv), map_of(*provider));
  const int puts = kv->puts;
  // A successful save settles its changes, so repeating it must not reach the store at all.
  ASSERT_TRUE(run_async(save_mls_storage(provider->storage, kv)));
  EXPECT_EQ(kv->puts, puts) << "nothing changed, nothing is written";

  // Back to the copy taken before: the store is brought back with it.
  restore_storage(provider->storage, StorageSnapshot(Storage(before.map)));
  ASSERT_TRUE(run_async(save_mls_storage(provider->storage, kv)));
  // The restore counts as three changes against the store: 2 gets its old value, 3 comes back and
  // 5 is erased.
  EXPECT_EQ(kv->last_records, 3u);
  EXPECT_EQ(stored_map(*kv), before.map);

  // A write that fails leaves its changes to the next save.
  provider->storage.write([](Storage& m) { m[Bytes{1}] = Bytes{7}; });
  // The change to key 1 must outlive the failed attempt. If a failed save cleared the pending
  // changes, the next one would write nothing and the store would stay behind.
  kv->fail_puts = true;
  ASSERT_FALSE(run_async(save_mls_storage(provider->storage, kv)));
  kv->fail_puts = false;
  ASSERT_TRUE(run_async(save_mls_storage(provider->storage, kv)));
  EXPECT_EQ(kv->last_records, 1u);
  EXPECT_EQ(stored_map(*kv), map_of(*provider));
}

// A profile of an earlier build keeps the state as one snapshot: the first sign-in moves it into
// the records, dropping the snapshot in the same write, and finds its key in it.
TEST_F(MlsStorageTest, ASnapshotOfAnEarlierBuildIsMovedIntoTheRecords) {
  auto kv = std::make_shared<MemoryKvStore>();
  Storage earlier;
  const auto pair = crypto::ed25519::generate();
  // The pair is put into the map the same way the program stores it, so sign-in can find it by the
  // public key row set below.
  store_signature_key(earlier, pair.public_key, pair.seed);
  earlier[to_bytes("mls/group/00/epoch")] = to_bytes("state");
  // The inner Storage makes a copy, which leaves the original map available for the comparisons
  // that follow.
  kv->rows["mls_storage"] = encode_storage_snapshot(MlsStorage(Storage(earlier)));
  kv->rows["mls_signer_pubkey"] = pair.public_key;

  const int puts = kv->puts;
  auto loaded = run_async(load_or_create(kv, to_bytes("a@n")));
  ASSERT_TRUE(loaded) << loaded.error().chain_text();
  EXPECT_EQ(signer_public_key(*loaded), pair.public_key);
  EXPECT_EQ(map_of(*loaded->provider), earlier);
  EXPECT_EQ(kv->puts, puts + 1) << "the records and the snapshot's removal are one write";
  EXPECT_EQ(kv->rows.count("mls_storage"), 0u);
  EXPECT_EQ(stored_map(*kv), earlier);
  // The moved records are already in the store, so none may still count as changed; otherwise the
  // next save would send them again.
  EXPECT_TRUE(loaded->provider->storage.changes().empty());

  // The second sign-in reads the records directly. The unchanged write count shows that the move
  // happens once.
  auto again = run_async(load_or_create(kv, to_bytes("a@n")));
  ASSERT_TRUE(again) << again.error().chain_text();
  EXPECT_EQ(map_of(*again->provider), earlier);
  EXPECT_EQ(kv->puts, puts + 1);

  // A move that cannot be written leaves the snapshot where it was.
  auto failing = std::make_shared<MemoryKvStore>();
  // The rows are filled directly, so turning on write failures below affects only the sign-in
  // itself.
  failing->rows["mls_storage"] = encode_storage_snapshot(MlsStorage(Storage(earlier)));
  failing->rows["mls_signer_pubkey"] = pair.public_key;
  failing->fail_puts = true;
  ASSERT_FALSE(run_async(load_or_create(failing, to_bytes("a@n"))));
  // Records and removal share one write, so a failure leaves neither half done: the snapshot is
  // still there, no record exists, and a later sign-in can try the move again.
  EXPECT_EQ(failing->rows.count("mls_storage"), 1u);
  EXPECT_TRUE(failing->mls_records.empty());
}

}  // namespace mls_storage_test
}  // namespace ravik::mls
