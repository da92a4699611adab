/*
 * Draws the controls of a conversation's voice room and the strip that shows who is in it.
 * render_room_header calls both in turn: the controls change the RoomUiState record at once and
 * send the matching command, so the mute and sound buttons need no answer before they show the new
 * state. Camera, screen and monitor access come in through CaptureStarters, and a capture that
 * failed is noticed when its controls are next drawn. The strip works on borrowed pointers that
 * render_room_strip_of gathers for a single call.
 */
#include "gui/screens/room_controls.h"

#include <imgui.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <string_view>

#include <fmt/format.h>

#include "core/voice/video_quality.h"
#include "core/voice/video_source.h"
#include "gui/state/settings_files.h"
#include "gui/state/accessibility.h"
#include "gui/widgets/widgets.h"
#include "gui/widgets/paint.h"
#include "gui/screens/room_marks.h"
#include "gui/screens/status_line.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace cmd = backend::command;

namespace {

constexpr Rgba kMutedFill{120, 60, 60, 255};
constexpr Rgba kOnFill{40, 110, 100, 255};
constexpr Rgba kLeaveFill{180, 60, 60, 255};
constexpr Rgba kSpeakingText{79, 174, 78, 255};

// A button with its own fill while `fill` is given.
bool filled_button(std::string_view text, std::optional<Rgba> fill) {
  // Push and pop hang on the same unchanged optional, which keeps the style stack of ImGui
  // balanced.
  if (fill) ImGui::PushStyleColor(ImGuiCol_Button, im_vec4(*fill));
  bool clicked = button(text);
  if (fill) ImGui::PopStyleColor();
  return clicked;
}

void error_label(std::string_view id, const std::string& error) {
  ImGui::SameLine();
  ImGui::PushStyleColor(ImGuiCol_Text, im_vec4(kErrorText));
  label(screen_text(id, {{"e", error}}));
  ImGui::PopStyleColor();
}

// A capture thread's error, once: the thread is dropped and the error kept.
std::optional<std::string> take_capture_error(std::optional<CaptureHandle>& capture) {
  if (!capture) return std::nullopt;
  // Held as a value of its own, because the reset below destroys the handle it was read from. A
  // capture that runs without an error is left alone and gives nothing.
  auto error = capture->error();
  if (error) capture.reset();
  return error;
}

void camera_controls(const Sender<backend::BackendCommand>& commands, RoomUiState& room,
                     const RepaintRequest& repaint, const CaptureStarters& starters) {
  // Without a connected sink there is nowhere to send pictures, so neither the button nor an old
  // error is drawn.
  if (!room.camera || !voice::video_sink_connected(room.camera)) return;
  // Checked before `on` is worked out, so a capture dropped here no longer counts as running in
  // the same frame.
  if (auto error = take_capture_error(room.camera_capture)) {
    room.camera_error = std::move(error);
    (void)commands.send(cmd::SetCamera{false});
  }
  const bool pattern = video_test_pattern();
  // The source must be enabled and something must feed it: a capture thread, or the test pattern,
  // which needs no thread.
  const bool on = voice::video_enabled(room.camera) && (room.camera_capture.has_value() || pattern);
  ImGui::SameLine();
  if (filled_button(tr("gui-room-camera"), on ? std::optional(kOnFill) : std::nullopt)) {
    if (on) {
      room.camera_capture.reset();
    } else {
      room.camera_error.reset();
      // With the test pattern no camera is opened, and the command below is all that turns the
      // video on.
      if (!pattern) room.camera_capture.emplace(starters.camera(room.camera, repaint));
    }
    (void)commands.send(cmd::SetCamera{!on});
  }
  hover_text(tr(on ? "gui-room-camera-off" : "gui-room-camera-on"));
  if (on) {
    ImGui::SameLine();
    ImGui::SetNextItemWidth(110);
    // True comes back only when another level was picked, so the settings are saved once per
    // change and not on each draw.
    if (quality_combo("room-quality-video", static_cast<std::uint8_t>(voice::video_quality()),
                      [](std::uint8_t level) { voice::set_video_quality(level); })) {
      save_quality();
    }
  }
  if (room.camera_error) error_label("gui-room-camera-error", *room.camera_error);
}

void screen_controls(const Sender<backend::BackendCommand>& commands, RoomUiState& room,
                     const RepaintRequest& repaint, const CaptureStarters& starters) {
  if (!room.screen || !voice::video_sink_connected(room.screen)) return;
  if (auto error = take_capture_error(room.screen_capture)) {
    room.screen_error = std::move(error);
    (void)commands.send(cmd::SetScreenShare{false});
  }
  // Unlike the camera, sharing has no test pattern: without a capture it counts as off.
  const bool sharing = voice::video_enabled(room.screen) && room.screen_capture.has_value();
  if (!sharing) {
    // Listing asks the display server: never in the frame itself.
    if (!room.monitors_listed && starters.monitors) {
      room.monitors_read = list_monitors_apart(starters.monitors);
      // Set when the listing starts, not when it ends; otherwise the frames drawn while it runs
      // would each start another thread.
      room.monitors_listed = true;
    }
    // valid() has to come first, as waiting on an empty future is undefined. The wait of zero
    // seconds merely asks whether the result is there and does not hold up the frame.
    if (room.monitors_read.valid() &&
        room.monitors_read.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      room.monitors = room.monitors_read.get();
      // Emptied so that valid() again means a listing under way; the picker relies on that to
      // avoid starting a second one beside it.
      room.monitors_read = {};
    }
    const std::vector<std::string>& monitors = room.monitors;
    // A single monitor leaves nothing to choose, so the picker appears from two on.
    if (monitors.size() >= 2) {
      ImGui::SameLine();
      ImGui::SetNextItemWidth(160);
      // A new list may be shorter than the one the choice was made from. An index past its end
      // shows an empty face instead of reading outside the vector.
      const std::string face = room.selected_monitor < monitors.size() ? monitors[room.selected_monitor] : "";
      if (with_hot_text("##screen-monitor",
                        [&] { return ImGui::BeginCombo("##screen-monitor", to_toolkit_label(face).c_str()); })) {
        // A monitor plugged in since: the picker lists them again as it opens.
        if (ImGui::IsWindowAppearing() && !room.monitors_read.valid()) {
          // The entries of the old list stay on show meanwhile, since room.monitors is replaced
          // only when the new result is ready.
          room.monitors_read = list_monitors_apart(starters.monitors);
        }
        for (std::size_t i = 0; i < monitors.size(); ++i) {
          // The index in the id keeps two monitors of the same name apart.
          if (selectable(monitors[i], "monitor" + std::to_string(i), i == room.selected_monitor)) {
            room.selected_monitor = i;
          }
        }
        ImGui::EndCombo();
      } else {
        describe_last_item(WidgetRole::Combo, face);
      }
    }
  }
  ImGui::SameLine();
  if (filled_button(tr(sharing ? "gui-screen-stop" : "gui-screen-start"),
                    sharing ? std::optional(kOnFill) : std::nullopt)) {
    if (sharing) {
      room.screen_capture.reset();
      room.monitors_listed = false;  // listed again for the next share
    } else {
      room.screen_error.reset();
      room.screen_capture.emplace(starters.screen(room.screen, room.selected_monitor, repaint));
    }
    (void)commands.send(cmd::SetScreenShare{!sharing});
  }
  hover_text(tr("gui-screen-hint"));
  if (room.screen_error) error_label("gui-screen-error", *room.screen_error);
}

}  // namespace

