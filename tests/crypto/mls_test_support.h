#pragma once
// Reading the MLS interop vectors in tests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/bytes.h"
#include "support/shared_data.h"

namespace ravik::mls::testing {

inline nlohmann::json load_vectors(const std::string& name) {
  return nlohmann::json::parse(ravik::testing::read_file(ravik::testing::vectors_dir() / "mls" / name));
}

// The bytes of a hex member; a malformed vector fails the test through the thrown exception.
inline Bytes hex(const nlohmann::json& j) {
  auto bytes = from_hex(j.get<std::string>());
  if (!bytes) throw std::runtime_error("vector member is not hex");
  return *bytes;
}

}  // namespace ravik::mls::testing
