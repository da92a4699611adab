// Any text given to the preview reader and the link finder: no crash; a found link is a part of
// the text that starts with a scheme; a read preview writes and reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/link_preview.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace c = ravik::common;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto link = c::find_link(text)) {
    if (link->size() < 9 || link->data() < text.data() || link->data() + link->size() > text.data() + text.size()) {
      std::abort();
    }
    if (!link->starts_with("http://") && !link->starts_with("https://")) std::abort();
  }
  const auto marker = c::parse_preview_message(text);
  if (!marker) return 0;
  if (marker->kind != c::kPreviewKind || marker->title.empty()) std::abort();
  if (c::parse_preview_message(c::preview_json(*marker)) != marker) std::abort();
  return 0;
}