std::string participant_name(const ParticipantNames& names, const Uuid& user_id) {
  // A known display name wins. The conversation's title stands in only for its own peer, and
  // anybody else gets the general text.
  if (auto it = names.user_names.find(user_id); it != names.user_names.end()) return it->second;
  if (names.conversation_peer && *names.conversation_peer == user_id) return names.conversation_title;
  return std::string(tr("gui-app-role-label-3"));
}

ParticipantNames participant_names(const ChatState& state, const Uuid& conversation) {
  ParticipantNames names;
  names.user_names = state.display_names;
  if (auto it = state.conversation_peers.find(conversation); it != state.conversation_peers.end()) {
    names.conversation_peer = it->second.second;
  }
  for (const auto& c : state.conversation_list) {
    if (c.conversation_id != conversation) continue;
    // The list carries the peer's username. A display name known for it is preferred, and the
    // username remains the fallback.
    auto n = state.display_names_by_username.find(c.peer_name);
    names.conversation_title = n != state.display_names_by_username.end() ? n->second : c.peer_name;
  }
  return names;
}

bool video_test_pattern() {
  const char* value = std::getenv("RAVIK_VIDEO_TEST_PATTERN");
  // Exactly "1" turns the pattern on; "true" or "01" do not. The null test must stay in front,
  // because a string_view may not be built from the null that getenv returns for an unset
  // variable.
  return value != nullptr && std::string_view(value) == "1";
}

