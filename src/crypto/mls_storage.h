#pragma once
// The device's whole MLS state as one key-value map whose records are persisted one by one, only
// those that changed, and the device's MLS signing identity built on top of it at sign-in.
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "base/async.h"
#include "base/bytes.h"
#include "base/result.h"
#include "crypto/kv_store.h"
#include "crypto/mls/group.h"
#include "crypto/mls/messages.h"

namespace ravik::mls {

// The whole state as one snapshot, as profiles of earlier builds keep it: taken into the record
// table at the next sign-in.
inline constexpr std::string_view kMlsStorageKey = "mls_storage";
inline constexpr std::string_view kMlsSignerPubkeyKey = "mls_signer_pubkey";

// Every group, key-package secret and signature key of the device. The lock only makes each
// single read, write, copy and replacement atomic; it is taken inside synchronous calls only,
// never across an await. Beside the map it keeps the records as the store last took them, so
// that a write sends only what changed, whatever changed it (a restore included).
class MlsStorage {
 public:
  MlsStorage() = default;
  explicit MlsStorage(Storage map) : map_(std::move(map)) {}
  MlsStorage(const MlsStorage&) = delete;
  MlsStorage& operator=(const MlsStorage&) = delete;
  ~MlsStorage() { wipe_storage(map_); }

  // Runs `f(const Storage&)` under the read lock.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(map_));
  }
  // Runs `f(Storage&)` under the write lock.
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(map_);
  }
  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return map_.size();
  }

  // The records as the store holds them; shared with the writes in flight, which may end after
  // the storage is gone.
  struct Persisted {
    std::mutex mutex;
    Storage map;
    ~Persisted() { wipe_storage(map); }
    // The store has taken `changes` (from changes()).
    void mark(const crypto::RecordChanges& changes);
    // The store holds exactly `records` (from all_records()).
    void replace(const crypto::RecordChanges& records);

   private:
    void mark_locked(const crypto::RecordChanges& changes);
  };

  // The records that differ from what the store holds, in key order.
  crypto::RecordChanges changes() const;
  void mark_persisted(const crypto::RecordChanges& changes) { persisted_->mark(changes); }
  // The store holds exactly the map as it is now.
  void mark_all_persisted();
  // Every record as a change, for a write that replaces all stored records.
  crypto::RecordChanges all_records() const;
  const std::shared_ptr<Persisted>& persisted() const { return persisted_; }

 private:
  mutable std::shared_mutex mutex_;
  Storage map_;
  std::shared_ptr<Persisted> persisted_ = std::make_shared<Persisted>();
};

// What every MLS operation is handed: the storage (the primitives themselves are global), and
// its groups as last read or written.
struct MlsProvider {
  MlsProvider() = default;
  explicit MlsProvider(Storage map) : storage(std::move(map)) {}
  MlsStorage storage;
  GroupCache groups;
};

// Ed25519 signature scheme in the TLS registry; the only one devices use.
inline constexpr std::uint16_t kEd25519Scheme = 0x0807;

// The device's MLS signature key pair, apart from the account's identity key.
struct MlsSigner {
  SecretBytes private_key;  // 32-byte seed
  Bytes public_key;         // 32 bytes
  std::uint16_t scheme = kEd25519Scheme;
};

// The MLS state of one signed-in session.
struct MlsContext {
  std::shared_ptr<MlsProvider> provider;
  MlsSigner signer;
  Credential credential;  // basic, identity = the account's address text
  Bytes signature_key;    // the signer's public key
};

// A copy of the whole map, kept in memory to undo an operation; wiped when it is dropped.
struct StorageSnapshot {
  StorageSnapshot() = default;
  explicit StorageSnapshot(Storage copy) : map(std::move(copy)) {}
  StorageSnapshot(StorageSnapshot&& other) noexcept : map(std::exchange(other.map, {})) {}
  StorageSnapshot& operator=(StorageSnapshot&& other) noexcept {
    if (this != &other) {
      wipe_storage(map);
      map = std::exchange(other.map, {});
    }
    return *this;
  }
  StorageSnapshot(const StorageSnapshot&) = delete;
  StorageSnapshot& operator=(const StorageSnapshot&) = delete;
  ~StorageSnapshot() { wipe_storage(map); }

  Storage map;
};

// N, then per entry key length, value length, key, value; all lengths u64 big-endian.
Bytes encode_storage_snapshot(const MlsStorage& storage);
// Errors: "failed to fill whole buffer" for any read past the end. A repeated key keeps its
// later value; bytes after the last entry are ignored.
Result<std::shared_ptr<MlsProvider>> decode_storage_snapshot(ByteView data);
std::shared_ptr<MlsProvider> new_storage();

StorageSnapshot snapshot_storage(const MlsStorage& storage);
void restore_storage(MlsStorage& storage, StorageSnapshot snapshot);

const Bytes& signer_public_key(const MlsContext& context);

// The context of the stored state, creating the signature key on a first start. Store and
// snapshot errors pass through unchanged.
AsyncResult<MlsContext> load_or_create(std::shared_ptr<crypto::KvStore> kv, Bytes identity);
// A fresh empty state with a new signature key, replacing what the table held.
AsyncResult<MlsContext> recreate(std::shared_ptr<crypto::KvStore> kv, Bytes identity);

// Writes the records that changed since the last write, as they are at the call, and marks
// them written once the store has them. Not a coroutine: the changes are taken before this
// returns, so the caller need not keep the storage alive.
AsyncResult<void> save_mls_storage(const MlsStorage& storage, std::shared_ptr<crypto::KvStore> kv);

// The records that changed, for a write of the caller's own beside other rows; hand it to
// mark_persisted once that write has succeeded.
std::shared_ptr<const crypto::RecordChanges> storage_changes(const MlsStorage& storage);

}  // namespace ravik::mls
