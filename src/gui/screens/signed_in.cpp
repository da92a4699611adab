/*
 * Builds one frame of the signed-in window and does the bookkeeping that goes with it.
 * render_signed_in first brings the state up to date (palette, unread counts, unsent texts,
 * dropped and pasted files), then submits the panels, then dialogs and floating windows.
 * Everything shares ChatState, and work for the backend leaves as commands through the sender.
 * previous_conversation tells a change of conversation: it lags behind selected_conversation until
 * swap_unsent_texts makes them equal, so steps that depend on the change must run before that.
 * Parts that need another frame soon set a repaint wish in the state, which is passed to the
 * window at the end.
 */
#include "gui/screens/signed_in.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <utility>

#include <fmt/core.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "common/text.h"
#include "core/voice/audio_stream.h"
#include "gui/state/markup.h"
#include "gui/state/profiles.h"
#include "gui/state/settings_files.h"
#include "gui/backend/bodies.h"
#include "gui/screens/message_dialogs.h"
#include "gui/widgets/palette_style.h"
#include "gui/widgets/modal.h"
#include "gui/widgets/widgets.h"
#include "gui/screens/bubble_attachment.h"
#include "gui/screens/bubble_parts.h"
#include "gui/screens/call_video.h"
#include "gui/screens/chat_search.h"
#include "gui/screens/chat_view.h"
#include "gui/screens/composer.h"
#include "gui/screens/confirmations.h"
#include "gui/screens/home_menu.h"
#include "gui/widgets/paint.h"
#include "gui/screens/recording.h"
#include "gui/screens/rail.h"
#include "gui/screens/room_controls.h"
#include "gui/screens/server_add_window.h"
#include "gui/screens/server_settings.h"
#include "gui/screens/settings_window.h"
#include "gui/screens/sidebar.h"
#include "gui/screens/status_line.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace {

namespace cmd = backend::command;

constexpr std::size_t kRecentErrorLimit = 20;
constexpr float kRailWidth = 72.0F;
constexpr float kSidebarDefault = 280.0F, kSidebarMin = 220.0F, kSidebarMax = 460.0F;
// A narrow window narrows the sidebar (down to its least width) before the chat room loses this.
constexpr float kChatRoomWanted = 300.0F;

// Colours are compared as well as the name, so editing a palette in place also counts as a change.
bool same_palette(const ThemePalette& a, const ThemePalette& b) { return a.name == b.name && a.colors == b.colors; }

// --- per-frame bookkeeping --------------------------------------------------------------

void apply_chosen_palette(ChatState& s) {
  // The style is rebuilt only when the palette differs from the copy kept at the last application;
  // without that copy, as on the first frame, it is always applied.
  if (s.applied_palette && same_palette(*s.applied_palette, s.palette)) return;
  apply_theme_palette(ImGui::GetStyle(), s.palette.name, true);
  s.applied_palette = s.palette;
}

void clear_open_unread(ChatState& s, WindowShell& window) {
  // Runs each frame, so a count that rises while the conversation is open and the window focused
  // goes away again. A shell that can't tell its focus counts as focused.
  if (s.selected_conversation && window.focused().value_or(true)) s.unread_counts.erase(*s.selected_conversation);
}

void paint_drop_overlay(const ChatState& s) {
  ImGuiIO& io = ImGui::GetIO();
  // The foreground list is drawn above all windows, which is why the overlay can be painted before
  // the panels are submitted.
  ImDrawList* painter = ImGui::GetForegroundDrawList();
  painter->AddRectFilled(ImVec2(0, 0), io.DisplaySize, IM_COL32(0, 0, 0, 170));
  std::string_view text =
      s.selected_conversation ? tr("gui-app-handle-dropped-files-1") : tr("gui-app-handle-dropped-files-2");
  paint_text_centred(painter, ImVec2(io.DisplaySize.x * 0.5F, io.DisplaySize.y * 0.5F), 22.0F, IM_COL32_WHITE, text);
  // The overlay is painted, not laid out: the text is described for the tests by hand.
  if (auto* rec = widget_recorder()) {
    RecordedItem item;
    item.window = "drop_overlay";
    item.label = std::string(text);
    item.max_x = io.DisplaySize.x;
    item.max_y = io.DisplaySize.y;
    rec->add(std::move(item));
  }
}

