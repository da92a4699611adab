#include "gui/screens/message_list.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <functional>
#include <string_view>

#include <fmt/core.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "gui/state/chat_style.h"
#include "gui/state/fonts.h"
#include "gui/backend/bodies.h"
#include "gui/state/markup.h"
#include "gui/state/accessibility.h"
#include "gui/widgets/widgets.h"
#include "gui/screens/bubble.h"
#include "gui/screens/chat_slots.h"
#include "gui/widgets/paint.h"
#include "i18n/i18n.h"

namespace ravik::gui {

// Helpers in a namespace of this file alone: units of the library are compiled together.
namespace message_list_parts {

namespace cmd = backend::command;
namespace act = bubble_action;
using Messages = std::vector<ChatMessage>;

constexpr auto kFlashLength = std::chrono::milliseconds(1600);
constexpr std::array<Rgba, 8> kSenderColours = {Rgba{0xE5, 0x73, 0x73, 255}, Rgba{0x81, 0xC7, 0x84, 255},
                                                Rgba{0x64, 0xB5, 0xF6, 255}, Rgba{0xFF, 0xB7, 0x4D, 255},
                                                Rgba{0xBA, 0x68, 0xC8, 255}, Rgba{0x4D, 0xD0, 0xE1, 255},
                                                Rgba{0xF0, 0x62, 0x92, 255}, Rgba{0xAE, 0xD5, 0x81, 255}};

// The message lists are sorted by id.
std::optional<std::size_t> index_of(const Messages& list, std::int64_t id) {
  auto it = std::lower_bound(list.begin(), list.end(), id, [](const ChatMessage& m, std::int64_t v) { return m.id < v; });
  if (it == list.end() || it->id != id) return std::nullopt;
  return static_cast<std::size_t>(it - list.begin());
}

template <class Map>
const typename Map::mapped_type* entry(const Map& map, const Uuid& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

template <class Map, class Key>
std::optional<typename Map::mapped_type> lookup(const Map* map, const Key& key) {
  if (map == nullptr) return std::nullopt;
  auto it = map->find(key);
  if (it == map->end()) return std::nullopt;
  return it->second;
}

bool in_set(const UuidMap<std::set<std::int64_t>>& sets, const Uuid& conversation, std::int64_t id) {
  const auto* set = entry(sets, conversation);
  return set != nullptr && set->contains(id);
}

// What the list reads of one conversation, borrowed for the frame. The message list itself is a
// snapshot: actions may change the stored list while it is drawn. Nothing that an action does
// touches the times, authors, reply links or notes.
struct Borrowed {
  MessageStore::Snapshot snapshot;
  const Messages& messages;
  const std::unordered_map<std::int64_t, DateTime>* times;
  const std::unordered_map<std::int64_t, Uuid>* authors;
  const std::unordered_map<std::int64_t, std::int64_t>* replies;
  const std::vector<std::pair<std::int64_t, KeptText>>* notes;
  Uuid own_user_id;

  std::optional<Uuid> sender(std::size_t i) const {
    if (backend::is_own_text(messages[i].text)) return own_user_id;
    return lookup(authors, messages[i].id);
  }
  std::optional<DateTime> time(std::size_t i) const { return lookup(times, messages[i].id); }
  bool different_days(std::size_t a, std::size_t b) const {
    auto ta = time(a), tb = time(b);
    if (ta && tb) return local_date(*ta) != local_date(*tb);
    return ta.has_value() != tb.has_value();
  }
};

const Messages kNoMessages;

Borrowed borrow(const ChatState& s, const Uuid& conversation) {
  MessageStore::Snapshot snap;
  if (const auto* store = entry(s.chat_messages, conversation)) snap = store->snapshot();
  const Messages& list = snap ? *snap : kNoMessages;
  return {snap, list, entry(s.chat_message_times, conversation), entry(s.message_authors, conversation),
          entry(s.reply_targets, conversation), entry(s.conversation_notes, conversation), s.own_user_id};
}

std::optional<ReplyQuote> quote_for(const ChatState& s, const Borrowed& b, const MessageListInput& in, std::int64_t id) {
  auto replied = lookup(b.replies, id);
  if (!replied) return std::nullopt;
  ReplyQuote q;
  q.message_id = *replied;
  auto at = index_of(b.messages, *replied);
  if (!at) {
    q.text = tr("gui-app-render-chat-35");
    return q;
  }
  std::string_view text = b.messages[*at].text;
  if (backend::is_own_text(text)) {
    q.author = tr("gui-app-render-chat-50");
  } else if (auto author = b.sender(*at); author && s.display_names.contains(*author)) {
    q.author = s.display_names.at(*author);
  } else {
    q.author = in.fallback_author;
  }
  q.text = in_set(s.deleted_messages, in.conversation_id, *replied) ? std::string(tr("gui-app-render-chat-51"))
                                                                    : message_preview(backend::without_own_prefix(text));
  return q;
}

void space(float h) { ImGui::Dummy(ImVec2(0, h)); }

// A message that comes into the conversation on screen is told to a screen reader with who wrote
// it, which the reader would otherwise hear of only by walking the list; the own account's
// messages and those already there when the conversation opened are not.
void announce_arrival(const ChatState& s, const Borrowed& b, const MessageListInput& in) {
  static Uuid shown_conversation;
  static std::int64_t last_id = 0;
  const Messages& msgs = b.messages;
  const std::int64_t newest = msgs.empty() ? 0 : msgs.back().id;
  const bool same = shown_conversation == in.conversation_id;
  shown_conversation = in.conversation_id;
  if (same && newest != last_id && !msgs.empty() && !backend::is_own_text(msgs.back().text)) {
    auto author = b.sender(msgs.size() - 1);
    const std::string& name = author && s.display_names.contains(*author) ? s.display_names.at(*author)
                                                                          : in.fallback_author;
    announce(fmt::format("{}: {}", name, message_preview(msgs.back().text)));
  }
  last_id = newest;
}

// The height a row not yet measured stands in with: about one line of text in a bubble.
constexpr float kEstimatedRow = 44.0F;
// Rows before a message asked for that are measured with it, so that it lands in the centre of
// the view and not only near it.
constexpr std::size_t kRowsBeforeTarget = 40;

// The rows from `i` on may start elsewhere than `tops` says.
void rows_moved_from(ChatState::ListRows& rows, std::size_t i) { rows.tops_known = std::min(rows.tops_known, i); }

// Keeps the measured heights of rows whose message text is unchanged, by id, while the width holds.
// Rows the store reports unchanged since the last look are kept as they are: a message arriving
// into a long list costs its own row, not a pass over all of them.
void sync_rows(ChatState::ListRows& rows, const MessageStore* store, const Messages& msgs, float width) {
  if (std::abs(width - rows.width) > 0.5F) {
    rows.width = width;
    std::fill(rows.heights.begin(), rows.heights.end(), -1.0F);
    rows.tops_known = 0;
  }
  const std::uint64_t stamp = store != nullptr ? store->stamp() : 0;
  if (rows.stamp == stamp && rows.ids.size() == msgs.size()) return;
  std::size_t keep = store != nullptr && rows.stamp != 0 ? store->unchanged_since(rows.stamp) : 0;
  keep = std::min({keep, rows.ids.size(), msgs.size()});
  const auto from = static_cast<std::ptrdiff_t>(keep);
  const std::vector<std::int64_t> old_ids(rows.ids.begin() + from, rows.ids.end());
  const std::vector<std::size_t> old_hashes(rows.text_hashes.begin() + from, rows.text_hashes.end());
  const std::vector<float> old_heights(rows.heights.begin() + from, rows.heights.end());
  rows.ids.resize(msgs.size());
  rows.text_hashes.resize(msgs.size());
  rows.heights.resize(msgs.size());
  std::size_t j = 0;
  for (std::size_t i = keep; i < msgs.size(); ++i) {
    rows.ids[i] = msgs[i].id;
    rows.text_hashes[i] = std::hash<std::string_view>{}(msgs[i].text);
    rows.heights[i] = -1.0F;
    while (j < old_ids.size() && old_ids[j] < rows.ids[i]) ++j;
    if (j < old_ids.size() && old_ids[j] == rows.ids[i] && old_hashes[j] == rows.text_hashes[i]) {
      rows.heights[i] = old_heights[j];
    }
  }
  rows.stamp = stamp;
  rows_moved_from(rows, keep + 1);
}

// Works out where the rows start from the first one that may have moved on.
void update_tops(ChatState::ListRows& rows) {
  const std::size_t n = rows.heights.size();
  if (rows.tops.size() == n + 1 && rows.tops_known >= n + 1) return;
  rows.tops.resize(n + 1);
  std::size_t i = std::min(rows.tops_known, n + 1);
  if (i == 0) {
    rows.tops[0] = 0;
    i = 1;
  }
  double y = rows.tops[i - 1];
  for (--i; i < n; ++i) {
    rows.tops[i] = y;
    y += rows.heights[i] < 0 ? kEstimatedRow : rows.heights[i];
  }
  rows.tops[n] = y;
  rows.tops_known = n + 1;
}

// Moves the view by `dy` in the middle of a frame: what comes next is placed for the new scroll,
// and the content's extent stays as it is.
void shift_scroll(ImGuiWindow& w, float dy) {
  if (dy == 0.0F) return;
  w.Scroll.y += dy;
  w.DC.CursorPos.y -= dy;
  w.DC.CursorPosPrevLine.y -= dy;
  w.DC.CursorStartPos.y -= dy;
  w.DC.CursorMaxPos.y -= dy;
  w.DC.IdealMaxPos.y -= dy;
}

}  // namespace message_list_parts

std::uint64_t message_limit(const ChatState& s, const Uuid& conversation) {
  using namespace message_list_parts;
  auto it = s.message_limits.find(conversation);
  return it == s.message_limits.end() ? kMessagePage : it->second;
}

Rgba sender_name_colour(const Uuid& user) {
  using namespace message_list_parts;
  std::uint32_t h = 0;
  for (char unit : user.to_string()) h = h * 31U + static_cast<std::uint8_t>(unit);
  auto signed_h = static_cast<std::int32_t>(h);
  std::uint32_t index = signed_h == INT_MIN ? 0U : static_cast<std::uint32_t>(std::abs(signed_h)) & 7U;
  return kSenderColours[index];
}

Rgba mix_towards(Rgba from, Rgba to, float share) {
  using namespace message_list_parts;
  auto mix = [&](std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint8_t>(std::lround(a * (1.0F - share) + b * share));
  };
  return {mix(from.r, to.r), mix(from.g, to.g), mix(from.b, to.b), mix(from.a, to.a)};
}

// One page more of the conversation: the loaded messages hidden above the list first, then the
// next page of its stored history, asked of the backend once until it comes.
void show_earlier_page(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conversation,
                       std::size_t hidden, std::uint64_t limit) {
  if (hidden > 0) {
    s.message_limits[conversation] = limit + kMessagePage;
    return;
  }
  auto earlier = s.earlier_stored.find(conversation);
  if (earlier == s.earlier_stored.end() || s.earlier_asked.contains(conversation)) return;
  s.earlier_asked[conversation] = earlier->second;
  // The page comes in above the messages shown now, all of it in view.
  s.message_limits[conversation] = limit + kMessagePage;
  (void)commands.send(cmd::LoadEarlierMessages{conversation, earlier->second});
}

void render_chat_show_earlier(std::size_t hidden, ChatState& s, const Sender<backend::BackendCommand>& commands,
                              const Uuid& conversation, std::uint64_t limit) {
  using namespace message_list_parts;
  // Stored messages not loaded yet are counted nowhere: the button names no number then.
  std::string text = hidden > 0 ? screen_text("gui-app-render-chat-49", {{"hidden", std::to_string(hidden)}})
                                : screen_text("gui-app-render-chat-57", {});
  float w = ImGui::CalcTextSize(to_toolkit(text).c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0F, (ImGui::GetContentRegionAvail().x - w) * 0.5F));
  if (button(text)) show_earlier_page(s, commands, conversation, hidden, limit);
}

// This device's messages on their way: each with its state, and Resend and Delete once it
// could not go.
void render_outgoing(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conversation) {
  using namespace message_list_parts;
  auto found = s.outgoing.find(conversation);
  if (found == s.outgoing.end()) return;
  // Copied: a click below may change the list.
  const std::vector<ChatState::OutgoingMessage> list = found->second;
  for (const ChatState::OutgoingMessage& m : list) {
    label(backend::without_own_prefix(m.text));
    const std::string id = std::to_string(m.queued_id);
    if (!m.not_sent) {
      weak_label(tr("gui-outgoing-sending"));
      continue;
    }
    weak_label(tr("gui-outgoing-not-sent"));
    ImGui::SameLine();
    if (button(std::string(tr("gui-outgoing-resend")) + "##resend" + id)) {
      (void)commands.send(backend::command::ResendMessage{conversation, m.queued_id});
    }
    ImGui::SameLine();
    if (button(std::string(tr("gui-outgoing-delete")) + "##drop" + id)) {
      (void)commands.send(backend::command::DropQueuedMessage{conversation, m.queued_id});
    }
  }
}

void render_chat_note_line(std::string_view text) {
  using namespace message_list_parts;
  ImFont* small = fonts().small != nullptr ? fonts().small : ImGui::GetFont();
  ImGui::PushFont(small);
  float w = label_width(text);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0F, (ImGui::GetContentRegionAvail().x - w) * 0.5F));
  weak_label(text);
  ImGui::PopFont();
}

