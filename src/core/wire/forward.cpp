/*
 * Wraps a message body in a forward record and unwraps it again; body_file_ref uses this to find
 * an attachment sent directly or inside a forward.
 */
#include "core/wire/forward.h"

#include <array>

#include "core/wire/content_read.h"

namespace ravik::wire {
namespace {

constexpr std::array<std::string_view, 3> kForwardFields{"kind", "from", "inner"};

}  // namespace

Forwarded forwarded(std::string from, std::string inner) {
  return Forwarded{.from = std::move(from), .inner = std::move(inner)};
}

std::string forwarded_json(const Forwarded& f) {
  // The inner body is written as a JSON string, not as a nested object, so its own quotes are
  // escaped and reading gives back its text.
  return "{\"kind\":" + json_quoted(f.kind) + ",\"from\":" + json_quoted(f.from) +
         ",\"inner\":" + json_quoted(f.inner) + "}";
}

std::optional<Forwarded> parse_forwarded(std::string_view body) {
  if (!mentions_label(body, kForwardKind)) return std::nullopt;
  auto f = read_content_record<Forwarded>(body, "Forwarded", kForwardFields,
                                          [](const ContentFields& c) -> Result<Forwarded> {
                                            Forwarded f;
                                            f.kind = TRY(c.str("kind"));
                                            f.from = TRY(c.str("from"));
                                            f.inner = TRY(c.str("inner"));
                                            return f;
                                          });
  // The label may have matched inside another field, so the kind itself decides.
  if (!f || f->kind != kForwardKind) return std::nullopt;
  return f;
}

std::optional<FileRef> body_file_ref(std::string_view body) {
  if (auto file = parse_file_ref(body)) return file;
  // Only one level is unwrapped: a forward inside a forward gives none.
  if (auto f = parse_forwarded(body)) return parse_file_ref(f->inner);
  return std::nullopt;
}

}  // namespace ravik::wire
