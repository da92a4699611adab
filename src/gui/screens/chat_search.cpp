/*
 * Searches the messages held in memory for a piece of text and draws the search row with its hits.
 * The search is run again in every frame from the current query, so no result is stored that could
 * go stale. Drawing the row comes first, because typing or closing there changes the query that
 * the same frame then searches for. A clicked hit leaves as a scroll request in the caller's
 * state.
 */
#include "gui/screens/chat_search.h"

#include <algorithm>

#include <imgui.h>

#include "common/text.h"
#include "core/wire/file_ref.h"
#include "gui/widgets/widgets.h"
#include "gui/widgets/paint.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace {

// The first `n` characters of UTF-8 text (continuation bytes travel with their lead byte).
std::string_view first_chars(std::string_view text, std::size_t n) {
  // Bytes of the form 10xxxxxx continue a character and are not counted. For "éa" and n = 1 the
  // bytes are C3 A9 61: C3 counts, A9 is passed over, and 61 finds the count full, so the cut
  // falls after two bytes, never inside a character.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0U) == 0x80U) continue;
    if (count == n) return text.substr(0, i);
    ++count;
  }
  return text;
}

}  // namespace

SearchResult search_messages(const std::vector<ChatMessage>& messages, const std::set<std::int64_t>* deleted,
                             std::string_view query) {
  SearchResult out;
  std::string q = common::unicode_lower(common::trim_unicode_space(query));
  // An empty needle is found in every string, so a blank query has to stop here.
  if (q.empty()) return out;
  for (const auto& m : messages) {
    if (deleted != nullptr && deleted->contains(m.id)) continue;
    std::string_view text = m.text;
    bool own = text.starts_with(backend::kOwnMessagePrefix);
    if (own) text.remove_prefix(backend::kOwnMessagePrefix.size());
    std::string file_name;
    if (auto file = wire::parse_file_ref(text)) {
      // Images give no hits; other files are searched by name. `text` then views `file_name`,
      // which is declared outside this block so that it lives as long as the view is used.
      if (wire::is_image(*file)) continue;
      file_name = file->name;
      text = file_name;
    }
    if (common::unicode_lower(text).find(q) == std::string::npos) continue;
    // Counted past the display limit too, so the caller can tell how many hits are not listed.
    ++out.total;
    if (out.shown.size() < kShownSearchHits) {
      out.shown.push_back({m.id, own, std::string(first_chars(text, kSearchSnippetChars))});
    }
  }
  return out;
}

void render_chat_search_field(bool& search_open, std::string& search_query) {
  ImGui::AlignTextToFramePadding();
  label(tr("gui-app-render-chat-26"));
  ImGui::SameLine();
  ImGui::SetNextItemWidth(std::max(120.0F, ImGui::GetContentRegionAvail().x - 40.0F));
  text_field("##chat_search", search_query);
  ImGui::SameLine();
  if (small_button("×##close_search")) {
    search_open = false;
    // With the query emptied, the results function also stops right after the row in this frame,
    // and the next opening starts blank.
    search_query.clear();
  }
  describe_last_item(WidgetRole::Button, "×");
}

void render_chat_search_results(const UuidMap<MessageStore>& messages,
                                std::optional<std::pair<Uuid, std::int64_t>>& scroll_request,
                                const UuidMap<std::set<std::int64_t>>& deleted, bool& search_open,
                                std::string& search_query, const Uuid& conversation, std::string_view title) {
  render_chat_search_field(search_open, search_query);
  if (common::trim_unicode_space(search_query).empty()) return;
  static const std::vector<ChatMessage> kNone;
  auto list = messages.find(conversation);
  auto gone = deleted.find(conversation);
  // The snapshot keeps the list alive while it is searched; a conversation without a store is
  // searched as an empty list.
  MessageStore::Snapshot held = list != messages.end() ? list->second.snapshot() : nullptr;
  SearchResult found = search_messages(held ? *held : kNone,
                                       gone != deleted.end() ? &gone->second : nullptr, search_query);
  for (const auto& hit : found.shown) {
    std::string who = hit.own ? std::string(tr("gui-app-render-chat-27")) : std::string(title);
    std::string text = who + ": " + hit.snippet;
    // Hits can read exactly alike, so the message id keeps their widget ids apart.
    ImGui::PushID(static_cast<int>(hit.message_id));
    if (selectable(text, "hit", false)) scroll_request = std::pair{conversation, hit.message_id};
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::PopID();
  }
  if (found.total > kShownSearchHits) {
    // The argument named "shown" carries the number of hits left out: 27 found with a limit of 20
    // gives 7.
    weak_label(screen_text("gui-app-render-chat-29", {{"shown", std::to_string(found.total - kShownSearchHits)}}));
  } else if (found.total == 0) {
    weak_label(tr("gui-app-render-chat-28"));
  }
}

void render_chat_search(ChatState& s, const Uuid& conversation, std::string_view title) {
  render_chat_search_results(s.chat_messages, s.scroll_request, s.deleted_messages, s.search_open, s.search_query,
                             conversation, title);
}

}  // namespace ravik::gui
