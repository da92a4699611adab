#include "core/wire/uuid_hash.h"

#include <gtest/gtest.h>

#include <set>

namespace ravik::wire {
namespace uuid_hash_test {

UuidHashKey counting_key(std::uint8_t from) {
  UuidHashKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(from + i);
  return k;
}

common::Uuid counting_id() {
  common::Uuid id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(i);
  return id;
}

TEST(UuidHash, IsSipHash24OfTheIdsBytes) {
  // The reference implementation's answer for key 00..0f and message 00..0f.
  EXPECT_EQ(keyed_uuid_hash(counting_key(0), counting_id()), 0x3f2acc7f57c29bdbULL);
}

TEST(UuidHash, TheProcessKeyIsRandomAndKeysTheHasher) {
  const UuidHashKey& key = process_uuid_hash_key();
  EXPECT_NE(key, UuidHashKey{});
  EXPECT_EQ(&key, &process_uuid_hash_key());  // drawn once
  const common::Uuid id = counting_id();
  EXPECT_EQ(UuidHash{}(id), static_cast<std::size_t>(keyed_uuid_hash(key, id)));
  // Another key, another hash: the buckets an id falls into are not known in advance.
  std::set<std::uint64_t> seen;
  for (std::uint8_t from : {0, 1, 2, 3}) seen.insert(keyed_uuid_hash(counting_key(from), id));
  EXPECT_EQ(seen.size(), 4u);
}

}  // namespace uuid_hash_test
}  // namespace ravik::wire
