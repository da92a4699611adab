#pragma once
// Resource files built into the program (see cmake/RavikEmbed.cmake).
#include <span>
#include <string_view>

namespace ravik {

struct EmbeddedFile {
  std::string_view name;  // path relative to the resource folder, '/'-separated
  std::string_view data;  // the file's bytes; the array also ends in a NUL past data.size()
};

}  // namespace ravik
