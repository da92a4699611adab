// Any text as a decrypted message body: its kind, the record read for that kind, and the call
// signal. A record that reads is written by its own writer and reads back equal; a call signal
// decodes, encodes and decodes to the same signal, and is what the body reads as; and the crypto
// layer's test of whether recipients see a body agrees with the wire layer's table of kinds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/link_preview.h"
#include "core/wire/content_kind.h"
#include "crypto/signaling.h"
#include "fuzz_input.h"

namespace {

namespace w = ravik::wire;
using ravik::fuzz::check;

// The record written again by the writer of its kind; none for the kinds that have none here.
std::optional<std::string> written(const w::Content& content) {
  return std::visit(
      [](const auto& r) -> std::optional<std::string> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, w::FileRef>) return w::file_ref_json(r);
        if constexpr (std::is_same_v<T, w::Forwarded>) return w::forwarded_json(r);
        if constexpr (std::is_same_v<T, w::StickerRef>) {
          if (r.server) return w::sticker_body(*r.server, r.id, r.name);
        }
        if constexpr (std::is_same_v<T, w::ReplyMarker>) return w::reply_marker_json(r);
        if constexpr (std::is_same_v<T, w::EditMarker>) return w::edit_marker_json(r);
        if constexpr (std::is_same_v<T, w::DeleteMarker>) return w::delete_marker_json(r);
        if constexpr (std::is_same_v<T, w::ReactionMarker>) return w::reaction_marker_json(r);
        if constexpr (std::is_same_v<T, w::VoiceModeNote>) return w::voice_mode_note_json(r);
        if constexpr (std::is_same_v<T, ravik::common::PreviewMarker>) return ravik::common::preview_json(r);
        if constexpr (std::is_same_v<T, ravik::crypto::CallSignal>) return ravik::crypto::encode_call_signal(r);
        return std::nullopt;
      },
      content);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const w::BodyKind kind = w::body_kind(body);
  const w::Content content = w::read_content(body);
  if (std::holds_alternative<w::PlainText>(kind)) check(std::holds_alternative<w::PlainText>(content));
  if (const auto* known = std::get_if<w::ContentKind>(&kind)) {
    check(w::kind_from_label(w::kind_label(*known)) == *known);
  }

  if (auto text = written(content)) {
    const w::Content again = w::read_content(*text);
    check(again == content);
  }

  const auto signal = ravik::crypto::decode_call_signal(body);
  if (signal) {
    const std::string envelope = ravik::crypto::encode_call_signal(*signal);
    check(ravik::crypto::decode_call_signal(envelope) == signal);
    check(std::get_if<ravik::crypto::CallSignal>(&content) && *std::get_if<ravik::crypto::CallSignal>(&content) == *signal);
  }
  bool visible = std::holds_alternative<w::PlainText>(kind);
  if (const auto* known = std::get_if<w::ContentKind>(&kind)) {
    for (const auto& info : w::content_kinds()) {
      if (info.kind == *known) visible = info.visible;
    }
  }
  check(ravik::crypto::is_visible_content(body) == visible);
  return 0;
}
