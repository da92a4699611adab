#pragma once
// A forwarded message carries another message's body unchanged and names that message's
// sender; the attachment dispatcher looks through it for a file.
#include <optional>
#include <string>
#include <string_view>

#include "core/wire/file_ref.h"

namespace ravik::wire {

inline constexpr std::string_view kForwardKind = "ravik.forward.v1";

struct Forwarded {
  std::string kind = std::string(kForwardKind);
  std::string from;   // the original sender, as the forwarding user's client named them
  std::string inner;  // the forwarded body: plain text or the JSON text of another kind
  friend bool operator==(const Forwarded&, const Forwarded&) = default;
};

Forwarded forwarded(std::string from, std::string inner);
// Compact JSON: "kind", "from", "inner", the inner body as a JSON string, never a nested object.
std::string forwarded_json(const Forwarded& f);
// None unless the body names the label, reads as the record and its kind is exactly the label.
std::optional<Forwarded> parse_forwarded(std::string_view body);

// The attachment of a body, or of the body it forwards (one level only: forwards are never
// nested by the writer).
std::optional<FileRef> body_file_ref(std::string_view body);

}  // namespace ravik::wire
