#pragma once
// The failure report of a handler: one error text with the error's display text.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/wire/node_errors.h"
#include "gui/backend/emit.h"
#include "i18n/i18n.h"

namespace ravik::backend {

inline void emit_error(const EmitPair& out, const Error& error) {
  emit(out, event::ErrorText{wire::error_text(error)});
}

// Status texts made from the catalogue, with what they were made from.
inline event::InfoText info_status(std::string_view id, std::vector<i18n::MessageArg> args = {}) {
  KeptText kept{std::string(id), std::move(args)};
  std::string text = kept.shown();
  return event::InfoText{std::move(text), std::move(kept)};
}
inline event::ErrorText error_status(std::string_view id, std::vector<i18n::MessageArg> args = {}) {
  KeptText kept{std::string(id), std::move(args)};
  std::string text = kept.shown();
  return event::ErrorText{std::move(text), std::move(kept)};
}
// The same for the catalogue text `id` with the error's display text as its "e".
inline event::ErrorText failure_status(std::string_view id, const Error& error) {
  return error_status(id, {{"e", wire::error_text(error)}});
}

// The catalogue text `id`, with the error's display text as its "e".
inline std::string with_error(std::string_view id, const Error& error) {
  return i18n::format_message(i18n::current_language(), id, {{"e", wire::error_text(error)}});
}

}  // namespace ravik::backend
