#pragma once
// Real image files made in the test: PNG through stb, JPEG through the product's encoder, WebP
// through libwebp, GIF through a small writer of its own, and headers that declare pictures far
// larger than their files.
#include <webp/encode.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "gui/backend/events.h"
#include "gui/backend/media_prep.h"

// Exported by the stb library, though its header does not declare it.
extern "C" unsigned char* stbi_write_png_to_mem(const unsigned char* pixels, int stride_bytes, int x, int y, int n,
                                                int* out_len);

namespace ravik::backend::image_support {

inline void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A smooth colour gradient (so JPEG stays small and colours are predictable), fully opaque.
inline RgbaImage gradient(std::uint32_t w, std::uint32_t h) {
  RgbaImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.pixels.data() + (std::size_t{y} * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max<std::uint32_t>(w - 1, 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max<std::uint32_t>(h - 1, 1));
      p[2] = 128;
      p[3] = 255;
    }
  }
  return img;
}

inline RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbaImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
    img.pixels[i + 3] = 255;
  }
  return img;
}

// Uniform noise from a fixed seed.
inline RgbaImage noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  RgbaImage img = solid(w, h, 0, 0, 0);
  std::uint32_t s = seed;
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    if (i % 4 == 3) continue;
    s = s * 1664525U + 1013904223U;
    img.pixels[i] = static_cast<std::uint8_t>(s >> 24);
  }
  return img;
}

inline Bytes png_of(const RgbaImage& img) {
  int len = 0;
  unsigned char* mem = stbi_write_png_to_mem(img.pixels.data(), static_cast<int>(img.width * 4),
                                             static_cast<int>(img.width), static_cast<int>(img.height), 4, &len);
  if (mem == nullptr) throw std::runtime_error("PNG not written");
  Bytes out(mem, mem + len);
  std::free(mem);
  return out;
}

inline Bytes jpeg_of(const RgbaImage& img, int quality = 90) {
  auto r = encode_jpeg(img, quality);
  if (!r.has_value()) throw std::runtime_error("JPEG not written");
  return *r;
}

inline Bytes webp_of(const RgbaImage& img) {
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeRGBA(img.pixels.data(), static_cast<int>(img.width),
                                          static_cast<int>(img.height), static_cast<int>(img.width * 4), 90, &out);
  if (size == 0) throw std::runtime_error("WebP not written");
  Bytes bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

// A GIF with a 128-colour palette (two bits of red, three of green, two of blue), coded as
// 8-bit LZW codes with a clear code well before the table would widen them, so every code is
// one byte.
inline Bytes gif_of(const RgbaImage& img) {
  Bytes out;
  auto put = [&](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
  auto u16 = [&](std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  put("GIF89a");
  u16(img.width);
  u16(img.height);
  out.push_back(0xF6);  // global table of 2^(6+1) = 128 colours
  out.push_back(0);
  out.push_back(0);
  for (int c = 0; c < 128; ++c) {
    out.push_back(static_cast<std::uint8_t>(((c >> 5) & 3) * 85));
    out.push_back(static_cast<std::uint8_t>(((c >> 2) & 7) * 36));
    out.push_back(static_cast<std::uint8_t>((c & 3) * 85));
  }
  out.push_back(0x2C);
  u16(0);
  u16(0);
  u16(img.width);
  u16(img.height);
  out.push_back(0);
  out.push_back(7);  // minimum code size: codes start 8 bits wide
  Bytes codes;
  const std::size_t n = std::size_t{img.width} * img.height;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 100 == 0) codes.push_back(128);  // clear
    const std::uint8_t* p = img.pixels.data() + i * 4;
    codes.push_back(static_cast<std::uint8_t>(((p[0] / 64) << 5) | ((p[1] / 32) << 2) | (p[2] / 64)));
  }
  codes.push_back(129);  // end of information
  for (std::size_t at = 0; at < codes.size(); at += 255) {
    const std::size_t len = std::min<std::size_t>(255, codes.size() - at);
    out.push_back(static_cast<std::uint8_t>(len));
    out.insert(out.end(), codes.begin() + static_cast<std::ptrdiff_t>(at),
               codes.begin() + static_cast<std::ptrdiff_t>(at + len));
  }
  out.push_back(0);
  out.push_back(0x3B);
  return out;
}

inline void put_be32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// Files of a few dozen bytes whose headers declare a picture of `w` x `h`.
inline Bytes png_header_only(std::uint32_t w, std::uint32_t h) {
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  put_be32(out, 13);
  for (char c : std::string_view("IHDR")) out.push_back(static_cast<std::uint8_t>(c));
  put_be32(out, w);
  put_be32(out, h);
  out.insert(out.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA
  put_be32(out, 0);                        // CRC, not checked by the header reader
  put_be32(out, 0);
  for (char c : std::string_view("IEND")) out.push_back(static_cast<std::uint8_t>(c));
  put_be32(out, 0);
  return out;
}

inline Bytes jpeg_header_only(std::uint16_t w, std::uint16_t h) {
  // A real tiny JPEG with the frame header's size rewritten.
  Bytes jpeg = jpeg_of(solid(8, 8, 10, 20, 30));
  for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = static_cast<std::uint8_t>(h >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(h & 0xFF);
      jpeg[i + 7] = static_cast<std::uint8_t>(w >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(w & 0xFF);
      return jpeg;
    }
  }
  throw std::runtime_error("no frame header");
}

inline Bytes gif_header_only(std::uint16_t w, std::uint16_t h) {
  Bytes gif = gif_of(solid(2, 2, 0, 0, 0));
  gif[6] = static_cast<std::uint8_t>(w & 0xFF);
  gif[7] = static_cast<std::uint8_t>(w >> 8);
  gif[8] = static_cast<std::uint8_t>(h & 0xFF);
  gif[9] = static_cast<std::uint8_t>(h >> 8);
  return gif;
}

inline void put_chunk(Bytes& out, std::string_view type, const Bytes& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  Bytes typed(type.begin(), type.end());
  typed.insert(typed.end(), data.begin(), data.end());
  out.insert(out.end(), typed.begin(), typed.end());
  put_be32(out, static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
}

// A valid-looking 8-bit RGBA PNG of `w` x `h` whose pixel stream inflates to `inflated` zero
// bytes, however few or many the picture needs.
inline Bytes png_with_stream(std::uint32_t w, std::uint32_t h, std::size_t inflated) {
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  put_chunk(out, "IHDR", ihdr);
  const Bytes zeros(inflated, 0);
  uLongf len = compressBound(static_cast<uLong>(zeros.size()));
  Bytes packed(len);
  if (compress2(packed.data(), &len, zeros.data(), static_cast<uLong>(zeros.size()), 9) != Z_OK) {
    throw std::runtime_error("not compressed");
  }
  packed.resize(len);
  put_chunk(out, "IDAT", packed);
  put_chunk(out, "IEND", {});
  return out;
}

// An extended WebP header (VP8X) with a canvas of `w` x `h` (each at most 2^24).
inline Bytes webp_header_only(std::uint32_t w, std::uint32_t h) {
  Bytes out;
  auto put = [&](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
  auto le = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put("RIFF");
  le(4 + 8 + 10, 4);
  put("WEBP");
  put("VP8X");
  le(10, 4);
  le(0, 4);  // flags and reserved bytes
  le(w - 1, 3);
  le(h - 1, 3);
  return out;
}

}  // namespace ravik::backend::image_support
