/*
 * Draws two modal confirmations from state kept in ChatState, each returning at once when nothing
 * waits for an answer. The body and button helpers only draw and set flags; the dialog functions
 * read those flags after the modal has been shown, then send the command and clear the state. A
 * pasted picture goes from pending, to uploaded as a texture, to sent or dropped, and its texture
 * is released on both ways out. The encryption dialog has just an open flag to clear.
 */
#include "gui/screens/confirmations.h"

#include <algorithm>
#include <utility>

#include <fmt/core.h>
#include <imgui.h>

#include "gui/widgets/modal.h"
#include "gui/widgets/widgets.h"
#include "gui/widgets/paint.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace {

namespace cmd = backend::command;

constexpr float kPreviewWidth = 520.0F, kPreviewHeight = 380.0F;

bool cancel_button(const char* salt) { return button(std::string(tr("gui-app-render-chat-33")) + salt); }

}  // namespace

// The smallest of the two fit ratios and 1 wins, so proportions are kept: 1040 x 400 gives
// min(0.5, 0.95, 1) and is shown at 520 x 200, while 200 x 100 stays as it is. Raising each
// divisor to at least 1 avoids a division by zero for an empty side.
std::pair<float, float> paste_preview_size(std::uint32_t width, std::uint32_t height) {
  float w = static_cast<float>(width), h = static_cast<float>(height);
  float scale = std::min({kPreviewWidth / std::max(w, 1.0F), kPreviewHeight / std::max(h, 1.0F), 1.0F});
  return {w * scale, h * scale};
}

void render_paste_confirm_body(TextureId texture, std::uint32_t width, std::uint32_t height) {
  heading_label(tr("gui-app-render-paste-confirm-1"));
  auto [w, h] = paste_preview_size(width, height);
  // The position is read before Dummy moves the cursor on. Dummy reserves the space, because
  // drawing through the draw list takes up none in the layout.
  ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(w, h));
  ImGui::GetWindowDrawList()->AddImageRounded(im_texture(texture), at, ImVec2(at.x + w, at.y + h), ImVec2(0, 0),
                                              ImVec2(1, 1), IM_COL32_WHITE, 6.0F);
  label(fmt::format("{} × {}", width, height));
}

void render_paste_confirm_buttons(bool& send, bool& close) {
  send = button(tr("gui-app-render-paste-confirm-2"));
  ImGui::SameLine();
  // Only ever raised here, never lowered, so a close request already in the flag survives.
  if (cancel_button("##paste")) close = true;
}

void render_voice_mode_confirm_body() {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 420.0F);
  heading_label(tr("gui-voice-mode-confirm-title"));
  label(tr("gui-voice-mode-confirm-text"));
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 6.0F));
}

void render_voice_mode_confirm_buttons(bool& confirm, bool& close) {
  confirm = button(tr("gui-voice-mode-confirm-ok"));
  ImGui::SameLine();
  if (cancel_button("##voice_off")) close = true;
}

void paste_confirm_dialog(ChatState& s, WindowShell& window, const Sender<backend::BackendCommand>& commands,
                          ModalLayer& layer) {
  auto& p = s.paste_confirm;
  if (p.stage == PasteConfirmState::Stage::None) return;
  // The upload happens once, on the first frame; later frames reuse the texture because the stage
  // has moved on.
  if (p.stage == PasteConfirmState::Stage::Pending) {
    p.texture = window.load_rgba_texture("pasted_image", backend::RgbaImage{p.rgba, p.width, p.height});
    p.stage = PasteConfirmState::Stage::Shown;
  }
  bool send = false;
  auto out = layer.show("paste_confirm", std::nullopt, true, [&](bool& close) {
    render_paste_confirm_body(p.texture, p.width, p.height);
    render_paste_confirm_buttons(send, close);
    // Sending also closes the modal; the send flag is tested first below, so this is not taken for
    // a cancel.
    close = close || send;
  });
  if (send) {
    // Taken out of the slot first: a second click in a later frame finds no picture.
    PasteConfirmState taken = std::exchange(p, PasteConfirmState{});
    window.release_texture(taken.texture);
    (void)commands.send(cmd::SendPastedImage{std::move(taken.rgba), taken.conversation_id, taken.width, taken.height});
  } else if (out.should_close) {
    // Released before the reset, which overwrites the texture handle.
    window.release_texture(p.texture);
    p = PasteConfirmState{};
  }
}

void voice_confirm_off_dialog(ChatState& s, const Sender<backend::BackendCommand>& commands, ModalLayer& layer) {
  if (!s.voice_confirm_off.open) return;
  bool confirm = false;
  auto out = layer.show("voice_confirm_off", std::nullopt, true, [&](bool& close) {
    render_voice_mode_confirm_body();
    render_voice_mode_confirm_buttons(confirm, close);
    close = close || confirm;
  });
  if (confirm) {
    (void)commands.send(cmd::SetCallEncryption{false, s.voice_confirm_off.conversation_id});
    s.voice_confirm_off.open = false;
  } else if (out.should_close) {
    s.voice_confirm_off.open = false;
  }
}

}  // namespace ravik::gui
