/*
 * Turns integers and byte vectors into their wire form and back. Writer appends to one buffer and
 * holds back its only failure, an oversized length, until finish(). Reader moves a position over
 * borrowed bytes; its reads all go through raw(), which does the bounds check, and they report
 * errors at once. A nested Reader from vector() works on the body alone, so its finish() checks
 * that body and not the outer input.
 */
#include "crypto/mls/tls_codec.h"

namespace ravik::mls {

void Writer::u16(std::uint16_t v) {
  out_.push_back(static_cast<std::uint8_t>(v >> 8));
  out_.push_back(static_cast<std::uint8_t>(v));
}

void Writer::u32(std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
}

void Writer::u64(std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
}

void Writer::varint(std::uint64_t v) {
  // The top two bits give the header's length: 63 is written as 3f, 64 as 40 40, and 16384 as 80
  // 00 40 00.
  if (v < 0x40) {
    u8(static_cast<std::uint8_t>(v));
  } else if (v < 0x4000) {
    u16(static_cast<std::uint16_t>(v | 0x4000));
  } else if (v <= kMaxVarint) {
    u32(static_cast<std::uint32_t>(v | 0x80000000u));
  } else {
    failed_ = true;
  }
}

void Writer::opaque(ByteView bytes) {
  varint(bytes.size());
  raw(bytes);
}

Result<Bytes> Writer::finish() && {
  if (failed_) return fail("mls: a vector is longer than 2^30 bytes and cannot be encoded");
  return std::move(out_);
}

Result<ByteView> Reader::raw(std::size_t n) {
  // Compared with what remains, not as pos_ + n, so a huge n cannot overflow. A refused read
  // leaves the position unchanged.
  if (n > remaining()) return fail("mls: truncated input");
  ByteView out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<std::uint8_t> Reader::u8() {
  auto b = TRY(raw(1));
  return b[0];
}

Result<std::uint16_t> Reader::u16() {
  auto b = TRY(raw(2));
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

Result<std::uint32_t> Reader::u32() {
  auto b = TRY(raw(4));
  std::uint32_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}

Result<std::uint64_t> Reader::u64() {
  auto b = TRY(raw(8));
  std::uint64_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}

Result<std::uint64_t> Reader::varint() {
  if (empty()) return fail("mls: truncated input");
  // Only a peek: raw() below reads this byte again as part of the whole header.
  const std::uint8_t first = data_[pos_];
  const unsigned prefix = first >> 6;
  if (prefix == 3) return fail("mls: invalid size header prefix");
  const std::size_t length = std::size_t{1} << prefix;
  auto b = TRY(raw(length));
  std::uint64_t v = b[0] & 0x3f;
  for (std::size_t i = 1; i < length; ++i) v = (v << 8) | b[i];
  // The bound is the smallest value that needs this length: 64 for two bytes, 16384 for four. The
  // bytes 40 25 carry 37, which fits in one byte, and are refused.
  if (prefix >= 1 && v < (std::uint64_t{1} << (8 * (length / 2) - 2))) {
    return fail("mls: size header not in its shortest form");
  }
  return v;
}

Result<Bytes> Reader::opaque() {
  auto size = TRY(varint());
  if (size > remaining()) return fail("mls: vector longer than the remaining input");
  auto body = TRY(raw(static_cast<std::size_t>(size)));
  return Bytes(body.begin(), body.end());
}

Result<Reader> Reader::vector() {
  auto size = TRY(varint());
  if (size > remaining()) return fail("mls: vector longer than the remaining input");
  // The outer reader moves past the whole body here, however much of it the returned reader goes
  // on to use.
  auto body = TRY(raw(static_cast<std::size_t>(size)));
  return Reader(body);
}

Result<void> Reader::finish() const {
  if (!empty()) return fail("mls: trailing bytes after the value");
  return {};
}

Result<bool> read_presence(Reader& r) {
  auto present = TRY(r.u8());
  // Accepting other nonzero octets would give the same value several encodings.
  if (present > 1) return fail("mls: optional presence octet is neither 0 nor 1");
  return present == 1;
}

}  // namespace ravik::mls