bool quality_combo(std::string_view salt, std::uint8_t current, const std::function<void(std::uint8_t)>& on_change) {
  static constexpr const char* kLabels[] = {"gui-quality-low", "gui-quality-medium", "gui-quality-high"};
  // Anything but 0 and 2 is shown as the middle level, so a stored 7 appears as 1 and the index
  // stays inside kLabels.
  const std::uint8_t shown = current == 0 ? 0 : current == 2 ? 2 : 1;
  bool changed = false;
  const std::string id = "##" + std::string(salt);
  const std::string face(tr(kLabels[shown]));
  if (!with_hot_text(id, [&] { return ImGui::BeginCombo(id.c_str(), to_toolkit(face).c_str()); })) {
    describe_last_item(WidgetRole::Combo, face);
    return false;
  }
  for (std::uint8_t level = 0; level < 3; ++level) {
    // Picking the level already shown counts as no change: on_change is not called and the result
    // stays false.
    if (selectable(std::string(tr(kLabels[level])) + id + std::to_string(level), level == shown) && level != shown) {
      on_change(level);
      changed = true;
    }
  }
  ImGui::EndCombo();
  return changed;
}

// Ties the controls to the real devices. The drawing code knows just these three callables, so a
// caller can hand in others without touching it.
CaptureStarters default_capture_starters() {
  return {[](std::shared_ptr<voice::CameraShared> source, RepaintRequest repaint) {
            return start_camera(std::move(source), std::move(repaint));
          },
          [](std::shared_ptr<voice::CameraShared> source, std::uint64_t monitor, RepaintRequest repaint) {
            return start_screen_share(std::move(source), monitor, std::move(repaint));
          },
          [] { return list_monitors(); }};
}

// Runs the listing on a detached thread. A future from std::async would wait in its destructor and
// so hold up the frame that drops or replaces it. This one can be dropped at any time, because the
// thread keeps the promise alive through its own shared pointer.
std::shared_future<std::vector<std::string>> list_monitors_apart(std::function<std::vector<std::string>()> list) {
  auto promise = std::make_shared<std::promise<std::vector<std::string>>>();
  std::shared_future<std::vector<std::string>> future = promise->get_future().share();
  std::thread([promise, list = std::move(list)] {
    try {
      promise->set_value(list());
    } catch (...) {
      // An exception leaving a thread's function would end the program, so it is stored for
      // whoever calls get() on the future.
      promise->set_exception(std::current_exception());
    }
  }).detach();
  return future;
}

// Takes one of three shapes: a join button when there is no room or the room belongs to another
// conversation, a disabled button until the room is connected, and the full row after that. Each
// early return has to pop the id pushed at the top.
void render_room_controls(const Sender<backend::BackendCommand>& commands, std::optional<RoomUiState>& room,
                          const Uuid& conversation, const RepaintRequest& repaint, const CaptureStarters& starters) {
  ImGui::PushID("room_controls");
  if (!room || room->conversation_id != conversation) {
    // Noted before the button, because a click fills `room` and the hint below could no longer
    // tell the two cases apart.
    const bool elsewhere = room.has_value();
    if (button(tr("gui-app-render-room-controls-9"))) {
      room.reset();  // stops the capture threads of the old record first
      room.emplace();
      room->conversation_id = conversation;
      (void)commands.send(cmd::JoinRoom{conversation});
    }
    hover_text(tr(elsewhere ? "gui-app-render-room-controls-7" : "gui-app-render-room-controls-8"));
    ImGui::PopID();
    return;
  }
  RoomUiState& r = *room;
  if (!r.connected) {
    ImGui::BeginDisabled();
    button(tr("gui-app-render-room-controls-1"));
    ImGui::EndDisabled();
    ImGui::PopID();
    return;
  }
  if (filled_button(tr(r.microphone_muted ? "gui-app-render-room-controls-2" : "gui-app-render-room-controls-4"),
                    r.microphone_muted ? std::optional(kMutedFill) : std::nullopt)) {
    r.microphone_muted = !r.microphone_muted;
    // Unmuting also brings the sound back, so these two buttons keep to one rule: while the sound
    // is off, the microphone is muted.
    if (!r.microphone_muted) r.sound_off = false;
    (void)commands.send(cmd::SetMicOff{r.microphone_muted});
  }
  // Chosen after the click was handled, so the hint already fits the new state while the button's
  // text follows on the next draw.
  hover_text(tr(r.microphone_muted ? "gui-app-render-room-controls-3" : "gui-app-render-room-controls-5"));
  ImGui::SameLine();
  if (filled_button(tr(r.sound_off ? "gui-room-deafened" : "gui-room-hearing"),
                    r.sound_off ? std::optional(kMutedFill) : std::nullopt)) {
    r.sound_off = !r.sound_off;
    if (r.sound_off) {
      // Must be saved before the next line overwrites it. With a live microphone, sound off stores
      // false and mutes, and sound on makes it live again; a microphone muted beforehand stays
      // muted through both clicks.
      r.muted_before_sound_off = r.microphone_muted;
      r.microphone_muted = true;
    } else {
      r.microphone_muted = r.muted_before_sound_off;
    }
    (void)commands.send(cmd::SetSoundOff{r.sound_off});
  }
  hover_text(tr(r.sound_off ? "gui-room-undeafen" : "gui-room-deafen"));
  camera_controls(commands, r, repaint, starters);
  screen_controls(commands, r, repaint, starters);
  ImGui::SameLine();
  // Sends the request and nothing more: the room record is not cleared here, unlike when joining
  // another room.
  if (filled_button(tr("gui-app-render-room-controls-6"), kLeaveFill)) (void)commands.send(cmd::LeaveRoom{});
  ImGui::PopID();
}

