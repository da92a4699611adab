/*
 * Holds the one instantiation of the event variant and the members of the kept text, which is
 * formatted anew at each call.
 */
#include "gui/backend/events.h"

// The one copy of what copies, moves and destroys a BackendEvent (see base/wide_variant.h).
template class ravik::WideVariant<ravik::backend::BackendEventAlternatives>;

static_assert(std::is_nothrow_move_constructible_v<ravik::backend::BackendEvent::Variant>,
              "the move is declared noexcept: every alternative must move without throwing");

namespace ravik::backend {

std::string KeptText::shown() const { return shown_in(i18n::current_language()); }

std::string KeptText::shown_in(std::string_view language) const { return i18n::format_message(language, id, args); }

bool operator==(const KeptText& a, const KeptText& b) {
  // Equality is by id and arguments in order, not by formatted text. The size check comes first so
  // that indexing b stays in range.
  if (a.id != b.id || a.args.size() != b.args.size()) return false;
  for (std::size_t i = 0; i < a.args.size(); ++i) {
    if (a.args[i].name != b.args[i].name || a.args[i].value != b.args[i].value) return false;
  }
  return true;
}

}  // namespace ravik::backend
