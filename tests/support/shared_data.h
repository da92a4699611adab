#pragma once
// Where the shared test vectors and standards texts are; passed in by the build.
#include <filesystem>
#include <string>

#include "base/bytes.h"

namespace ravik::testing {

inline std::filesystem::path shared_dir() { return std::filesystem::path(RAVIK_SHARED_DIR); }
inline std::filesystem::path vectors_dir() { return shared_dir() / "vectors"; }

// The whole file as text or as bytes, read in one piece; throws when it cannot be read, which
// fails the test.
std::string read_file(const std::filesystem::path& path);
Bytes read_file_bytes(const std::filesystem::path& path);

}  // namespace ravik::testing