void paste_shortcut(ChatState& s) {
  // Without a conversation there is nowhere to send a picture, and an open confirmation must not
  // have its picture replaced.
  if (!s.selected_conversation || s.paste_confirm.stage != PasteConfirmState::Stage::None) return;
  ImGuiIO& io = ImGui::GetIO();
  // The window shell reports only the release of Ctrl+V when the clipboard holds no text.
  if (!io.KeyCtrl || !ImGui::IsKeyReleased(ImGui::GetKeyIndex(ImGuiKey_V))) return;
  // One read at a time: assigning over a future from std::async would wait for the running read to
  // end and so block the UI thread.
  if (!s.clipboard_image || s.clipboard_read.valid()) return;
  // When the clipboard holds text, the paste belongs to the text field and no picture is offered
  // beside it.
  if (s.clipboard_holds_text && s.clipboard_holds_text()) return;
  // Waiting for the selection's owner and decoding happen off the UI thread.
  s.clipboard_read = std::async(std::launch::async, s.clipboard_image);
}

// Offers the clipboard's picture once its read has ended.
void take_clipboard_picture(ChatState& s) {
  if (!s.clipboard_read.valid()) return;
  // A wait of zero only asks whether the read has ended, so the frame never stalls on it.
  if (s.clipboard_read.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
  // Taking the result leaves the future invalid, which is what allows paste_shortcut to start the
  // next read. This happens even if the picture is then dropped by the checks below.
  auto image = s.clipboard_read.get();
  if (!image || !s.selected_conversation || s.paste_confirm.stage != PasteConfirmState::Stage::None) return;
  s.paste_confirm.stage = PasteConfirmState::Stage::Pending;
  s.paste_confirm.rgba = std::move(image->pixels);
  s.paste_confirm.width = image->width;
  s.paste_confirm.height = image->height;
  // The target is fixed here, so the confirmation keeps its conversation even if another is
  // selected while it is open.
  s.paste_confirm.conversation_id = *s.selected_conversation;
}

// --- dialogs and windows ----------------------------------------------------------------

void paste_confirmation(ChatState& s, WindowShell& window, const Sender<backend::BackendCommand>& commands,
                        ModalLayer& layer) {
  paste_confirm_dialog(s, window, commands, layer);
}

void voice_confirm_off(ChatState& s, const Sender<backend::BackendCommand>& commands, ModalLayer& layer) {
  voice_confirm_off_dialog(s, commands, layer);
}

void help_window(ChatState& s) { render_help_window(s); }

void settings_window(ChatState& s, const Sender<backend::BackendCommand>& commands) {
  render_settings_window(s, commands);
}

void server_add_window(ChatState& s, const Sender<backend::BackendCommand>& commands) {
  render_server_add_window(s, commands);
}

// --- panels -----------------------------------------------------------------------------

// A panel's height as its content needed it in the last frame.
float remembered_height(const char* id, float fallback) {
  return ImGui::GetStateStorage()->GetFloat(ImGui::GetID(id), fallback);
}
void remember_height(const char* id, float h) { ImGui::GetStateStorage()->SetFloat(ImGui::GetID(id), h); }

// Lays one banner across the top of the free area and takes its height, plus one point for the
// separator, off that area. pos and size are changed in place: a strip 40 high moves pos.y down by
// 41 and shrinks size.y by 41, so strips called one after another stack and the chat gets what
// remains.
template <class Body>
void top_strip(const char* id, ImVec2& pos, ImVec2& size, Body&& body) {
  float h = remembered_height(id, ImGui::GetFrameHeightWithSpacing() * 2);
  ImGui::SetCursorScreenPos(pos);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 6));
  // ImGui ignores the window padding of a child without a border unless AlwaysUseWindowPadding is
  // given; the other padded children in panels need it for the same reason.
  ImGui::BeginChild(id, ImVec2(size.x, h), false, ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar);
  body();
  remember_height(id, ImGui::GetCursorPosY() + 6.0F - ImGui::GetStyle().ItemSpacing.y);
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::GetWindowDrawList()->AddLine(ImVec2(pos.x, pos.y + h), ImVec2(pos.x + size.x, pos.y + h),
                                      ImGui::GetColorU32(ImGuiCol_Separator));
  pos.y += h + 1;
  size.y -= h + 1;
}

void central_panel(ChatState& s, const Sender<backend::BackendCommand>& commands, WindowShell& window) {
  render_chat_view(s, commands, window);
}

