#include "gui/backend/events.h"

// The one copy of what copies, moves and destroys a BackendEvent (see base/wide_variant.h).
template class ravik::WideVariant<ravik::backend::BackendEventAlternatives>;

static_assert(std::is_nothrow_move_constructible_v<ravik::backend::BackendEvent::Variant>,
              "the move is declared noexcept: every alternative must move without throwing");
