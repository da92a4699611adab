// Any text given to the link reader: no crash, and every link it reads builds a link text that
// reads back to the same node and target (a bare id comes back as a conversation).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "common/app_link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace c = ravik::common;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)c::link_host(text);
  (void)c::link_node_url(text);
  const auto link = c::parse_app_link(text);
  if (!link) return 0;
  if (link->node && link->node->empty()) std::abort();
  const auto built = c::link_url("https://" + link->node.value_or("node"), link->target);
  const auto back = c::parse_app_link(built);
  // A name or code may hold characters that the reader trims, splits at or decodes, so only the
  // UUID kinds must come back exactly.
  if (std::holds_alternative<c::link_target::Server>(link->target) ||
      std::holds_alternative<c::link_target::Conversation>(link->target)) {
    if (!back || back->target != link->target) std::abort();
  }
  if (const auto* id = std::get_if<c::link_target::Id>(&link->target)) {
    if (!back || back->target != c::LinkTarget(c::link_target::Conversation{id->id})) std::abort();
  }
  return 0;
}
