// Links pasted, typed or opened from outside: each ends in one notice, one error text or a
// refreshed conversation list.
#include <string>
#include <utility>
#include <variant>

#include "core/session/open_link.h"
#include "core/wire/node_errors.h"
#include "gui/backend/membership.h"

namespace ravik::backend {

namespace {

// The session and the emitters are taken by value, so they stay valid across the waits here.
asio::awaitable<void> open_link(session::SessionPtr session, EmitPair emit_to, std::string text,
                                bool bare_id_is_server) {
  auto opening = session::open_link(session, std::move(text), bare_id_is_server);
  auto outcome = co_await std::move(opening);
  if (!outcome.has_value()) {
    emit(emit_to, event::ErrorText{wire::error_text(outcome.error())});
    co_return;
  }
  // Both join requests end with a notice alone and no refresh of the list.
  if (std::holds_alternative<session::link_outcome::ServerJoinRequested>(*outcome)) {
    emit_notice(emit_to, "gui-backend-open-link-1");
    co_return;
  }
  if (std::holds_alternative<session::link_outcome::ConversationJoinRequested>(*outcome)) {
    emit_notice(emit_to, "gui-backend-open-link-2");
    co_return;
  }
  // Reached by every outcome not tested above, so a new alternative of the variant would also
  // refresh the list unless it gets its own branch.
  auto listing = emit_conversations(session, emit_to);
  co_await std::move(listing);
}

// Shared by the three handlers below. Without a session the link is dropped with no event and is
// not kept for a later sign-in.
asio::awaitable<void> open(LoopState& state, std::string text, bool bare_id_is_server) {
  if (!state.session) co_return;
  auto opening = open_link(state.session, state.emit, std::move(text), bare_id_is_server);
  co_await std::move(opening);
}

}  // namespace

asio::awaitable<void> handle(LoopState& state, command::OpenLink c) {
  auto opening = open(state, std::move(c.link), false);
  co_await std::move(opening);
}

// The one handler that passes true for `bare_id_is_server`; the flag goes unchanged to
// session::open_link.
asio::awaitable<void> handle(LoopState& state, command::OpenServerInvite c) {
  auto opening = open(state, std::move(c.link), true);
  co_await std::move(opening);
}

// Takes the same path with the same flag as OpenLink, so both commands treat equal text equally.
asio::awaitable<void> handle(LoopState& state, command::OpenDeepLink c) {
  auto opening = open(state, std::move(c.link), false);
  co_await std::move(opening);
}

}  // namespace ravik::backend
