/*
 * Reads a whole file into memory through a binary stream, so no byte is translated; the byte form
 * copies the text form and throws with it.
 */
#include "support/shared_data.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ravik::testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Bytes read_file_bytes(const std::filesystem::path& path) {
  const std::string text = read_file(path);
  return Bytes(text.begin(), text.end());
}

}  // namespace ravik::testing
