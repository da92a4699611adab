/*
 * Builds the device name from the environment; an unset variable and one with invalid UTF-8 both
 * count as missing, while an empty one ends the search.
 */
#include "core/wire/device_name.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "common/text.h"

namespace ravik::wire {
namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !common::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string device_name() {
  auto name = env_text("COMPUTERNAME");
  if (!name) name = env_text("HOSTNAME");
  if (!name || name->empty()) return "linux";
  return *name + " (linux)";
}

}  // namespace ravik::wire