std::string room_participant_text(const std::string& name, const backend::RoomParticipantEntry& p) {
  std::string text = name;
  // The level is not looked at before the participant is connected, so the two marks exclude each
  // other. Full volume adds nothing, while 0.35 adds " 35%"; it is rounded first because the cast
  // alone would cut a value just under a whole number.
  if (!p.connected) {
    text += " ⏳";
  } else if (p.level > kSpeakingLevel) {
    text += " 🔊";
  }
  if (p.volume < 1.0F) text += fmt::format(" {}%", static_cast<long>(std::round(p.volume * 100.0F)));
  return text;
}

void render_room_strip(const Sender<backend::BackendCommand>& commands, const RoomStripInput& in) {
  const float right = ImGui::GetContentRegionMax().x;
  bool first = true;
  // Items flow left to right and wrap to the next line when the next one would not fit.
  auto next = [&](float width) {
    if (!first) {
      // SameLine comes first because it puts the cursor where the item would start, and only then
      // can the fit be tested. With the edge at 400 and the cursor at 350, a width of 40 stays on
      // the line, while 60 would reach 410 and wraps.
      ImGui::SameLine();
      if (ImGui::GetCursorPosX() + width > right) ImGui::NewLine();
    }
    first = false;
  };
  auto text_width = [](std::string_view t) { return label_width(t); };
  auto flow_label = [&](std::string_view t) {
    next(text_width(t));
    label(t);
  };
  ImGui::PushID("room_strip");
  ImGui::AlignTextToFramePadding();  // labels share the line with the participants' buttons
  flow_label(tr("gui-app-render-room-strip-1"));
  if (in.room != nullptr) {
    RoomUiState& room = *in.room;
    const char* mic = !room.connected ? " ⏳" : room.own_level > kSpeakingLevel ? " 🎤" : "";
    std::string own = screen_text("gui-app-render-room-strip-2", {{"mic", mic}});
    next(text_width(own));
    // Tells whether a font was really pushed; popping without that would upset the font stack.
    bool bold = push_bold_font();
    label(own);
    if (bold) ImGui::PopFont();
    for (std::size_t i = 0; i < room.participants.size(); ++i) {
      // A reference and not a copy: the volume popup writes the new value back through it.
      auto& p = room.participants[i];
      flow_label("·");
      std::string text = room_participant_text(participant_name(*in.names, p.user_id), p);
      const bool speaking = p.connected && p.level > kSpeakingLevel;
      // The name is a button, so the frame padding on both sides adds to the width of its text.
      next(text_width(text) + ImGui::GetStyle().FramePadding.x * 2);
      if (speaking) ImGui::PushStyleColor(ImGuiCol_Text, im_vec4(kSpeakingText));
      bool bold_peer = speaking && push_bold_font();
      ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
      const std::string popup = "volume##" + std::to_string(i);
      if (button(text, "peer" + std::to_string(i))) ImGui::OpenPopup(popup.c_str());
      serve_last_item_as(AccessibleKind::MenuButton, ImGui::IsPopupOpen(popup.c_str()));
      // Removes the transparent fill, which was pushed last. The speaking colour lies beneath it
      // and goes afterwards, under the same condition that pushed it.
      ImGui::PopStyleColor();
      if (bold_peer) ImGui::PopFont();
      if (speaking) ImGui::PopStyleColor();
      hover_text(tr("gui-room-volume-hint"));
      if (ImGui::BeginPopup(popup.c_str())) {
        render_room_volume_popup(*in.names, p.user_id, p.volume, commands);
        ImGui::EndPopup();
      }
    }
    // An empty list counts as being alone only once the room is connected.
    if (room.connected && room.participants.empty()) {
      std::string_view hint = tr("gui-app-render-room-strip-3");
      next(text_width(hint));
      weak_label(hint);
    }
  } else if (in.speakers != nullptr) {
    // Seen from outside there are names but no levels or volumes. The dot and the name form one
    // label here, so a line break cannot part them.
    for (const auto& id : *in.speakers) flow_label("· " + participant_name(*in.names, id));
  }
  // What the running room reports goes before the conversation's setting: a reported false shows
  // the open state even where encryption is configured. The setting decides only when nothing is
  // reported.
  const bool encrypted = in.room_encrypted.value_or(in.configured_encrypted);
  const Rgba colour = encrypted ? in.accent : voice_off_colour(in.dark);
  flow_label("·");
  next(15.0F);
  ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(15, 15));
  paint_voice_icon(ImGui::GetWindowDrawList(), at, ImVec2(at.x + 15, at.y + 15), colour, encrypted);
  std::string_view pill = tr(encrypted ? "gui-voice-pill-on" : "gui-voice-pill-off");
  next(text_width(pill));
  ImGui::PushStyleColor(ImGuiCol_Text, im_vec4(colour));
  label(pill);
  ImGui::PopStyleColor();
  hover_text(tr(encrypted ? "gui-voice-pill-on-hint" : "gui-voice-pill-off-hint"));
  ImGui::PopID();
}

