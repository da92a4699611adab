#pragma once
// Search within the open conversation, over the messages already in memory: the search row
// under the header and the hits under it; a click on a hit asks the message list to show it.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/state/chat_state.h"

namespace ravik::gui {

inline constexpr std::size_t kShownSearchHits = 20;
inline constexpr std::size_t kSearchSnippetChars = 120;

struct SearchHit {
  std::int64_t message_id = 0;
  bool own = false;
  std::string snippet;  // the searched text's start, case kept
};
struct SearchResult {
  std::vector<SearchHit> shown;  // the first hits, in list order
  std::size_t total = 0;
};

// The hits of `query` (trimmed, case folded) among the messages; nothing for a blank query.
SearchResult search_messages(const std::vector<ChatMessage>& messages, const std::set<std::int64_t>* deleted,
                             std::string_view query);

// The row: "Search:", the query field and the button that closes search.
void render_chat_search_field(bool& search_open, std::string& search_query);

// The row and, under it, the hits in the open conversation.
void render_chat_search_results(const UuidMap<MessageStore>& messages,
                                std::optional<std::pair<Uuid, std::int64_t>>& scroll_request,
                                const UuidMap<std::set<std::int64_t>>& deleted, bool& search_open,
                                std::string& search_query, const Uuid& conversation, std::string_view title);

// The same, with everything taken from the state.
void render_chat_search(ChatState& state, const Uuid& conversation, std::string_view title);

}  // namespace ravik::gui
