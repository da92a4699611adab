#include "crypto/mls_storage.h"

#include <string>
#include <utility>
#include <vector>

#include "crypto/mls_errors.h"
#include "crypto/primitives.h"

namespace ravik::mls {
namespace {

void put_u64(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

Error end_of_input() { return Error("failed to fill whole buffer"); }

// Reads forward through the snapshot; every read checks what is left first.
struct Cursor {
  ByteView data;
  std::size_t pos = 0;

  std::size_t left() const { return data.size() - pos; }
  Result<std::uint64_t> u64() {
    if (left() < 8) return fail(end_of_input());
    const std::uint64_t v = get_be(data.data() + pos, 8);
    pos += 8;
    return v;
  }
  // Compared with what remains before anything is allocated, so a huge length costs nothing.
  Result<Bytes> take(std::uint64_t n) {
    if (n > left()) return fail(end_of_input());
    Bytes out(data.begin() + static_cast<std::ptrdiff_t>(pos), data.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += static_cast<std::size_t>(n);
    return out;
  }
};

Bytes copy_of(const Bytes& value) { return value; }

// Every record as the store is to hold it, replacing all it held: a snapshot of an earlier build
// goes in the same write.
crypto::RecordWrite replacing_write(const MlsStorage& storage) {
  crypto::RecordWrite write;
  write.records = std::make_shared<const crypto::RecordChanges>(storage.all_records());
  write.replace_all = true;
  write.erased_rows.emplace_back(kMlsStorageKey);
  return write;
}

// The public key and the state that holds its private half, in one write: a key without its
// state (or the other way round) would fail every later sign-in.
AsyncResult<void> write_both(std::shared_ptr<crypto::KvStore> kv, Bytes public_key, MlsStorage& storage) {
  crypto::RecordWrite write = replacing_write(storage);
  write.rows.emplace_back(std::string(kMlsSignerPubkeyKey), std::move(public_key));
  std::shared_ptr<const crypto::RecordChanges> written = write.records;
  auto putting = kv->write_records(std::move(write));
  CO_TRYV(co_await std::move(putting));
  storage.persisted()->replace(*written);
  co_return Result<void>();
}

// The state of a profile: its records, or the snapshot an earlier build kept, which is moved
// into the records at once so that the next write can send only what changed. None for a
// profile without MLS state.
AsyncResult<std::shared_ptr<MlsProvider>> read_state(std::shared_ptr<crypto::KvStore> kv) {
  auto get_snapshot = kv->get(std::string(kMlsStorageKey));
  CO_TRY(auto snapshot, co_await std::move(get_snapshot));
  if (snapshot) {
    CO_TRY(std::shared_ptr<MlsProvider> provider, decode_storage_snapshot(*snapshot));
    crypto::wipe(snapshot->data(), snapshot->size());
    crypto::RecordWrite write = replacing_write(provider->storage);
    std::shared_ptr<const crypto::RecordChanges> written = write.records;
    auto moving = kv->write_records(std::move(write));
    CO_TRYV(co_await std::move(moving));
    provider->storage.persisted()->replace(*written);
    co_return provider;
  }
  auto reading = kv->records();
  CO_TRY(auto rows, co_await std::move(reading));
  if (rows.empty()) co_return std::shared_ptr<MlsProvider>();
  Storage map;
  for (auto& [key, value] : rows) map.insert_or_assign(std::move(key), std::move(value));
  auto provider = std::make_shared<MlsProvider>(std::move(map));
  provider->storage.mark_all_persisted();
  co_return provider;
}

MlsContext make_context(std::shared_ptr<MlsProvider> provider, MlsSigner signer, Bytes identity) {
  MlsContext context;
  context.provider = std::move(provider);
  context.signature_key = signer.public_key;
  context.signer = std::move(signer);
  context.credential.credential_type = credential_type::kBasic;
  context.credential.identity = std::move(identity);
  return context;
}

MlsSigner new_signer(MlsStorage& storage) {
  auto pair = crypto::ed25519::generate();
  MlsSigner signer{std::move(pair.seed), std::move(pair.public_key), kEd25519Scheme};
  storage.write([&](Storage& map) { store_signature_key(map, signer.public_key, signer.private_key); });
  return signer;
}

// A new signing key kept in `provider`, stored together with the state that holds its private half.
AsyncResult<MlsContext> start_with_new_signer(std::shared_ptr<crypto::KvStore> kv,
                                              std::shared_ptr<MlsProvider> provider, Bytes identity) {
  MlsSigner signer = new_signer(provider->storage);
  auto both = write_both(kv, signer.public_key, provider->storage);
  CO_TRYV(co_await std::move(both));
  co_return make_context(std::move(provider), std::move(signer), std::move(identity));
}

}  // namespace

crypto::RecordChanges MlsStorage::changes() const {
  std::shared_lock lock(mutex_);
  std::lock_guard stored_lock(persisted_->mutex);
  const Storage& stored = persisted_->map;
  crypto::RecordChanges out;
  const BytesLess less;
  auto now = map_.begin();
  auto then = stored.begin();
  // Both maps are in key order: one walk over the two finds every difference.
  while (now != map_.end() || then != stored.end()) {
    if (then == stored.end() || (now != map_.end() && less(now->first, then->first))) {
      out.push_back({now->first, crypto::SecretBytes(copy_of(now->second))});
      ++now;
    } else if (now == map_.end() || less(then->first, now->first)) {
      out.push_back({then->first, std::nullopt});
      ++then;
    } else {
      if (now->second != then->second) out.push_back({now->first, crypto::SecretBytes(copy_of(now->second))});
      ++now;
      ++then;
    }
  }
  return out;
}

void MlsStorage::Persisted::mark(const crypto::RecordChanges& changes) {
  std::lock_guard lock(mutex);
  mark_locked(changes);
}

void MlsStorage::Persisted::mark_locked(const crypto::RecordChanges& changes) {
  for (const crypto::RecordChange& change : changes) {
    if (change.value) {
      put_record(map, change.key, change.value->to_bytes());
    } else {
      erase_record(map, change.key);
    }
  }
}

void MlsStorage::Persisted::replace(const crypto::RecordChanges& records) {
  std::lock_guard lock(mutex);
  wipe_storage(map);
  mark_locked(records);
}

void MlsStorage::mark_all_persisted() {
  std::unique_lock lock(mutex_);
  std::lock_guard stored_lock(persisted_->mutex);
  wipe_storage(persisted_->map);
  persisted_->map = map_;
}

crypto::RecordChanges MlsStorage::all_records() const {
  std::shared_lock lock(mutex_);
  crypto::RecordChanges out;
  out.reserve(map_.size());
  for (const auto& [key, value] : map_) out.push_back({key, crypto::SecretBytes(copy_of(value))});
  return out;
}

std::shared_ptr<const crypto::RecordChanges> storage_changes(const MlsStorage& storage) {
  return std::make_shared<const crypto::RecordChanges>(storage.changes());
}

Bytes encode_storage_snapshot(const MlsStorage& storage) {
  return storage.read([](const Storage& map) {
    std::size_t total = 8;
    for (const auto& [k, v] : map) total += 16 + k.size() + v.size();
    Bytes out;
    out.reserve(total);
    put_u64(out, map.size());
    for (const auto& [k, v] : map) {
      put_u64(out, k.size());
      put_u64(out, v.size());
      out.insert(out.end(), k.begin(), k.end());
      out.insert(out.end(), v.begin(), v.end());
    }
    return out;
  });
}

Result<std::shared_ptr<MlsProvider>> decode_storage_snapshot(ByteView data) {
  Cursor c{data};
  const std::uint64_t n = TRY(c.u64());
  Storage map;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t key_len = TRY(c.u64());
    const std::uint64_t value_len = TRY(c.u64());
    // Both lengths together must fit in what is left, checked without overflowing.
    if (key_len > c.left() || value_len > c.left() - key_len) return fail(end_of_input());
    Bytes key = TRY(c.take(key_len));
    Bytes value = TRY(c.take(value_len));
    map.insert_or_assign(std::move(key), std::move(value));
  }
  return std::make_shared<MlsProvider>(std::move(map));
}

std::shared_ptr<MlsProvider> new_storage() { return std::make_shared<MlsProvider>(); }

StorageSnapshot snapshot_storage(const MlsStorage& storage) {
  return storage.read([](const Storage& map) { return StorageSnapshot(map); });
}

void restore_storage(MlsStorage& storage, StorageSnapshot snapshot) {
  storage.write([&](Storage& map) {
    wipe_storage(map);
    map = std::exchange(snapshot.map, {});
  });
}

const Bytes& signer_public_key(const MlsContext& context) { return context.signer.public_key; }

namespace {

AsyncResult<void> write_changes(std::shared_ptr<MlsStorage::Persisted> persisted, std::shared_ptr<crypto::KvStore> kv,
                                std::shared_ptr<const crypto::RecordChanges> changes) {
  if (changes->empty()) co_return Result<void>();
  crypto::RecordWrite write;
  write.records = changes;
  auto writing = kv->write_records(std::move(write));
  CO_TRYV(co_await std::move(writing));
  persisted->mark(*changes);
  co_return Result<void>();
}

}  // namespace

AsyncResult<void> save_mls_storage(const MlsStorage& storage, std::shared_ptr<crypto::KvStore> kv) {
  return write_changes(storage.persisted(), std::move(kv), storage_changes(storage));
}

AsyncResult<MlsContext> load_or_create(std::shared_ptr<crypto::KvStore> kv, Bytes identity) {
  auto reading = read_state(kv);
  CO_TRY(std::shared_ptr<MlsProvider> provider, co_await std::move(reading));
  const bool stored = provider != nullptr;
  if (!provider) provider = new_storage();

  auto get_pubkey = kv->get(std::string(kMlsSignerPubkeyKey));
  CO_TRY(auto pubkey, co_await std::move(get_pubkey));
  // No key, or a key whose state was never written (an older build put the key first and could
  // stop before the state): the state holds no private half of it, nor anything signed with it.
  if (!pubkey || !stored) {
    // Key generation and the storage write cannot fail here, so the load-or-create-2 and -3
    // messages have no failing step to report.
    auto started = start_with_new_signer(kv, std::move(provider), std::move(identity));
    co_return co_await std::move(started);
  }

  auto key = provider->storage.read([&](const Storage& map) { return load_signature_key(map, *pubkey); });
  if (!key) co_return fail(mls_error("crypto-mls-load-or-create-1"));
  MlsSigner signer{std::move(*key), std::move(*pubkey), kEd25519Scheme};
  co_return make_context(std::move(provider), std::move(signer), std::move(identity));
}

AsyncResult<MlsContext> recreate(std::shared_ptr<crypto::KvStore> kv, Bytes identity) {
  return start_with_new_signer(std::move(kv), new_storage(), std::move(identity));
}

}  // namespace ravik::mls

namespace ravik::crypto {

AsyncResult<std::vector<std::pair<Bytes, Bytes>>> KvStore::records() {
  co_return std::vector<std::pair<Bytes, Bytes>>();
}

AsyncResult<void> KvStore::write_records(RecordWrite) { co_return fail("store: this store keeps no MLS records"); }

}  // namespace ravik::crypto
