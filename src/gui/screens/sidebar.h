#pragma once
// The left sidebar: the user's own conversations with their search (home mode), or one server
// with its channels grouped by category (server mode). The rows' contents are worked out by the
// functions below, apart from drawing, so that what a row says can be checked without pixels.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "gui/state/chat_state.h"
#include "gui/backend/commands.h"

namespace ravik::gui {

// One conversation of the home list.
struct HomeEntry {
  Uuid conversation_id;
  std::string label;        // display name of the stored name, else the stored name
  std::string stored_name;
};

// The search text as the list compares it: trimmed and lower-cased.
std::string normalised_query(std::string_view search);
// The conversations that are no server channels and match the query, newest last message first.
std::vector<HomeEntry> home_entries(const ChatState& state, std::string_view query);

// What one row of the home list shows.
struct ConversationRow {
  std::string preview;
  std::optional<std::string> time_label;
  std::uint64_t unread = 0;
  bool muted = false, room = false, selected = false, calls_unencrypted = false;
  std::optional<Uuid> peer;  // the other member of a direct conversation, when known
};
// Asks once per conversation for its peer and once per peer for its picture while working it out.
ConversationRow conversation_row(ChatState& state, const Sender<backend::BackendCommand>& commands,
                                 const HomeEntry& entry, const DateTime& now);
// The badge text of an unread count: the number below 100, else "99+".
std::string unread_badge_text(std::uint64_t unread);

// Channels of a server under their category headers: first those without a (known) category.
struct ChannelGroup {
  std::optional<std::string> header;  // upper-cased category name
  std::vector<backend::ChannelEntry> channels;
};
std::vector<ChannelGroup> channel_groups(const ChatState& state, const Uuid& server_id);
struct ChannelRowText {
  std::string text;
  bool strong = false;
};
ChannelRowText channel_row_text(const ChatState& state, const backend::ChannelEntry& channel);

void render_home_sidebar_list(std::vector<HomeEntry> entries, std::string_view query, ChatState& state,
                              const Sender<backend::BackendCommand>& commands);
void render_server_sidebar_channels(ChatState& state, const Uuid& server_id, float width,
                                    const Sender<backend::BackendCommand>& commands);
void render_left_sidebar(ChatState& state, const Sender<backend::BackendCommand>& commands);

}  // namespace ravik::gui
