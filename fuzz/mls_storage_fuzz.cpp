// Any bytes as the device's stored MLS state: the snapshot and every record in it that names a
// group, a key package or a signature key. A snapshot that reads writes and reads back to the same
// map; a record that loads is written back byte for byte (a group after one load, since a load
// may drop past epochs beyond the kept number), and loads again to the same group.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "crypto/mls_groups.h"
#include "crypto/mls_storage.h"
#include "fuzz_input.h"

namespace {

namespace m = ravik::mls;
using ravik::fuzz::check;
using ravik::fuzz::same;

constexpr std::string_view kGroupPrefix = "mls/group/";
constexpr std::string_view kGroupSuffix = "/epoch";
constexpr std::string_view kKeyPackagePrefix = "mls/key_package/";
constexpr std::string_view kSignaturePrefix = "mls/signature_key/";

// The id in a key "<prefix><hex>[<suffix>]".
std::optional<ravik::Bytes> id_in(std::string_view key, std::string_view prefix, std::string_view suffix = {}) {
  if (!key.starts_with(prefix) || !key.ends_with(suffix) || key.size() < prefix.size() + suffix.size()) {
    return std::nullopt;
  }
  const std::string_view hex = key.substr(prefix.size(), key.size() - prefix.size() - suffix.size());
  auto id = ravik::from_hex(hex);
  // Keys are written in lower case; another spelling names no record.
  if (!id || ravik::to_hex(*id) != hex) return std::nullopt;
  return id;
}

m::Storage group_records(const m::Storage& map, const ravik::Bytes& id) {
  m::Storage out;
  const std::string prefix = std::string(kGroupPrefix) + ravik::to_hex(id) + "/";
  for (const auto& [k, v] : map) {
    if (ravik::as_text(k).starts_with(prefix)) out.emplace(k, v);
  }
  return out;
}

void check_group(const m::Storage& map, const ravik::Bytes& id) {
  check(m::Group::stored(map, id));
  auto group = m::Group::load(map, id, m::product_group_config());
  if (!group) return;
  m::Storage first = map;
  check(group->save(first).has_value());
  auto again = m::Group::load(first, id, m::product_group_config());
  check(again.has_value());
  check(again->epoch() == group->epoch() && again->tree() == group->tree() && again->context() == group->context());
  check(same(again->epoch_authenticator(), group->epoch_authenticator()));
  m::Storage second = first;
  check(again->save(second).has_value());
  check(group_records(first, id) == group_records(second, id));
}

void check_key_package(const m::Storage& map, const ravik::Bytes& ref, const ravik::Bytes& value) {
  auto kp = m::load_key_package(map, ref);
  if (!kp) return;
  m::Storage fresh;
  m::store_key_package(fresh, *kp);
  // The record is found under its own reference only when the key package's ref is the stored one.
  auto own_ref = m::make_key_package_ref(kp->key_package);
  if (!own_ref || *own_ref != ref) return;
  check(fresh.size() == 1 && fresh.begin()->second == value);
}

void check_signature_key(const m::Storage& map, const ravik::Bytes& public_key, const ravik::Bytes& value) {
  auto key = m::load_signature_key(map, public_key);
  if (!key) return;
  m::Storage fresh;
  m::store_signature_key(fresh, public_key, *key);
  check(fresh.size() == 1 && fresh.begin()->second == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto provider = m::decode_storage_snapshot({data, size});
  if (!provider) return 0;
  const m::Storage map = m::snapshot_storage((*provider)->storage).map;
  const ravik::Bytes written = m::encode_storage_snapshot((*provider)->storage);
  auto reread = m::decode_storage_snapshot(written);
  check(reread && m::snapshot_storage((*reread)->storage).map == map);

  for (const auto& [k, v] : map) {
    const std::string_view key = ravik::as_text(k);
    if (auto id = id_in(key, kGroupPrefix, kGroupSuffix)) check_group(map, *id);
    if (auto ref = id_in(key, kKeyPackagePrefix)) check_key_package(map, *ref, v);
    if (auto pub = id_in(key, kSignaturePrefix)) check_signature_key(map, *pub, v);
  }
  return 0;
}
