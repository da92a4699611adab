#pragma once
// The failure report of a handler: one error text with the error's display text.
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/wire/node_errors.h"
#include "gui/backend/emit.h"
#include "i18n/i18n.h"

namespace ravik::backend {

inline void emit_error(const EmitPair& out, const Error& error) {
  emit(out, event::ErrorText{wire::error_text(error)});
}

// The catalogue text `id`, with the error's display text as its "e".
inline std::string with_error(std::string_view id, const Error& error) {
  return i18n::format_message(i18n::current_language(), id, {{"e", wire::error_text(error)}});
}

}  // namespace ravik::backend