void apply_bubble_action(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conversation,
                         std::int64_t message_id, std::string_view text, BubbleAction action) {
  using namespace message_list_parts;
  auto here = std::pair{conversation, message_id};
  std::visit(
      [&](auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, act::OpenForward>) {
          s.forward_dialog.message = here;
          s.forward_dialog.chosen.clear();
        } else if constexpr (std::is_same_v<A, act::SendCommand>) {
          (void)commands.send(std::move(a.download));
        } else if constexpr (std::is_same_v<A, act::TogglePin>) {
          auto pinned = s.pinned_messages.find(conversation);
          if (pinned != s.pinned_messages.end() && pinned->second == message_id) {
            (void)commands.send(cmd::UnpinMessage{conversation});
          } else {
            (void)commands.send(cmd::PinMessage{conversation, message_id});
          }
        } else if constexpr (std::is_same_v<A, act::ToggleReaction>) {
          // The chip changes at once, so a second click asks for the opposite change.
          auto& users = s.reactions[conversation][message_id][a.emoji];
          bool add = !users.contains(s.own_user_id);
          if (add) {
            users.insert(s.own_user_id);
          } else {
            users.erase(s.own_user_id);
          }
          (void)commands.send(cmd::React{a.emoji, conversation, message_id, add});
        } else if constexpr (std::is_same_v<A, act::StartEdit>) {
          s.edit_target = here;
          s.edit_text = std::string(text);
        } else if constexpr (std::is_same_v<A, act::SaveEdit>) {
          auto& list = s.chat_messages[conversation];
          if (auto at = index_of(*list.snapshot(), message_id)) {
            list.edit_from(*at)[*at].text = std::string(backend::kOwnMessagePrefix) + a.text;
          }
          s.edited_messages[conversation].insert(message_id);
          s.edit_target.reset();
          (void)commands.send(cmd::EditMessage{std::move(a.text), conversation, message_id});
        } else if constexpr (std::is_same_v<A, act::CancelEdit>) {
          s.edit_target.reset();
        } else if constexpr (std::is_same_v<A, act::DeleteOwn>) {
          s.deleted_messages[conversation].insert(message_id);
          (void)commands.send(cmd::DeleteMessage{conversation, message_id});
        } else if constexpr (std::is_same_v<A, act::DeleteAsModerator>) {
          if (auto server = s.channel_server.find(conversation); server != s.channel_server.end()) {
            (void)commands.send(cmd::ModeratorDelete{server->second, conversation, message_id});
          }
        } else if constexpr (std::is_same_v<A, act::OpenReport>) {
          s.report_dialog = here;
        } else if constexpr (std::is_same_v<A, act::StartReply>) {
          s.reply_target = here;
          s.focus_composer = true;  // the answer is typed at once
        } else if constexpr (std::is_same_v<A, act::JumpToMessage>) {
          s.scroll_request = std::pair{conversation, a.message_id};
        } else if constexpr (std::is_same_v<A, act::ToggleVoicePlayback>) {
          bubble_voice_toggle(s, commands, conversation, message_id);
        } else if constexpr (std::is_same_v<A, act::OpenImage>) {
          s.image_viewer = here;
        }
      },
      action);
}

