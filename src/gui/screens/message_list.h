#pragma once
// The scrolling middle of the chat view: the newest messages of the open conversation (200, and
// 200 more per "Show earlier"), notes between them, day chips, and one bubble per message,
// grouped by sender. What a bubble asks for is carried out here, in the same frame.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "gui/state/chat_state.h"
#include "gui/backend/commands.h"
#include "gui/screens/bubble_action.h"

namespace ravik::gui {

inline constexpr std::uint64_t kMessagePage = 200;

// What the chat view hands the list besides the state.
struct MessageListInput {
  Uuid conversation_id;
  std::string fallback_author;  // the peer's name in a one-to-one conversation
  bool show_sender_names = false;
  std::span<const backend::NamedId> custom_emoji;
};

// The scroll area that holds the list and keeps to its end.
void message_list_scroll(ChatState& s, const Sender<backend::BackendCommand>& commands, const MessageListInput& in);
// Draws the list; the height it used.
float render_chat_messages(ChatState& s, const Sender<backend::BackendCommand>& commands, const MessageListInput& in);

// The number of newest messages the list shows for the conversation.
std::uint64_t message_limit(const ChatState& s, const Uuid& conversation);
// "Show earlier" with the number of hidden messages; a click shows a page more. With none hidden
// but earlier ones stored, a click asks the backend for the stored page before those loaded.
void render_chat_show_earlier(std::size_t hidden, ChatState& s, const Sender<backend::BackendCommand>& commands,
                              const Uuid& conversation, std::uint64_t limit);
void render_chat_note_line(std::string_view text);
// The colour of a sender's name, the same for a user everywhere.
Rgba sender_name_colour(const Uuid& user);
// Each channel moved `share` of the way towards `to`, rounded.
Rgba mix_towards(Rgba from, Rgba to, float share);

// Carries out what the bubble of the message asked for.
void apply_bubble_action(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conversation,
                         std::int64_t message_id, std::string_view text, BubbleAction action);

}  // namespace ravik::gui