// Divides the main viewport from the outside in: rail, sidebar, status line at the bottom, banners
// at the top, and the chat in the rest. Each part is a child window placed at absolute screen
// coordinates, so the order of the calls matters only where a part uses up space that the next one
// is computed from.
void panels(ChatState& s, const Sender<backend::BackendCommand>& commands, WindowShell& window) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->WorkPos);
  ImGui::SetNextWindowSize(vp->WorkSize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0F);
  // NoBringToFrontOnFocus keeps this full-size window behind the floating ones when it is clicked.
  constexpr ImGuiWindowFlags kHost = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                     ImGuiWindowFlags_NoScrollWithMouse;
  bool shown = ImGui::Begin("signed_in", nullptr, kHost);
  // Begin has already read both values. Popping them here keeps zero padding and the missing
  // border from reaching the windows drawn inside.
  ImGui::PopStyleVar(2);
  if (!shown) {
    // ImGui requires End after each Begin, even when Begin returned false.
    ImGui::End();
    return;
  }
  ImVec2 origin = ImGui::GetWindowPos();
  ImVec2 full = ImGui::GetWindowSize();

  // Rail: fixed width, its own background, 4 points above and below.
  ImGui::SetCursorScreenPos(origin);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImGui::GetStyleColorVec4(ImGuiCol_MenuBarBg));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 4));
  ImGui::BeginChild("rail", ImVec2(kRailWidth, full.y), false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar);
  render_rail_panel(s, commands);
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();

  // Sidebar: resizable by the handle on its right edge.
  ImGuiStorage* memory = ImGui::GetStateStorage();
  ImGuiID width_id = ImGui::GetID("conversations_width");
  // The width lives in the storage of the host window, so it lasts from frame to frame but is not
  // written to disk here. Clamping on reading keeps any stored value within the limits.
  float width = std::clamp(memory->GetFloat(width_id, kSidebarDefault), kSidebarMin, kSidebarMax);
  // The width chosen stays for a wider window; a narrow one shows the sidebar narrower.
  const float chosen = width;
  // In a window 600 wide, 600 - 72 - 1 - 300 leaves 227, so a chosen 280 is shown as 227. At 500
  // wide only 127 would be left; the sidebar then stays at 220 and the chat gives way.
  width = std::min(width, std::max(kSidebarMin, full.x - kRailWidth - 1 - kChatRoomWanted));
  ImGui::SetCursorScreenPos(ImVec2(origin.x + kRailWidth, origin.y));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 0));
  ImGui::BeginChild("conversations", ImVec2(width, full.y), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
  render_left_sidebar(s, commands);
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::SetCursorScreenPos(ImVec2(origin.x + kRailWidth + width - 2, origin.y));
  // The handle is 5 points wide and starts 2 before the edge, as the one-point separator alone
  // would be hard to hit.
  ImGui::InvisibleButton("##conversations_resize", ImVec2(5, full.y));
  if (ImGui::IsItemActive() && ImGui::GetIO().MouseDelta.x != 0) {
    // A drag starts from the width shown, not the one chosen: with 280 chosen but 227 shown,
    // moving by 5 stores 232. Otherwise the edge would not follow the mouse in a narrow window.
    memory->SetFloat(width_id, std::clamp(width + ImGui::GetIO().MouseDelta.x, kSidebarMin, kSidebarMax));
  } else {
    // Writes back the chosen width rather than the shown one, so that narrowing the window for a
    // while doesn't shrink the sidebar for good.
    memory->SetFloat(width_id, chosen);
  }
  if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  float left = origin.x + kRailWidth + width;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(left, origin.y), ImVec2(left, origin.y + full.y),
                                      ImGui::GetColorU32(ImGuiCol_Separator));
  left += 1;

  // Status line at the bottom.
  ImVec2 pos(left, origin.y);
  ImVec2 size(origin.x + full.x - left, full.y);
  // Grows with the font, but never below 20: a frame height of 19 gives 27.
  float status_h = std::max(20.0F, ImGui::GetFrameHeight() + 8.0F);
  ImGui::SetCursorScreenPos(ImVec2(left, origin.y + full.y - status_h));
  ImGui::GetWindowDrawList()->AddLine(ImVec2(left, origin.y + full.y - status_h - 1),
                                      ImVec2(origin.x + full.x, origin.y + full.y - status_h - 1),
                                      ImGui::GetColorU32(ImGuiCol_Separator));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 4));
  ImGui::BeginChild("status", ImVec2(size.x, status_h), false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar);
  // A true result means the line wants to be drawn again, so a frame is requested even if no input
  // arrives.
  if (render_status_line(s)) window.request_repaint_after(std::chrono::milliseconds(300));
  ImGui::EndChild();
  ImGui::PopStyleVar();
  // The status line and its separator come off the height before the banners do, so that the chat
  // ends above them: 700 high with a line of 27 leaves 672.
  size.y -= status_h + 1;

  // Banners at the top.
  if (s.history_offer.has_value()) top_strip("history_offer", pos, size, [&] { render_history_banners_offer(s, commands); });
  // The requests are held back while the settings window is open and return when it closes, unless
  // they were dismissed.
  if (!s.history_requests.empty() && !s.history_requests_dismissed && !s.settings_open) {
    top_strip("history_requests", pos, size, [&] { render_history_banners_request(s, commands); });
  }
  if (s.new_own_device) top_strip("new_own_device", pos, size, [&] { render_chat_new_device_banner(s, commands); });

  ImGui::SetCursorScreenPos(pos);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 12));
  // ImGui reads a child height of zero or less as relative to the space left in the window, so
  // when the banners use up the height it is kept at 1 or more.
  ImGui::BeginChild("chat", ImVec2(size.x, std::max(1.0F, size.y)), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
  central_panel(s, commands, window);
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::End();
}

}  // namespace

