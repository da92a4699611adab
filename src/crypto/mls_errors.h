#pragma once
// Turns a failed MLS step into the catalogue message of that step. The step's error text becomes
// the message's argument; the step's error itself is dropped, so the caller sees one plain error.
#include <string_view>

#include "base/result.h"
#include "i18n/i18n.h"

namespace ravik::mls {

inline Error mls_error(std::string_view id, const Error& cause) {
  return Error(format_message(i18n::current_language(), id, {{"e", cause.chain_text()}}));
}

// A message without arguments; `id` must be a literal.
inline Error mls_error(std::string_view id) { return Error(std::string(tr(id))); }

}  // namespace ravik::mls
