/*
 * Splits text at a fixed two-character separator and joins the mapped pieces with the same one, so
 * a map that changes nothing gives back the input.
 */
#include "core/wire/user_lists.h"

namespace ravik::wire {
namespace {

constexpr std::string_view kSeparator = ", ";

}  // namespace

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(kSeparator, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(text.substr(start, at - start));
    start = at + kSeparator.size();
  }
  out.emplace_back(text.substr(start));
  return out;
}

std::string split_list_map(std::string_view text, const std::function<std::string(std::string_view)>& map) {
  std::string out;
  bool first = true;
  for (const auto& piece : split_list(text)) {
    // A flag rather than out.empty(): if the first piece maps to empty text, the separator after
    // it must still be written.
    if (!first) out += kSeparator;
    first = false;
    out += map(piece);
  }
  return out;
}

}  // namespace ravik::wire