void record_recent_error(ChatState& s, const DateTime& now) {
  if (!s.status_is_error || s.status_text.empty()) return;
  // The status text stays set over many frames, and this keeps it from being added on each of
  // them. Only the newest entry is compared: the errors A, B, A give three entries, while A shown
  // for a hundred frames gives one.
  if (!s.recent_errors.empty() && s.recent_errors.back().text == s.status_text) return;
  // The oldest goes before the new one is added, so the list never grows past the limit.
  if (s.recent_errors.size() >= kRecentErrorLimit) s.recent_errors.pop_front();
  s.recent_errors.push_back({now, s.status_text});
}

// Runs each frame and acts only when the selection has changed since the last run. The composer's
// text is put away under the conversation left, and the text kept for the one opened is moved in.
void swap_unsent_texts(ChatState& s) {
  if (s.selected_conversation == s.previous_conversation) return;
  // The composer is emptied in any case, so that text never carries over into another
  // conversation. Text typed while no conversation was selected is not kept.
  std::string text = std::exchange(s.composer_text, {});
  if (s.previous_conversation) {
    if (!common::trim_unicode_space(text).empty()) {
      s.unsent_texts[*s.previous_conversation] = std::move(text);
    } else {
      // A text of blanks alone counts as none, and an older entry for this conversation must go
      // too, or it would come back at the next visit.
      s.unsent_texts.erase(*s.previous_conversation);
    }
  }
  if (s.selected_conversation) {
    if (auto it = s.unsent_texts.find(*s.selected_conversation); it != s.unsent_texts.end()) {
      s.composer_text = std::move(it->second);
      // The text now lives in the composer only; it is stored again when this conversation is
      // left.
      s.unsent_texts.erase(it);
    }
  }
  s.previous_conversation = s.selected_conversation;
}

void handle_dropped_files(const std::vector<std::string>& paths, ChatState& s,
                          const Sender<backend::BackendCommand>& commands) {
  // Files dropped while no conversation is open are ignored.
  if (!s.selected_conversation) return;
  for (const auto& path : paths) {
    std::string ext = std::filesystem::path(path).extension().string();
    // Takes off the leading dot, so "Photo.JPG" gives "jpg" after lower-casing. A name without an
    // extension gives an empty text and is sent as a file.
    if (!ext.empty()) ext.erase(0, 1);
    ext = common::ascii_lower(ext);
    if (ext == "jpg" || ext == "jpeg" || ext == "png") {
      (void)commands.send(cmd::SendPhoto{path, *s.selected_conversation});
    } else {
      (void)commands.send(cmd::SendFile{path, *s.selected_conversation});
    }
  }
}

std::vector<ForwardTarget> forward_targets(const ChatState& s) {
  std::optional<Uuid> notes;
  for (const auto& c : s.conversation_list) {
    // The user's notes are the conversation whose other side is the user. Server channels are
    // passed over, since one could bear the same name.
    if (!s.channel_server.contains(c.conversation_id) && common::ascii_iequals(c.peer_name, s.username)) {
      notes = c.conversation_id;
      break;
    }
  }
  std::vector<ForwardTarget> out;
  // The notes come first even when that conversation doesn't exist yet. The id is then a default
  // Uuid, which whoever uses the target has to tell apart from a real conversation.
  out.push_back({notes.value_or(Uuid{}), std::string(tr("gui-self-notes-label"))});
  for (const auto& c : s.conversation_list) {
    // Already at the top of the list, so it is not added twice.
    if (notes && c.conversation_id == *notes) continue;
    auto n = s.display_names_by_username.find(c.peer_name);
    out.push_back({c.conversation_id, n != s.display_names_by_username.end() ? n->second : c.peer_name});
  }
  return out;
}

