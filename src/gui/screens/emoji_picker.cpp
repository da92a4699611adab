/*
 * Draws the picker as wrapping rows of buttons: server emoji if there are any, the standard emoji,
 * then the stickers of the conversation's server. Pictures are requested from the backend once per
 * id and looked up in a texture map on each frame, with a text button standing in until one is
 * there. Emoji clicks append to the composer text, whereas a sticker click sends a message
 * straight away and closes the picker. The glyph button of the standard grid also serves the icon
 * buttons, which add hover text to it.
 */
#include "gui/screens/emoji_picker.h"

#include <fmt/core.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "core/wire/sticker.h"
#include "gui/widgets/widgets.h"
#include "gui/widgets/emoji_text.h"
#include "gui/widgets/paint.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace {

namespace cmd = backend::command;


// Items of a wrapping row: each one after the first goes on the same line while it fits.
class WrapRow {
 public:
  explicit WrapRow(float item_width) : width_(item_width) {}
  // Must be called right before each item is drawn, since it measures from the item drawn last.
  // The first call only clears the flag: joining the line there would put the row beside whatever
  // came before it.
  void next() {
    if (first_) {
      first_ = false;
      return;
    }
    // Where the next item would end: if the last one ends at 200, with a spacing of 8 and a width
    // of 32, it needs the content area to reach 240 or it wraps.
    float right = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + width_;
    if (right <= ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x) ImGui::SameLine();
  }
  void set_width(float w) { width_ = w; }

 private:
  float width_;
  bool first_ = true;
};

// A button with a picture of that size; a text button with `fallback` while there is none. It is
// described by `name` whichever it shows.
bool picture_or_text_button(TextureId texture, float side, const std::string& fallback, std::string_view name,
                            const std::string& id) {
  // The pushed id keeps apart buttons that show the same text, such as two emoji of one name.
  ImGui::PushID(id.c_str());
  bool clicked = false;
  if (texture != 0) {
    clicked = ImGui::ImageButton(im_texture(texture), ImVec2(side, side));
  } else {
    const std::string l = to_toolkit(fallback);
    clicked = with_hot_text(l, [&] { return ImGui::Button(l.c_str()); });
  }
  describe_last_item(WidgetRole::Button, name);
  ImGui::PopID();
  return clicked;
}

// The insert succeeds only for a new id, so the grids can call this on every frame and still send
// one request. The id is recorded at the time of asking, not when the picture arrives.
void request_once(UuidSet& requested, const Uuid& id, const Sender<backend::BackendCommand>& commands,
                  backend::BackendCommand ask) {
  if (requested.insert(id).second) (void)commands.send(std::move(ask));
}

}  // namespace

bool emoji_button(std::string_view glyph, float glyph_size, float width, float height) {
  std::string g(glyph);
  ImGui::PushID(g.c_str());
  TextureId picture = 0;
  // Zero stands for "no picture" and selects the text branch below.
  if (ChatState* s = emoji_widgets_state()) picture = emoji_picture_texture(*s, glyph).value_or(0);
  bool clicked = false;
  if (picture != 0) {
    // Taken before the button advances the cursor. The picture is then painted over the empty
    // button, centred: an 18-point glyph in a 32 x 30 button starts 7 across and 6 down.
    ImVec2 at = ImGui::GetCursorScreenPos();
    clicked = ImGui::Button("##emoji", ImVec2(width, height));
    ImVec2 min(at.x + (width - glyph_size) * 0.5F, at.y + (height - glyph_size) * 0.5F);
    ImGui::GetWindowDrawList()->AddImage(im_texture(picture), min, ImVec2(min.x + glyph_size, min.y + glyph_size));
  } else {
    float before = ImGui::GetCurrentWindow()->FontWindowScale;
    // The current font size already includes the window's scale, so multiplying by the old scale
    // and dividing by that size gives exactly the wanted glyph size. At scale 1 with a 20-point
    // font, a glyph of 18 sets 0.9. The old scale must be put back, or the rest of the window
    // would be drawn with this one.
    ImGui::SetWindowFontScale(before * glyph_size / ImGui::GetFontSize());
    const std::string l = to_toolkit(g) + "##glyph";
    clicked = with_hot_text(l, [&] { return ImGui::Button(l.c_str(), ImVec2(width, height)); });
    ImGui::SetWindowFontScale(before);
  }
  describe_last_item(WidgetRole::Button, glyph);
  ImGui::PopID();
  return clicked;
}

