// The identity key's persistence over a real store file instead of the in-memory double.
#include <gtest/gtest.h>

#include "core/store/sqlite.h"
#include "crypto/identity.h"
#include "crypto/mls_storage.h"
#include "i18n/i18n.h"
#include "store_test_support.h"

namespace ravik::store {
namespace store_identity_test {

using testing::StoreTest;

// Runs the identity and MLS key code over a Store on disk. The language is set to English because
// one test compares a whole error text, and the old one is put back so that later tests in the
// same process see no change.
class StoreIdentity : public StoreTest {
 protected:
  void SetUp() override {
    saved_ = std::string(i18n::current_language());
    i18n::set_language("en");
  }
  void TearDown() override { i18n::set_language(saved_); }

  // Wraps a copy of the handle, which works on the same database as the original, so what goes in
  // through the key code can be read back with kv_get.
  std::shared_ptr<crypto::KvStore> kv(const Store& s) { return std::make_shared<Store>(s); }
  std::string saved_;
};

TEST_F(StoreIdentity, LoadOrCreateCreatesOnceThenLoadsAcrossReopens) {
  crypto::IdentityKeys first;
  {
    auto store = open();
    auto created = run(crypto::identity::load_or_create(kv(store)));
    ASSERT_TRUE(created.has_value()) << created.error().text();
    first = *created;
    auto stored = *run(kv_get(store, std::string(crypto::kLoginSigningKey)));
    ASSERT_TRUE(stored.has_value());
    // What is stored is the 32-byte seed; the public key is derived from it again on each load.
    EXPECT_EQ(*stored, first.seed().to_bytes());
    auto again = run(crypto::identity::load_or_create(kv(store)));
    EXPECT_EQ(again->public_key(), first.public_key());
  }
  // The first store went out of scope with the block, so this load takes the key from the file.
  auto store = open();
  auto loaded = run(crypto::identity::load_or_create(kv(store)));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->public_key(), first.public_key());
}

TEST_F(StoreIdentity, LoadOrCreateRefusesACorruptKeyAndLeavesIt) {
  // The lengths lie on both sides of the valid 32. An empty value counts as corrupt too, not as
  // absent, since taking it for absent would create a new identity.
  for (std::size_t len : {0u, 31u, 33u, 64u}) {
    auto store = open();
    ASSERT_TRUE(run(kv_put(store, "login_signing_key", Bytes(len, 0x5a))).has_value());
    auto r = run(crypto::identity::load_or_create(kv(store)));
    ASSERT_FALSE(r.has_value()) << len;
    EXPECT_EQ(r.error().text(), "the saved login key is corrupted (not 32 bytes)");
    // The damaged bytes stay as they were: a new key written over them would end any chance of
    // recovering the old one.
    EXPECT_EQ(*run(kv_get(store, "login_signing_key")), std::optional<Bytes>(Bytes(len, 0x5a)));
  }
}

TEST_F(StoreIdentity, SaveLoginKeyReplacesTheStoredSeed) {
  auto store = open();
  const auto created = *run(crypto::identity::load_or_create(kv(store)));
  const auto keys = *crypto::IdentityKeys::from_seed(Bytes(32, 7));
  ASSERT_TRUE(run(crypto::save_login_key(keys, kv(store))).has_value());
  EXPECT_EQ(*run(kv_get(store, "login_signing_key")), std::optional<Bytes>(Bytes(32, 7)));
  const auto loaded = *run(crypto::identity::load_or_create(kv(store)));
  EXPECT_EQ(loaded.public_key(), keys.public_key());
  // Shows that the load did not simply return the key created at the start.
  EXPECT_NE(loaded.public_key(), created.public_key());
}

TEST_F(StoreIdentity, StoreErrorsPassThroughUnchanged) {
  auto store = open();
  {
    // The table made unreadable behind the store's back: the SQL layer's error reaches the caller.
    auto conn = sql::Connection::open(db_path());
    // Done on a second connection while the store is open. A failed read must not pass for a
    // missing key, or load_or_create would make a new identity in answer to a disk error.
    ASSERT_TRUE((*conn)->exec("DROP TABLE kv").has_value());
  }
  auto r = run(crypto::identity::load_or_create(kv(store)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<sql::SqlError>());
  EXPECT_NE(r.error().text().find("no such table: kv"), std::string::npos) << r.error().text();
  const auto keys = *crypto::IdentityKeys::from_seed(Bytes(32, 7));
  auto saved = run(crypto::save_login_key(keys, kv(store)));
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().is<sql::SqlError>());
}

// The MLS signing key and the state holding its private half go to the file as one
// transaction: a first start or a recreate whose write fails leaves the rows as they were.
TEST_F(StoreIdentity, TheMlsKeyAndItsStateAreWrittenTogetherOrNotAtAll) {
  const Bytes address = to_bytes("alice@node.example");
  {
    auto store = open();
    // Fails the next write that begins with this text, once. Neither the public key nor the state
    // may be there afterwards, as either alone would be half a pair.
    store.fail_next_writes("INSERT INTO kv", 1);
    auto failed = run(mls::load_or_create(kv(store), address));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(*run(kv_get(store, std::string(mls::kMlsSignerPubkeyKey))), std::nullopt);
    EXPECT_EQ(*run(kv_get(store, std::string(mls::kMlsStorageKey))), std::nullopt);
  }
  Bytes key;
  {
    auto store = open();
    auto created = run(mls::load_or_create(kv(store), address));
    ASSERT_TRUE(created.has_value()) << created.error().text();
    // Noted before the failed recreate, to be compared after a reopen.
    key = mls::signer_public_key(*created);
    store.fail_next_writes("INSERT INTO kv", 1);
    auto recreated = run(mls::recreate(kv(store), address));
    ASSERT_FALSE(recreated.has_value());
  }
  auto store = open();
  auto loaded = run(mls::load_or_create(kv(store), address));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(mls::signer_public_key(*loaded), key) << "a failed recreate keeps the old pair whole";
}

// A key without its state, as an older build left it when it stopped between its two writes,
// no longer fails every sign-in: a fresh pair takes its place.
TEST_F(StoreIdentity, AHalfWrittenMlsPairIsRepairedAtSignIn) {
  const Bytes address = to_bytes("alice@node.example");
  {
    auto store = open();
    // A public key with no MLS state beside it, so nothing on disk holds its private half.
    ASSERT_TRUE(run(kv_put(store, std::string(mls::kMlsSignerPubkeyKey), Bytes(32, 0x11))).has_value());
  }
  Bytes key;
  {
    auto store = open();
    auto loaded = run(mls::load_or_create(kv(store), address));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    key = mls::signer_public_key(*loaded);
    // The lone key cannot be used to sign, so it has to be replaced and not kept.
    EXPECT_NE(key, Bytes(32, 0x11));
  }
  auto store = open();
  // Loading once more gives the same key, so the repair was saved and does not produce a new pair
  // at each sign-in.
  auto again = run(mls::load_or_create(kv(store), address));
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(mls::signer_public_key(*again), key);
}

}  // namespace store_identity_test
}  // namespace ravik::store
