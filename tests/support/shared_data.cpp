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

}  // namespace ravik::testing