bool render_icon_button(std::string_view glyph, std::string_view tooltip) {
  bool clicked = emoji_button(glyph, 16.0F, 32.0F, 30.0F);
  hover_text(tooltip);
  return clicked;
}

std::string emoji_code(std::string_view name) { return ":" + std::string(name) + ":"; }

void render_chat_emoji_picker(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conversation,
                              const std::vector<backend::NamedId>& custom_emoji) {
  if (!custom_emoji.empty()) {
    label(tr("gui-app-render-chat-39"));
    render_custom_emoji_grid(custom_emoji, s.composer_text, s.emoji_textures, s.emoji_requested, commands);
    ImGui::Separator();
  }
  render_standard_emoji_grid(s.composer_text);
  auto server = s.channel_server.find(conversation);
  // A conversation with no server entry has no stickers to offer, so the picker ends after the
  // standard emoji.
  if (server == s.channel_server.end()) return;
  auto stickers = s.server_stickers.find(server->second);
  if (stickers == s.server_stickers.end() || stickers->second.empty()) return;
  ImGui::Separator();
  label(tr("gui-stickers-title"));
  render_sticker_grid(stickers->second, s.picker_open, s.sticker_textures, s.sticker_requested, commands,
                      server->second, conversation);
}

void render_custom_emoji_grid(const std::vector<backend::NamedId>& custom_emoji, std::string& composer_text,
                              const UuidMap<TextureId>& textures, UuidSet& requested,
                              const Sender<backend::BackendCommand>& commands) {
  WrapRow row(30.0F);
  for (const auto& e : custom_emoji) {
    request_once(requested, e.id, commands, cmd::FetchEmoji{e.id});
    std::string code = emoji_code(e.name);
    auto t = textures.find(e.id);
    TextureId texture = t != textures.end() ? t->second : 0;
    // The width has to be known before the button exists, so it is estimated: 22 for the picture
    // plus 8 for padding, or the measured text plus the same 8.
    row.set_width(texture != 0 ? 30.0F : ImGui::CalcTextSize(to_toolkit(code).c_str()).x + 8.0F);
    row.next();
    // The code goes in with a trailing space, so "wave" adds ":wave: "; the standard emoji are
    // added without one.
    if (picture_or_text_button(texture, 22.0F, code, code, e.id.to_string())) composer_text += code + " ";
    hover_text(code);
  }
}

void render_standard_emoji_grid(std::string& composer_text) {
  WrapRow row(32.0F);
  for (std::string_view e : kStandardEmoji) {
    row.next();
    if (emoji_button(e, 18.0F, 32.0F, 30.0F)) composer_text += e;
  }
}

void render_sticker_grid(const std::vector<backend::NamedId>& stickers, bool& picker_open,
                         const UuidMap<TextureId>& textures, UuidSet& requested,
                         const Sender<backend::BackendCommand>& commands, const Uuid& server,
                         const Uuid& conversation) {
  WrapRow row(64.0F);
  for (const auto& st : stickers) {
    request_once(requested, st.id, commands, cmd::FetchSticker{st.id});
    auto t = textures.find(st.id);
    TextureId texture = t != textures.end() ? t->second : 0;
    std::string text = "🖼 " + st.name;
    row.set_width(texture != 0 ? 64.0F : ImGui::CalcTextSize(to_toolkit(text).c_str()).x + 8.0F);
    row.next();
    bool clicked = picture_or_text_button(texture, 56.0F, text, fmt::format("sticker:{}", st.name), st.id.to_string());
    // The name the button is described by says more than the hover text would add to it.
    if (ImGui::IsItemHovered()) tooltip(st.name);
    // A sticker is a message of its own: its body is built from server, sticker id and name, and
    // any text in the composer stays untouched.
    if (clicked) {
      (void)commands.send(cmd::SendText{std::nullopt, wire::sticker_body(server, st.id, st.name), conversation, false});
      picker_open = false;
    }
  }
}

}  // namespace ravik::gui
