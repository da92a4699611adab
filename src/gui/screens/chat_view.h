#pragma once
// The central panel of the signed-in window: the hint while no conversation is open, else the
// open conversation with its header, bars, message list and composer.
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "gui/state/chat_state.h"
#include "gui/backend/commands.h"

namespace ravik::gui {

// `window` makes and releases the call video pictures.
void render_chat_view(ChatState& s, const Sender<backend::BackendCommand>& commands, WindowShell& window);
// Asks for the conversation's typing and presence, every 2 s at most.
void typing_poll(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conversation);

// What the header shows for the open conversation, worked out afresh every frame.
struct ChatHeaderData {
  std::string title;
  std::optional<std::string> channel_label, channel_name, server_name;
  std::string subtitle;
  Rgba subtitle_colour;
  std::vector<std::string> typing_names;
  TextureId peer_avatar = 0;
  bool calls_unencrypted = false;
  bool server_channel = false;
  bool group = false;
};
ChatHeaderData chat_header_data(const ChatState& s, const Uuid& conversation);

// One of the three typing dots at input time `t` (seconds): how far it is lifted and the factor
// of its colour.
struct TypingDot {
  float lift;
  float shade;
};
TypingDot typing_dot(int i, double t, bool animate);

// The pieces around the messages.
// True when "×" was clicked.
bool render_chat_pinned_frame(Rgba accent, std::string_view pinned_text);
void render_chat_empty_hint(float width);

}  // namespace ravik::gui
