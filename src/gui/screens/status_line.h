#pragma once
#include <chrono>
#include <string_view>
// The thin strips of the signed-in window: the status line with the update offer, and the banners
// of a new own device, the history offer and other devices' history requests.
#include "base/channel.h"
#include "gui/state/chat_state.h"
#include "gui/backend/commands.h"

namespace ravik::gui {

inline constexpr Rgba kErrorText{255, 120, 120, 255};
inline constexpr Rgba kWarningText{230, 170, 60, 255};

// The update offer's address comes from the node: only a web address is handed to the desktop,
// never a local file or another program's scheme.
bool is_web_link(std::string_view link);

// How long a status notice (not an error) stands before the status line lets it go.
inline constexpr std::chrono::seconds kStatusNoticeLifetime{10};

// Clears a notice that has stood for kStatusNoticeLifetime by the state's clock; a new text
// starts its time afresh, and an error stays until another text replaces it.
void expire_status_notice(ChatState& state);
// The status text, and the update offer at the line's end. True while the offer animates (an
// update runs): the caller asks for the next frame within 300 ms.
bool render_status_line(ChatState& state);
// The update offer alone: the link to the download while no update runs, a spinner and
// "Updating…" while one runs, and after a failed one its reason in the error colour.
bool render_update_offer(ChatState& state);
void render_chat_new_device_banner(ChatState& state, const Sender<backend::BackendCommand>& commands);
void render_history_banners_offer(ChatState& state, const Sender<backend::BackendCommand>& commands);
void render_history_banners_request(ChatState& state, const Sender<backend::BackendCommand>& commands);

}  // namespace ravik::gui
