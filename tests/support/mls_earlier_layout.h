#pragma once
// The MLS records as builds before the trees were taken apart wrote them: each epoch and past
// epoch record carries its tree, and there are no tree records. Made from the current records,
// so that a test can hold a profile of that layout without an older build at hand.
#include <optional>
#include <string>

#include "crypto/mls/group.h"
#include "crypto/mls/messages.h"
#include "crypto/mls/tls_codec.h"

namespace ravik::testing {

namespace earlier_layout_detail {

inline bool ends_with(const Bytes& key, std::string_view tail) {
  return key.size() >= tail.size() && std::equal(tail.begin(), tail.end(), key.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

// The group's key prefix ("mls/group/<hex>/") of a record key.
inline Bytes group_prefix(const Bytes& key, std::string_view field) {
  return Bytes(key.begin(), key.end() - static_cast<std::ptrdiff_t>(field.size()));
}

// The wire form of the tree of `tree_hash`, from its record.
inline Result<Bytes> tree_of(const mls::Storage& map, const Bytes& prefix, ByteView tree_hash) {
  Bytes key = prefix;
  const std::string field = "tree/" + to_hex(tree_hash);
  key.insert(key.end(), field.begin(), field.end());
  auto it = map.find(key);
  if (it == map.end()) return fail("no tree record");
  mls::Reader r(it->second);
  TRY(r.u8());
  return r.opaque();
}

inline Result<Bytes> epoch_record(const mls::Storage& map, const Bytes& prefix, const Bytes& value) {
  mls::Reader r(value);
  if (TRY(r.u8()) != 2) return value;
  mls::Writer w;
  w.u8(1);
  w.u8(TRY(r.u8()));
  w.opaque(TRY(r.opaque()));
  mls::GroupContext context;
  TRY(read(r, context));
  write(w, context);
  w.opaque(TRY(tree_of(map, prefix, context.tree_hash)));
  const ByteView rest = TRY(r.raw(r.remaining()));
  w.raw(rest);
  return std::move(w).finish();
}

inline Result<Bytes> past_record(const mls::Storage& map, const Bytes& prefix, const Bytes& value) {
  mls::Reader r(value);
  if (TRY(r.u8()) != 2) return value;
  mls::Writer w;
  w.u8(1);
  const std::uint32_t count = TRY(r.u32());
  w.u32(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    w.u64(TRY(r.u64()));
    mls::GroupContext context;
    TRY(read(r, context));
    write(w, context);
    w.opaque(TRY(tree_of(map, prefix, context.tree_hash)));
    w.opaque(TRY(r.opaque()));
    const std::uint8_t has_secret_tree = TRY(r.u8());
    w.u8(has_secret_tree);
    if (has_secret_tree != 0) w.opaque(TRY(r.opaque()));
  }
  TRY(r.finish());
  return std::move(w).finish();
}

}  // namespace earlier_layout_detail

inline Result<mls::Storage> earlier_layout(const mls::Storage& map) {
  using namespace earlier_layout_detail;
  mls::Storage out;
  for (const auto& [key, value] : map) {
    const std::string text(key.begin(), key.end());
    if (text.starts_with("mls/group/") && text.find("/tree/") != std::string::npos) continue;
    if (text.starts_with("mls/group/") && ends_with(key, "/epoch")) {
      out[key] = TRY(epoch_record(map, group_prefix(key, "epoch"), value));
    } else if (text.starts_with("mls/group/") && ends_with(key, "/past_epochs")) {
      out[key] = TRY(past_record(map, group_prefix(key, "past_epochs"), value));
    } else {
      out[key] = value;
    }
  }
  return out;
}

}  // namespace ravik::testing
