#pragma once
// The failure report of a handler: one error text with the error's display text.
#include "base/result.h"
#include "core/wire/node_errors.h"
#include "gui/backend/emit.h"

namespace ravik::backend {

inline void emit_error(const EmitPair& out, const Error& error) {
  emit(out, event::ErrorText{wire::error_text(error)});
}

}  // namespace ravik::backend
