// A Welcome with the tree sent beside it, joined by a device whose storage comes with the input
// (storage snapshot | signature public key | Welcome | tree). A join must leave the group saved as
// it was joined, and the key package it used is spent: the same Welcome cannot join twice.
// Mutations reach the storage and the tree; the GroupInfo inside the Welcome is sealed, so a byte
// changed there stops at opening it.
#include <cstddef>
#include <cstdint>

#include "crypto/mls_groups.h"
#include "crypto/mls_storage.h"
#include "fuzz_input.h"
#include "fuzz_mls.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace m = ravik::mls;
  using ravik::fuzz::check;
  const auto parts = ravik::fuzz::split_input({data, size}, 4);
  auto provider = m::decode_storage_snapshot(parts[0]);
  if (!provider) return 0;
  auto context = ravik::fuzz::context_over(*provider, parts[1], "joiner@node.example");
  if (!context) return 0;
  auto welcome = m::decode_welcome(parts[2]);
  if (!welcome) return 0;
  auto group = m::join_group_from_welcome(*context, *welcome, parts[3]);
  if (!group) return 0;

  auto loaded = m::load_group(*context->provider, group->group_id());
  check(loaded.has_value());
  check(loaded->epoch() == group->epoch() && loaded->own_leaf() == group->own_leaf());
  check(loaded->tree() == group->tree() && loaded->context() == group->context());
  const ravik::Bytes label = {1, 2, 3};
  auto key = m::export_sframe_key(*context, *group, label);
  auto loaded_key = m::export_sframe_key(*context, *loaded, label);
  check(key && loaded_key && ravik::fuzz::same(*key, *loaded_key));
  // Unless the storage holds a second key package that the Welcome names, it cannot join again.
  const bool another = context->provider->storage.read([&](const m::Storage& map) {
    for (const auto& secrets : welcome->secrets) {
      if (m::load_key_package(map, secrets.new_member)) return true;
    }
    return false;
  });
  if (!another) check(!m::join_group_from_welcome(*context, *welcome, parts[3]));
  return 0;
}
