// Any text as the history document inside a transfer, of either kind. A document that reads is
// written again as a raw document that reads back to the same conversations and files, and the
// separate readers of a raw document agree with the whole-document reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/uuid.h"
#include "core/wire/history_document.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace w = ravik::wire;
  using ravik::fuzz::check;
  static const ravik::common::Uuid own = *ravik::common::parse_uuid("0b6f3c52-8a1e-4d27-9f40-5c21e7a9d310");
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  auto doc = w::read_history_document(document, own);
  if (!doc) return 0;

  const auto kind = w::read_history_kind(document);
  check(kind && (*kind == w::kRawHistoryKind || *kind == w::kWebHistoryKind));
  if (*kind == w::kRawHistoryKind) {
    const auto convs = w::read_raw_export(document);
    check(convs && *convs == doc->conversations);
  }
  if (const auto files = w::read_history_files(document)) check(*files == doc->files);

  const std::string raw = w::raw_history_json(doc->conversations, doc->files);
  const auto again = w::read_history_document(raw, own);
  check(again && again->conversations == doc->conversations && again->files == doc->files);
  return 0;
}
