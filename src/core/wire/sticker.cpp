/*
 * Writes and reads the JSON body of a sticker message. Parsing goes in stages: a label test on the
 * text, a read into a record of plain strings, then the checks of kind and ids that produce a
 * StickerRef.
 */
#include "core/wire/sticker.h"

#include <array>

#include "core/wire/content_read.h"

namespace ravik::wire {
namespace {

constexpr std::array<std::string_view, 4> kStickerFields{"id", "kind", "name", "server"};

// Ids stay text at this stage, so a malformed server can be told from a malformed id and treated
// more leniently.
struct StickerBody {
  std::string id;
  std::string kind;
  std::string name;
  std::optional<std::string> server;
};

}  // namespace

std::string sticker_body(const common::Uuid& server, const common::Uuid& id, std::string_view name) {
  // The text is joined by hand, so the order of these pieces is the key order; json_quoted
  // supplies the quotes around each value.
  return "{\"id\":" + json_quoted(id.to_string()) + ",\"kind\":" + json_quoted(kStickerKind) +
         ",\"name\":" + json_quoted(name) + ",\"server\":" + json_quoted(server.to_string()) + "}";
}

std::optional<StickerRef> parse_sticker_body(std::string_view body) {
  if (!mentions_label(body, kStickerKind)) return std::nullopt;
  auto read = read_content_record<StickerBody>(body, "StickerBody", kStickerFields,
                                               [](const ContentFields& f) -> Result<StickerBody> {
                                                 StickerBody b;
                                                 b.id = TRY(f.str("id"));
                                                 b.kind = TRY(f.str("kind"));
                                                 b.name = TRY(f.str_or("name", ""));
                                                 b.server = TRY(f.opt_str("server"));
                                                 return b;
                                               });
  // The label test alone is not enough, since the label could stand in another field, such as the
  // name.
  if (!read || read->kind != kStickerKind) return std::nullopt;
  auto id = common::parse_uuid(read->id);
  if (!id) return std::nullopt;
  StickerRef out{.id = *id, .server = std::nullopt, .name = std::move(read->name)};
  if (read->server) out.server = common::parse_uuid(*read->server);
  return out;
}

}  // namespace ravik::wire