float render_chat_messages(ChatState& s, const Sender<backend::BackendCommand>& commands, const MessageListInput& in) {
  using namespace message_list_parts;
  const Uuid& conv = in.conversation_id;
  const float top = ImGui::GetCursorPosY();
  Borrowed b = borrow(s, conv);
  const Messages& msgs = b.messages;
  const std::size_t n = msgs.size();
  const auto now = s.clock();

  // A message asked for widens the window so that it and the 20 before it are inside.
  std::optional<std::size_t> target;
  if (s.scroll_request && s.scroll_request->first == conv) {
    target = index_of(msgs, s.scroll_request->second);
    if (target) s.message_limits[conv] = std::max<std::uint64_t>(message_limit(s, conv), n - *target + 20);
  }
  std::optional<std::int64_t> flashed;
  if (s.flash && s.flash->conversation_id == conv && now - s.flash->at < kFlashLength) {
    flashed = s.flash->message_id;
    s.repaint_soon = true;
  }

  announce_arrival(s, b, in);
  const std::uint64_t limit = message_limit(s, conv);
  const std::size_t first = n > limit ? static_cast<std::size_t>(n - limit) : 0;
  const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0F;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  space(to_32nds(s.list_top_space + 6.0F));
  const bool earlier_stored = s.earlier_stored.contains(conv);
  if (first > 0 || earlier_stored) {
    render_chat_show_earlier(first, s, commands, conv, limit);
    // Scrolled up to the top of a list taller than its view: the page before comes by itself,
    // and the row in view keeps its place as it comes in above.
    const bool at_top = ImGui::GetScrollMaxY() > 0.0F && ImGui::GetScrollY() <= 0.5F;
    if (at_top && !target) show_earlier_page(s, commands, conv, first, limit);
  }

  const float available = ImGui::GetContentRegionAvail().x;
  const float max_width = max_bubble_width(available);
  const ThemePalette& palette = s.palette;
  const Rgba text_colour = style_rgba(ImGuiCol_Text);
  const auto today = local_date(local_now());
  const std::optional<bool> may_moderate = [&]() -> std::optional<bool> {
    auto server = s.channel_server.find(conv);
    if (server == s.channel_server.end()) return std::nullopt;
    return lookup(&s.may_moderate_messages, server->second);
  }();
  const std::optional<std::int64_t> pinned = lookup(&s.pinned_messages, conv).value_or(std::nullopt);
  BubbleContext ctx{s, commands, in.custom_emoji};

  const auto* notes = b.notes;
  // Notes at positions [from, to) in their list's order; no bound is open on that side.
  auto draw_notes = [&](std::optional<std::int64_t> from, std::optional<std::int64_t> to) {
    if (notes == nullptr) return;
    auto by_position = [](const std::pair<std::int64_t, KeptText>& note, std::int64_t v) { return note.first < v; };
    auto it = from ? std::lower_bound(notes->begin(), notes->end(), *from, by_position) : notes->begin();
    auto stop = to ? std::lower_bound(notes->begin(), notes->end(), *to, by_position) : notes->end();
    for (; it < stop; ++it) render_chat_note_line(it->second.shown());
  };

  ChatState::ListRows& rows = s.list_rows[conv];
  const auto* store = entry(s.chat_messages, conv);
  sync_rows(rows, store, msgs, available);
  auto height_of = [&](std::size_t i) { return rows.heights[i] < 0 ? kEstimatedRow : rows.heights[i]; };

  // One message's row: the notes before it, its day chip, its bubble and the space around.
  using Day = std::optional<std::chrono::year_month_day>;
  auto draw_row = [&](std::size_t i, Day& last_day) {
    const ChatMessage& m = msgs[i];
    if (i > first) {
      draw_notes(msgs[i - 1].id, m.id);
    } else if (first == 0) {
      draw_notes(std::nullopt, m.id);
    }
    bool chip = false;
    auto time = b.time(i);
    if (time) {
      auto day = local_date(*time);
      if (!last_day || day != *last_day) {
        space(6);
        render_day_chip(date_chip(day, today), palette.color(7), palette.color(8), available);
        space(4);
        chip = true;
        last_day = day;
      }
    }
    auto sender = b.sender(i);
    bool starts = chip || i == 0 || b.sender(i - 1) != sender;
    bool ends = i + 1 == n || b.sender(i + 1) != sender || b.different_days(i, i + 1);

    BubbleRow row;
    row.conversation_id = conv;
    row.message_id = m.id;
    row.own = backend::is_own_text(m.text);
    row.text = backend::without_own_prefix(m.text);
    row.deleted = in_set(s.deleted_messages, conv, m.id);
    row.edited = in_set(s.edited_messages, conv, m.id);
    row.pinned = pinned == m.id;
    row.may_moderate = may_moderate.value_or(false);
    if (starts && in.show_sender_names && !row.own && sender) {
      if (auto name = s.display_names.find(*sender); name != s.display_names.end()) {
        row.sender = SenderLine{name->second, sender_name_colour(*sender)};
      }
    }
    row.quote = quote_for(s, b, in, m.id);
    if (time) row.time = format_time_hm(*time);
    if (const auto* r = entry(s.reactions, conv)) {
      if (auto it = r->find(m.id); it != r->end()) row.reactions = &it->second;
    }
    if (const auto* p = entry(s.link_previews, conv)) {
      if (auto it = p->find(m.id); it != p->end()) row.link_preview = &it->second;
    }
    row.own_user_id = s.own_user_id;
    row.fill = palette.color(row.own ? 3 : 2);
    row.text_colour = row.own ? palette.color(4) : text_colour;
    row.details_colour = palette.color(row.own ? 6 : 5);
    if (flashed == m.id) row.fill = mix_towards(row.fill, palette.color(12), 0.35F);
    float top_corner = starts ? 14.0F : 5.0F, bottom_corner = ends ? 3.0F : 5.0F;
    row.radii = row.own ? std::array{14.0F, top_corner, 14.0F, bottom_corner}
                        : std::array{top_corner, 14.0F, bottom_corner, 14.0F};
    row.palette = &palette;
    row.available = available;
    row.max_width = max_width;
    if (s.edit_target == std::pair{conv, m.id}) row.edit_buffer = &s.edit_text;

    if (starts) space(4);
    ActionSlot slot;
    ScreenRect rect;
    render_message_row(row, ctx, slot, rect);
    if (s.scroll_request == std::pair{conv, m.id}) {
      ImGui::SetScrollFromPosY((rect.min_y + rect.max_y) * 0.5F - ImGui::GetWindowPos().y, 0.5F);
      s.scroll_request.reset();
      s.flash = ChatState::FlashMark{conv, m.id, now};
      s.repaint_soon = true;
    }
    if (slot) apply_bubble_action(s, commands, conv, m.id, row.text, std::move(*slot));
    space(ends ? 4 : 1);
  };
  // The day of the nearest shown message before `i` that has a time.
  auto day_before = [&](std::size_t i) -> Day {
    for (std::size_t j = i; j > first; --j) {
      if (auto t = b.time(j - 1)) return local_date(*t);
    }
    return std::nullopt;
  };

  // Only rows in view are laid out, drawn and described to a screen reader; the others stand in
  // at their measured height (an estimate until they were once in view). While the user is away
  // from the end, the row first in view keeps its place when rows above it change: a page more,
  // a new width, a row measured for the first time.
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const bool hold = !at_end && !target;
  const float rows_top = ImGui::GetCursorPosY();
  std::optional<std::size_t> anchor_at;
  if (rows.anchor) {
    if (auto a = index_of(msgs, *rows.anchor); a && *a >= first) anchor_at = a;
  }
  update_tops(rows);
  // Where row i starts as the rows stand at the frame's start.
  auto top_of = [&](std::size_t i) { return rows_top + static_cast<float>(rows.tops[i] - rows.tops[first]); };
  if (hold && anchor_at) shift_scroll(*window, top_of(*anchor_at) - rows.anchor_y);
  std::optional<std::int64_t> next_anchor;
  float next_anchor_y = 0.0F;
  float moved = 0.0F;  // by rows measured anew in this frame, for what comes after them
  // Draws rows from `i` on while they are in view (and up to `through` in any case); returns
  // where it stopped.
  auto draw_run = [&](std::size_t i, std::optional<std::size_t> through) {
    float y = top_of(i) + moved;
    Day last_day = day_before(i);
    for (; i < n; ++i) {
      const float h = height_of(i);
      const float view_top = ImGui::GetScrollY();
      if ((!through || i > *through) && (y >= view_top + ImGui::GetWindowHeight() || y + h <= view_top)) break;
      ImGui::SetCursorPosY(y);
      draw_row(i, last_day);
      const float measured = ImGui::GetCursorPosY() - y;
      if (std::abs(measured - h) > 0.01F) {
        if (hold && anchor_at && i < *anchor_at) shift_scroll(*window, measured - h);
        moved += measured - h;
        rows.heights[i] = measured;
        rows_moved_from(rows, i + 1);
      } else if (rows.heights[i] < 0) {
        rows.heights[i] = measured;
      }
      if (!next_anchor && y >= ImGui::GetScrollY()) {
        next_anchor = msgs[i].id;
        next_anchor_y = y;
      }
      y += measured;
    }
    return i;
  };
  // The first row in view: the first whose end lies below the view's top.
  auto first_in_view = [&]() -> std::size_t {
    const double view_top = ImGui::GetScrollY() - rows_top + rows.tops[first] - moved;
    auto it = std::upper_bound(rows.tops.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                               rows.tops.begin() + static_cast<std::ptrdiff_t>(n) + 1, view_top);
    return static_cast<std::size_t>(it - rows.tops.begin()) - 1;
  };
  std::size_t next = first;
  if (target) {
    const std::size_t from = *target > first + kRowsBeforeTarget ? *target - kRowsBeforeTarget : first;
    next = draw_run(from, *target);
  }
  if (n > first) {
    const std::size_t in_view = std::max(next, first_in_view());
    if (in_view < n) draw_run(in_view, std::nullopt);
  }
  update_tops(rows);
  const float y = top_of(n);
  rows.anchor = next_anchor;
  rows.anchor_y = next_anchor_y;
  ImGui::SetCursorPosY(y);
  if (n == 0) {
    draw_notes(std::nullopt, std::nullopt);
  } else {
    draw_notes(msgs[n - 1].id, std::nullopt);
  }
  render_outgoing(s, commands, in.conversation_id);
  space(6);
  ImGui::PopStyleVar();
  return ImGui::GetCursorPosY() - top;
}

void message_list_scroll(ChatState& s, const Sender<backend::BackendCommand>& commands, const MessageListInput& in) {
  using namespace message_list_parts;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImVec2 size = ImGui::GetContentRegionAvail();
  ImGui::BeginChild("messages", ImVec2(std::max(size.x, 64.0F), std::max(size.y, 64.0F)), false,
                    ImGuiWindowFlags_AlwaysVerticalScrollbar);
  bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0F;
  bool jumping = s.scroll_request && s.scroll_request->first == in.conversation_id;
  float used = render_chat_messages(s, commands, in);
  bool jumped = jumping && !s.scroll_request;
  if (at_end && !jumped) ImGui::SetScrollHereY(1.0F);
  float inner = ImGui::GetWindowHeight();
  ImGui::EndChild();
  ImGui::PopStyleVar();
  float settled = std::max(0.0F, inner - used + s.list_top_space);
  if (std::abs(settled - s.list_top_space) > 0.5F) {
    s.list_top_space = settled;
    s.repaint_soon = true;
  }
}

}  // namespace ravik::gui
