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

AsyncResult<void> put_value(std::shared_ptr<crypto::KvStore> kv, std::string key, Bytes value) {
  auto op = kv->put(std::move(key), std::move(value));
  CO_TRYV(co_await std::move(op));
  co_return Result<void>();
}

// The public key and the state that holds its private half, in one write: a key without its
// state (or the other way round) would fail every later sign-in.
AsyncResult<void> write_both(std::shared_ptr<crypto::KvStore> kv, Bytes public_key, Bytes snapshot) {
  std::vector<std::pair<std::string, Bytes>> rows;
  rows.emplace_back(std::string(kMlsSignerPubkeyKey), std::move(public_key));
  rows.emplace_back(std::string(kMlsStorageKey), std::move(snapshot));
  auto putting = kv->put_all(std::move(rows));
  CO_TRYV(co_await std::move(putting));
  co_return Result<void>();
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
  auto both = write_both(kv, signer.public_key, encode_storage_snapshot(provider->storage));
  CO_TRYV(co_await std::move(both));
  co_return make_context(std::move(provider), std::move(signer), std::move(identity));
}

}  // namespace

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

AsyncResult<void> save_mls_storage(const MlsStorage& storage, std::shared_ptr<crypto::KvStore> kv) {
  return put_value(std::move(kv), std::string(kMlsStorageKey), encode_storage_snapshot(storage));
}

AsyncResult<MlsContext> load_or_create(std::shared_ptr<crypto::KvStore> kv, Bytes identity) {
  auto get_storage = kv->get(std::string(kMlsStorageKey));
  CO_TRY(auto stored, co_await std::move(get_storage));
  std::shared_ptr<MlsProvider> provider;
  if (stored) {
    auto decoded = decode_storage_snapshot(*stored);
    if (!decoded) co_return fail(decoded.error());
    provider = std::move(*decoded);
  } else {
    provider = new_storage();
  }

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
