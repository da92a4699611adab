#pragma once
// The server sidebar's block for creating a channel (its name and two options), and the body of a
// channel's menu, which sets the channel's slow mode.
#include <cstdint>

#include "base/channel.h"
#include "core/wire/server_records.h"
#include "gui/state/chat_state.h"
#include "gui/backend/commands.h"

namespace ravik::gui {

// The name field and "Create"; after a send the options are back at their defaults (not private;
// calls as the server's default).
void render_server_sidebar_create_channel(float width, std::string& name, bool& is_private, bool& unencrypted,
                                          const wire::ServerSummary& server,
                                          const Sender<backend::BackendCommand>& commands);
void render_server_sidebar_channel_options(bool& is_private, bool& unencrypted);
// One choice per slow-mode step, the channel's own marked; any click sends it and closes the menu.
void render_server_sidebar_slow_mode_menu(std::int32_t slow_mode_secs, const Sender<backend::BackendCommand>& commands,
                                          const Uuid& server_id, const Uuid& channel_id);

}  // namespace ravik::gui
