#pragma once
// The TLS presentation-language encoding that every MLS structure uses: big-endian fixed-size
// integers, vectors behind a variable-length size header, and optional values behind a presence
// octet. Decoding is strict: every length is checked against what remains before anything is
// copied, a size header must use its shortest form, and a whole message leaves no bytes over.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace ravik::mls {

// The largest value a variable-length size header can carry (30 bits).
inline constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 30) - 1;

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void raw(ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  // A size header in its shortest form. A value above kMaxVarint cannot be written; the writer
  // then remembers the failure and finish() reports it.
  void varint(std::uint64_t v);
  // A vector of bytes: size header, then the bytes.
  void opaque(ByteView bytes);
  // A vector whose body `body(Writer&)` writes; the size header counts bytes, not elements.
  template <class F>
  void vector(F&& body) {
    Writer inner;
    std::forward<F>(body)(inner);
    if (inner.failed_) failed_ = true;
    opaque(inner.out_);
  }

  bool failed() const { return failed_; }
  const Bytes& bytes() const { return out_; }
  // The encoding, or an error when some vector was too long for its size header.
  Result<Bytes> finish() &&;

 private:
  Bytes out_;
  bool failed_ = false;
};

class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  Result<std::uint8_t> u8();
  Result<std::uint16_t> u16();
  Result<std::uint32_t> u32();
  Result<std::uint64_t> u64();
  // The next `n` bytes, without copying; an error when fewer remain.
  Result<ByteView> raw(std::size_t n);
  // A size header; rejects the reserved prefix 0b11 and any non-shortest form.
  Result<std::uint64_t> varint();
  // A vector of bytes, copied only after its size has been checked against what remains.
  Result<Bytes> opaque();
  // A reader over the body of the next vector; its size is checked against what remains.
  Result<Reader> vector();

  std::size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return remaining() == 0; }
  // Succeeds only when every byte has been read.
  Result<void> finish() const;

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

// Generic encoders. Every structure type T of this library has
//   void write(Writer&, const T&);  Result<void> read(Reader&, T&);
// found by argument-dependent lookup through Writer/Reader.
inline void write(Writer& w, std::uint8_t v) { w.u8(v); }
inline void write(Writer& w, std::uint16_t v) { w.u16(v); }
inline void write(Writer& w, std::uint32_t v) { w.u32(v); }
inline void write(Writer& w, std::uint64_t v) { w.u64(v); }
inline void write(Writer& w, const Bytes& v) { w.opaque(v); }

inline Result<void> read(Reader& r, std::uint8_t& v) {
  v = TRY(r.u8());
  return {};
}
inline Result<void> read(Reader& r, std::uint16_t& v) {
  v = TRY(r.u16());
  return {};
}
inline Result<void> read(Reader& r, std::uint32_t& v) {
  v = TRY(r.u32());
  return {};
}
inline Result<void> read(Reader& r, std::uint64_t& v) {
  v = TRY(r.u64());
  return {};
}
inline Result<void> read(Reader& r, Bytes& v) {
  v = TRY(r.opaque());
  return {};
}

// Enumerations travel as their underlying integer; which values are allowed is up to the
// structure that carries them.
template <class E>
  requires std::is_enum_v<E>
void write(Writer& w, E v) {
  write(w, static_cast<std::underlying_type_t<E>>(v));
}
template <class E>
  requires std::is_enum_v<E>
Result<void> read(Reader& r, E& v) {
  std::underlying_type_t<E> raw{};
  TRY(read(r, raw));
  v = static_cast<E>(raw);
  return {};
}

// Fixed-size byte arrays (opaque x[N]) carry no header.
template <std::size_t N>
void write(Writer& w, const std::array<std::uint8_t, N>& v) {
  w.raw(v);
}
template <std::size_t N>
Result<void> read(Reader& r, std::array<std::uint8_t, N>& v) {
  auto bytes = TRY(r.raw(N));
  std::copy(bytes.begin(), bytes.end(), v.begin());
  return {};
}

template <class T>
void write(Writer& w, const std::vector<T>& v) {
  w.vector([&](Writer& inner) {
    for (const auto& item : v) write(inner, item);
  });
}
template <class T>
Result<void> read(Reader& r, std::vector<T>& v) {
  auto body = TRY(r.vector());
  v.clear();
  // Elements are appended one by one as they decode: the declared size never drives an
  // allocation.
  while (!body.empty()) {
    T item{};
    TRY(read(body, item));
    v.push_back(std::move(item));
  }
  return {};
}

Result<bool> read_presence(Reader& r);

template <class T>
void write(Writer& w, const std::optional<T>& v) {
  w.u8(v ? 1 : 0);
  if (v) write(w, *v);
}
template <class T>
Result<void> read(Reader& r, std::optional<T>& v) {
  v.reset();
  if (TRY(read_presence(r))) {
    T item{};
    TRY(read(r, item));
    v = std::move(item);
  }
  return {};
}

// The encoding of one value.
template <class T>
Result<Bytes> encode(const T& value) {
  Writer w;
  write(w, value);
  return std::move(w).finish();
}

// One value that must fill `data` exactly.
template <class T>
Result<T> decode(ByteView data) {
  Reader r(data);
  T value{};
  TRY(read(r, value));
  TRY(r.finish());
  return value;
}

}  // namespace ravik::mls
