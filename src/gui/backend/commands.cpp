#include "gui/backend/commands.h"

// The one copy of what copies, moves and destroys a BackendCommand (see base/wide_variant.h).
template class ravik::WideVariant<ravik::backend::BackendCommandAlternatives>;

static_assert(std::is_nothrow_move_constructible_v<ravik::backend::BackendCommand::Variant>,
              "the move is declared noexcept: every alternative must move without throwing");