// Works out the user's own rights from the settings held in the state. Those cover one server at a
// time: if none or another server's are loaded, or the user is not among the members, the result
// is a default ServerRights.
ServerRights server_rights(const ChatState& s, const Uuid& server_id) {
  ServerRights r;
  if (!s.server_settings || s.server_settings->server_id != server_id) return r;
  for (const auto& m : s.server_settings->members) {
    if (m.user_id != s.own_user_id) continue;
    r.owner = m.is_owner;
    r.rank = m.rank;
    auto bits = static_cast<std::uint32_t>(m.permissions);
    // An owner has each right whatever the bits say. For another member, permissions of 18 (16 +
    // 2) give kick and messages, but not invite, channels or roles.
    r.invite = r.owner || (bits & 1U) != 0;
    r.kick = r.owner || (bits & 2U) != 0;
    r.channels = r.owner || (bits & 4U) != 0;
    r.roles = r.owner || (bits & 8U) != 0;
    r.messages = r.owner || (bits & 16U) != 0;
    break;
  }
  // Derived from the two rights above, so it must follow the loop.
  r.moderation = r.kick || r.messages;
  return r;
}

void render_signed_in(WindowShell& window, const Sender<backend::BackendCommand>& commands, ChatState& s) {
  EmojiWidgets emoji_widgets(s);
  if (!s.load_texture) {
    s.load_texture = [&window](std::string_view name, const backend::RgbaImage& image) {
      // Both callbacks hold the window by reference and are set only once, so the window must
      // outlive their use through this state.
      return window.load_rgba_texture(name, image);
    };
  }
  if (!s.release_texture) s.release_texture = [&window](TextureId id) { window.release_texture(id); };
  // The pictures of a conversation left are freed with it; they are decoded again when it opens.
  if (s.previous_conversation && s.selected_conversation != s.previous_conversation) {
    // Must come before swap_unsent_texts, which makes both ids equal; after it the change could no
    // longer be seen and the pictures would stay loaded.
    release_conversation_pictures(s, *s.previous_conversation);
  }
  follow_language(s);
  record_recent_error(s, local_now());
  apply_chosen_palette(s);
  clear_open_unread(s, window);
  swap_unsent_texts(s);
  FileDrop drop = window.take_file_drop();
  // Taking the drop after the texts are swapped doesn't affect its target: the files go to the
  // conversation selected now.
  handle_dropped_files(drop.dropped, s, commands);
  if (drop.hovering) paint_drop_overlay(s);
  paste_shortcut(s);
  take_clipboard_picture(s);
  if (tick_voice_playback(s, std::chrono::steady_clock::now())) {
    window.request_repaint_after(std::chrono::milliseconds(50));
  }
  send_picked_avatar(s, commands);

  // The panels are submitted before the dialogs and windows: the toolkit stacks windows in the
  // order they first appear, and a window that first appears while a modal is open would
  // stand above it.
  s.repaint_soon = false;
  // Both wishes are cleared before anything is drawn, so that what is read at the end of the
  // function was asked for in this frame. Clearing them later would lose requests made by the
  // panels.
  s.repaint_later.reset();
  feed_recording(s, commands);
  panels(s, commands, window);

  {
    // Several dialogs may be open at once; each stands above those before it.
    ModalLayer dialogs;
    // The dialogs share one layer object, whose scope ends before the floating windows are
    // submitted. Their order here is their stacking order, so moving a call changes which dialog
    // is on top.
    image_viewer(s, commands, dialogs);
    report_dialog(s, commands, dialogs);
    paste_confirmation(s, window, commands, dialogs);
    voice_confirm_off(s, commands, dialogs);
    forward_dialog(s, commands, dialogs);
  }
  help_window(s);
  settings_window(s, commands);
  render_server_settings_window(window, s, commands);
  server_add_window(s, commands);
  // 16 milliseconds is about one frame at 60 per second. The two wishes are separate, and both may
  // be passed on in the same frame.
  if (s.repaint_soon) window.request_repaint_after(std::chrono::milliseconds(16));
  if (s.repaint_later) window.request_repaint_after(*s.repaint_later);
}

}  // namespace ravik::gui
