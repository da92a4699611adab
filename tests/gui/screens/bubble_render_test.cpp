// The in-bubble pieces, the message and More menus, the image viewer and the forward and report
// dialogs, each drawn alone by the real renderer in English and in Russian; the pictures go to
// build/screenshots/.
#include <fstream>

#include <fmt/core.h>
#include <imgui.h>
#include <gtest/gtest.h>

#include "core/wire/b64.h"
#include "core/wire/file_ref.h"
#include "core/wire/local_copy.h"
#include "gui/backend/media_prep.h"
#include "gui/screens/message_dialogs.h"
#include "gui/screens/bubble_parts.h"
#include "gui/screens/chat_more_menu.h"
#include "gui/screens/message_menu.h"
#include "gui/widgets/paint.h"
#include "i18n/i18n.h"
#include "support/attachment_support.h"
#include "support/picture_service.h"
#include "support/render_harness.h"
#include "support/temp_dir.h"
#include "support/test_pictures.h"

namespace ravik::gui {
namespace bubble_render_test {

namespace fs = std::filesystem;

// Builds a fixed id from a small number, so the same call gives the same conversation, user or
// blob throughout the test. Byte 0 wraps at 256: for 9, 9 * 37 = 333 is stored as 77. Byte 15
// holds n itself, which alone keeps two different numbers apart.
common::Uuid uid(std::uint8_t n) {
  common::Uuid u{};
  u.bytes[0] = static_cast<std::uint8_t>(n * 37);
  u.bytes[15] = n;
  return u;
}

using testing::landscape;

wire::FileRef file_ref(std::uint8_t blob, std::string name, std::string mime, std::uint64_t size) {
  return testing::test_file_ref(uid(blob), std::move(name), std::move(mime), size);
}

// Holds what one language pass needs: the interface language, a render driver, a temporary files
// folder and the chat state. The load_texture callback captures this, so a Scene has to stay where
// it was built and must not be copied or moved.
struct Scene {
  explicit Scene(std::string_view lang) : language(lang) {
    i18n::set_language(lang);
    s.palette = palette_named("classic");
    s.username = "anna";
    s.own_user_id = uid(9);
    // Without a working driver the callback stays unset. The test asserts driver.ok() before it
    // draws or loads a texture.
    if (driver.ok()) {
      s.load_texture = [this](std::string_view name, const backend::RgbaImage& image) {
        return driver.window()->load_rgba_texture(name, image);
      };
    }
    backend::files_state().set_files_dir(dir.path());
  }
  // The files state is reached through a free function and outlives the Scene. The destructor body
  // runs before the members are destroyed, so the state stops pointing at the folder while dir
  // still exists.
  ~Scene() { backend::files_state().set_files_dir(std::nullopt); }
  // Draws `body` in a window of the given size for a few frames, then takes the shot.
  void shot(const std::string& name, ImVec2 size, const std::function<void()>& body) {
    // The same lambda serves the warm-up frames and the screenshot, so both see the same window.
    // NoSavedSettings keeps ImGui from restoring or saving a layout for it.
    auto frame = [&] {
      ImGui::SetNextWindowPos(ImVec2(20, 20));
      ImGui::SetNextWindowSize(size);
      ImGui::Begin(name.c_str(), nullptr, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
      body();
      ImGui::End();
    };
    // ImGui sizes popups and other fitted content from earlier frames, so a few frames run before
    // the picture. The body therefore runs several times and has to cope with being repeated.
    driver.run_frames(4, frame);
    driver.screenshot(fmt::format("{}-{}", name, language), frame);
  }
  void store(const wire::FileRef& file, std::string_view content) { testing::store_local_copy(dir.path(), file, content); }
  std::string language;
  ravik::testing::TempDir dir;
  testing::RenderDriver driver;
  ChatState s;
};

// A bubble-like fill behind the pieces of one message.
template <class Body>
void bubble(Rgba fill, float width, Body&& body) {
  ImVec2 at = ImGui::GetCursorScreenPos();
  // The fill is painted before the body so that it lies underneath, which means its height cannot
  // be measured first. It is fixed at 150, and content starting 10 below the top has 140 left
  // before it runs past the fill.
  ImGui::GetWindowDrawList()->AddRectFilled(at, ImVec2(at.x + width, at.y + 150), im_colour(fill), 12.0F);
  ImGui::SetCursorScreenPos(ImVec2(at.x + 12, at.y + 10));
  // The group keeps each new line of the body at the 12 pixel indent. Without it, the second item
  // would go back to the window's left margin.
  ImGui::BeginGroup();
  body();
  ImGui::EndGroup();
  // Returns to the starting x and to 160 below the top, whatever height the body took, leaving 10
  // pixels between two bubbles.
  ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + 160));
}

TEST(BubbleRender, PiecesMenusAndDialogsInBothLanguages) {
  for (std::string_view lang : {"en", "ru"}) {
    SCOPED_TRACE(std::string(lang));
    Scene sc(lang);
    // A failed ASSERT leaves the whole test function, so a failure in the English pass also skips
    // the Russian one.
    ASSERT_TRUE(sc.driver.ok());
    auto& s = sc.s;
    const Rgba text{232, 232, 232, 255};

    // Reactions and a reply quote on a message of others and an own one.
    std::map<std::string, UuidSet> reactions;
    // uid(9) is the Scene's own_user_id, so this reaction of three includes the user's own, while
    // the other three emoji come only from other people.
    reactions["\U0001F44D"] = {uid(1), uid(2), uid(9)};
    reactions["\u2764\uFE0F"] = {uid(3)};
    reactions["\U0001F602"] = {uid(4), uid(5)};
    reactions["\U0001F622"] = {uid(6)};
    sc.shot("bubble-reactions", ImVec2(520, 380), [&] {
      bubble(s.palette.color(2), 420, [&] {
        (void)render_reply_quote("Bob Stone", lang == "en" ? "Are we still meeting at nine at the station?"
                                                          : "Мы всё ещё встречаемся в девять на вокзале?",
                                 false, s.palette);
        label(lang == "en" ? "Yes, see you there!" : "Да, до встречи!");
        (void)render_reaction_row(s, &reactions, false, "others");
      });
      bubble(s.palette.color(3), 420, [&] {
        (void)render_reply_quote("", lang == "en" ? "Photos from Sunday" : "Фото с воскресенья", true, s.palette);
        label(lang == "en" ? "Thanks!" : "Спасибо!");
        (void)render_reaction_row(s, &reactions, true, "own");
      });
    });
    // Both bubbles draw the same map, so the count is four distinct emoji and not eight drawn
    // reactions.
    EXPECT_EQ(s.builtin_emoji.size(), 4U);

    // A link preview card with its picture.
    auto jpeg = backend::encode_jpeg(landscape(400, 300), 85);
    // The preview below dereferences jpeg, so encoding has to have succeeded by here.
    ASSERT_TRUE(jpeg.has_value());
    common::Preview preview{"https://example.org/trip", lang == "en" ? "Mountain trails for the weekend" : "Горные тропы на выходные",
                            lang == "en" ? "Twelve routes with maps, heights and where to stay overnight."
                                         : "Двенадцать маршрутов с картами, высотами и ночёвками.",
                            "example.org", common::PreviewImage{"image/jpeg", wire::to_b64(*jpeg)}};
    // The first frame asks for its picture; the backend's decode brings it.
    auto [picture_tx, picture_rx] = make_channel<backend::BackendCommand>();
    testing::PictureService pictures;
    auto card = [&] {
      label("https://example.org/trip");
      render_link_preview(s, picture_tx, uid(1), 7, preview, text, 560);
    };
    // A single frame is enough to put the request in the channel. serve() has to run after it and
    // before the shot, or the card would be drawn without its picture.
    sc.driver.run_frames(1, [&] {
      ImGui::Begin("ask");
      card();
      ImGui::End();
    });
    EXPECT_TRUE(pictures.serve(picture_rx).empty());
    sc.shot("bubble-link-preview", ImVec2(520, 420), card);
    EXPECT_TRUE(s.message_images[uid(1)].contains(preview_picture_key(7)));

    // Attachments: one stored, one downloading, one failed.
    auto stored = file_ref(30, "report-2026.pdf", "application/pdf", 1310720);
    auto loading = file_ref(31, "holiday.mp4", "video/mp4", 48234496);
    auto failed = file_ref(32, "notes.txt", "text/plain", 812);
    // Only four bytes are written although the reference says 1310720. The size checked after the
    // shot is the one in the reference, 1310720 / 1024 / 1024 = 1.25 MiB.
    sc.store(stored, "%PDF");
    backend::files_state().set_status(loading.blob_id, {backend::FileStatus::Kind::kProgress, 1, 3, {}});
    backend::files_state().set_status(failed.blob_id, {backend::FileStatus::Kind::kFailed, 0, 0, "timeout"});
    sc.shot("bubble-attachment", ImVec2(520, 420), [&] {
      (void)render_file_row(s, uid(1), 8, stored, text);
      ImGui::Separator();
      (void)render_file_row(s, uid(1), 9, loading, text);
      ImGui::Separator();
      (void)render_file_row(s, uid(1), 10, failed, text);
    });
    EXPECT_NE(sc.driver.recorder().find(format_file_size(1310720)), nullptr);
    // The Russian pass builds the same blob ids 31 and 32, and the files state is not part of the
    // Scene, so the statuses are removed by hand.
    backend::files_state().clear_status(loading.blob_id);
    backend::files_state().clear_status(failed.blob_id);

    // Voice messages: one playing at 40 %, one stopped, on an own and another's bubble.
    std::string voice_name = lang == "en" ? "Voice message (0:42).webm" : "Голосовое сообщение (0:42).webm";
    sc.shot("bubble-voice", ImVec2(520, 380), [&] {
      bubble(s.palette.color(3), 300, [&] {
        (void)render_voice_row(s, s.palette.color(4), s.palette.color(3), text, VoiceRowState::kPlaying, 0.4F, voice_name, "v1");
      });
      bubble(s.palette.color(2), 300, [&] {
        Rgba accent = s.palette.color(12);
        (void)render_voice_row(s, accent, voice_icon_colour(accent), text, VoiceRowState::kIdle, 0, voice_name, "v2");
      });
    });

    // The message context menu and the More menu, each in its popup.
    s.reactions[uid(1)][11]["\U0001F602"] = {uid(9)};
    // Lets OpenPopup run on the first frame only. The shot repeats its body, and the popup stays
    // open by itself through BeginPopup on later frames.
    bool open = true;
    // Conversation uid(1) and message 11 match the key of the reaction stored just above, so the
    // menu is drawn for a message the user has already reacted to.
    MenuMessage m{uid(1), 11, lang == "en" ? "Are we still meeting?" : "Мы ещё встречаемся?", false, false, true};
    sc.shot("message-menu", ImVec2(520, 440), [&] {
      label(m.text);
      if (open) ImGui::OpenPopup("menu");
      open = false;
      // Fixes the popup's place, which ImGui would otherwise take from the mouse position.
      ImGui::SetNextWindowPos(ImVec2(60, 80));
      if (ImGui::BeginPopup("menu")) {
        (void)render_message_context_menu(s, m);
        ImGui::EndPopup();
      }
    });
    // Looking the text up by its key lets one check hold in both languages, since tr() follows the
    // language set by the Scene.
    EXPECT_NE(sc.driver.recorder().find(tr("gui-app-render-message-bubble-11")), nullptr);

    // This sender also goes to the viewer and both dialogs further down, so the channel has to
    // live until the end of the pass.
    auto [tx, rx] = make_channel<backend::BackendCommand>();
    s.mention_only_conversations.insert(uid(1));
    // The message menu's shot left the flag false, so it is raised again for this popup.
    open = true;
    sc.shot("chat-more-menu", ImVec2(520, 440), [&] {
      label("bob");
      if (open) ImGui::OpenPopup("more");
      open = false;
      ImGui::SetNextWindowPos(ImVec2(60, 80));
      if (ImGui::BeginPopup("more")) {
        render_chat_more_menu(s, tx, uid(1), std::nullopt, "bob");
        ImGui::EndPopup();
      }
    });
    EXPECT_NE(sc.driver.recorder().find(tr("gui-app-render-chat-17")), nullptr);

    // The image viewer over the window.
    s.chat_messages[uid(1)] = {{12, wire::file_ref_json(file_ref(33, "p.jpg", "image/jpeg", 4000))},
                               {13, lang == "en" ? "Shall we take the early train?" : "Поедем ранним поездом?"}};
    auto photo = landscape(800, 600);
    TextureId photo_texture = s.load_texture("chat-image", photo);
    // Message id 12 ties the setup together: the file message in chat_messages, this texture and
    // the image_viewer pair all use it with uid(1).
    s.message_images[uid(1)][12] = photo_texture;
    // The recorded size has to match the 800 by 600 picture loaded above.
    s.texture_sizes[photo_texture] = {800, 600};
    s.image_viewer = std::pair{uid(1), std::int64_t{12}};
    // The viewer and the dialogs are drawn straight into the frame instead of through shot(),
    // which would wrap them in a window of its own. Each frame gets a fresh ModalLayer.
    sc.driver.run_frames(4, [&] {
      ModalLayer layer;
      image_viewer(s, tx, layer);
    });
    // Checked before the screenshot, so no picture is written when the viewer did not appear.
    ASSERT_NE(sc.driver.recorder().find(tr("gui-app-render-image-viewer-1")), nullptr);
    sc.driver.screenshot(fmt::format("image-viewer-{}", lang), [&] {
      ModalLayer layer;
      image_viewer(s, tx, layer);
    });
    s.image_viewer.reset();

    // The forward and report dialogs.
    s.conversation_list = {{uid(2), "anna"}, {uid(3), "bob"}, {uid(4), "carol"}, {uid(5), "team"}};
    // Only bob and carol have display names; anna, the Scene's own username, and team have none,
    // so the list mixes both cases.
    s.display_names_by_username = {{"bob", "Bob Stone"}, {"carol", "Carol Diaz"}};
    // Message 13 is the text message stored next to the photo for the viewer, and the report
    // dialog uses it again.
    s.forward_dialog.message = std::pair{uid(1), std::int64_t{13}};
    // uid(4) is carol in the list above, so the dialog is drawn with one conversation already
    // chosen.
    s.forward_dialog.chosen = {uid(4)};
    sc.driver.run_frames(4, [&] {
      ModalLayer layer;
      forward_dialog(s, tx, layer);
    });
    ASSERT_NE(sc.driver.recorder().find(tr("gui-app-render-forward-dialog-1")), nullptr);
    sc.driver.screenshot(fmt::format("forward-dialog-{}", lang), [&] {
      ModalLayer layer;
      forward_dialog(s, tx, layer);
    });
    // Clears the message and the chosen set together, so no forward state remains while the report
    // dialog is drawn.
    s.forward_dialog = {};
    s.report_dialog = std::pair{uid(1), std::int64_t{13}};
    sc.driver.run_frames(4, [&] {
      ModalLayer layer;
      report_dialog(s, tx, layer);
    });
    ASSERT_NE(sc.driver.recorder().find(tr("gui-app-render-report-dialog-5")), nullptr);
    sc.driver.screenshot(fmt::format("report-dialog-{}", lang), [&] {
      ModalLayer layer;
      report_dialog(s, tx, layer);
    });
    s.report_dialog.reset();
  }
}

}  // namespace bubble_render_test
}  // namespace ravik::gui