void render_room_volume_popup(const ParticipantNames& names, const Uuid& user_id, float& volume,
                              const Sender<backend::BackendCommand>& commands) {
  label(screen_text("gui-room-volume", {{"name", participant_name(names, user_id)}}));
  const float before = std::round(volume * 100.0F);
  float v = before;
  ImGui::SetNextItemWidth(200);
  bool moved = ImGui::SliderFloat("##peer_volume", &v, 0.0F, 100.0F, "%.0f %%");
  describe_last_item(WidgetRole::Label, fmt::format("{} %", static_cast<long>(before)));
  if (!moved) return;
  // At 50 a drag to 52 rounds back to 50 and nothing is sent, while 53 becomes 55 and is stored as
  // 0.55. So a slow drag sends one command per step, not one per frame. The clamp also covers
  // numbers typed into the slider, which ImGui may let out of its range.
  v = std::clamp(std::round(v / 5.0F) * 5.0F, 0.0F, 100.0F);  // steps of 5
  if (v == before) return;
  volume = v / 100.0F;
  (void)commands.send(cmd::SetPeerVolume{user_id, volume});
}

void render_room_header(ChatState& state, const Sender<backend::BackendCommand>& commands, const Uuid& conversation,
                        const RepaintRequest& repaint) {
  // A click on join sets state.room in this call, so the test below already sees it and the strip
  // appears in the same frame.
  render_room_controls(commands, state.room, conversation, repaint);
  if (room_strip_shown(state, conversation)) render_room_strip_of(state, commands, conversation);
}

bool room_strip_shown(const ChatState& state, const Uuid& conversation) {
  const auto speakers = state.room_speakers.find(conversation);
  // One's own room shows the strip even with nobody else there. For other conversations a speaker
  // must be known, and an entry with an empty list counts as none.
  return (state.room && state.room->conversation_id == conversation) ||
         (speakers != state.room_speakers.end() && !speakers->second.empty());
}

void render_room_strip_of(ChatState& state, const Sender<backend::BackendCommand>& commands, const Uuid& conversation) {
  const bool in_room = state.room && state.room->conversation_id == conversation;
  const auto speakers = state.room_speakers.find(conversation);
  const bool heard = speakers != state.room_speakers.end() && !speakers->second.empty();
  // Has to outlive the render_room_strip call, since the input holds just a pointer to it.
  ParticipantNames names = participant_names(state, conversation);
  RoomStripInput in;
  in.names = &names;
  // Inside the room both this and in.room may be set; render_room_strip then draws the room's
  // participants and leaves the speakers aside.
  in.speakers = heard ? &speakers->second : nullptr;
  in.room_encrypted = in_room ? state.room->encrypted : std::nullopt;
  // Encryption is the default: the set names the exceptions, so a conversation missing from it
  // counts as encrypted.
  in.configured_encrypted = !state.voice_unencrypted.contains(conversation);
  in.accent = state.palette.color(12);
  in.dark = true;
  in.room = in_room ? &*state.room : nullptr;
  render_room_strip(commands, in);
}

}  // namespace ravik::gui
