#pragma once
// Reading the cryptography vectors (outside the MLS folder) in tests.
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "base/bytes.h"
#include "support/shared_data.h"

namespace ravik::crypto::testing {

inline nlohmann::json load_vector_file(const std::string& name) {
  return nlohmann::json::parse(ravik::testing::read_file(ravik::testing::vectors_dir() / name));
}

// The bytes of a hex member; a malformed vector fails the test through the thrown exception.
inline Bytes hex(const nlohmann::json& j) {
  auto bytes = from_hex(j.get<std::string>());
  if (!bytes) throw std::runtime_error("vector member is not hex");
  return *bytes;
}

inline Bytes unhex(std::string_view text) {
  auto bytes = from_hex(text);
  if (!bytes) throw std::runtime_error("test constant is not hex");
  return *bytes;
}

}  // namespace ravik::crypto::testing
