// The composer against the loopback node: the window of one user (its commands handed to a real
// backend) and a second user's backend that receives what the window sends.
#include <imgui.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "backend/message_support.h"
#include "core/voice/voice_message.h"
#include "gui/backend/attachments.h"
#include "gui/backend/files_state.h"
#include "gui/backend/media_prep.h"
#include "gui/screens/composer.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/shared_data.h"
#include "support/ui_driver.h"
#include "support/x11_clipboard_owner.h"
#include "support/x11_session.h"

// PNG encoder of stb_image_write, declared here by hand because the headers included above do not
// offer it. It returns a malloc'd buffer and writes its length to out_len; the caller must release
// it with free.
extern "C" unsigned char* stbi_write_png_to_mem(const unsigned char* pixels, int stride_bytes, int x, int y, int n,
                                                int* out_len);

namespace ravik::gui {
namespace composer_live_test {

using namespace std::chrono_literals;
using backend::testing::Backend;
using testing::LogicDriver;
namespace cmd = backend::command;
namespace ev = backend::event;
namespace fs = std::filesystem;

// Only what the composer sends goes on to the backend: nothing else the window asks for reaches
// any node.
bool composer_command(const backend::BackendCommand& c) {
  // Typing notices pass as well: bob's side waits for NewMessages events, so they do not disturb
  // next_text(). SendPhoto and SendFile are not in the list, so a test that attaches a file would
  // have its command dropped in frames() until it is added here.
  return std::holds_alternative<cmd::SendText>(c) || std::holds_alternative<cmd::SendVoiceMessage>(c) ||
         std::holds_alternative<cmd::SendPastedImage>(c) || std::holds_alternative<cmd::SendTyping>(c);
}

// Joins a window on the logic tier to two real backends on one node. A test acts on the window,
// frames() hands the resulting commands to alice, and next_text() or next_file() waits for what
// bob receives. Member order matters: members are destroyed in reverse, so both backends stop
// before the directory and the node they use go away.
struct Live {
  backend::testing::EnglishTexts english;
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  Backend alice, bob;
  Uuid conversation;
  LogicDriver driver;
  testing::AppFixture f;
  ChatState* s = nullptr;
  // The composer's clock stands still unless a test moves it, so recording lengths do not depend
  // on how fast the frames run.
  std::chrono::steady_clock::time_point now{std::chrono::seconds(9000)};

  Live() {
    // The accounts and the conversation must exist before the window signs in: the window gets the
    // same conversation and user ids that alice's backend knows, otherwise its commands would name
    // a conversation unknown to the node.
    auto me = backend::testing::sign_up(alice, node, dir.path() / "a", "alice");
    backend::testing::sign_up(bob, node, dir.path() / "b", "bob");
    conversation = backend::testing::start_between(alice, bob, "bob");
    s = &f.sign_in("alice", {{conversation, "bob"}}, me.user_id);
    s->selected_conversation = conversation;
    s->composer.now = [this] { return now; };
    frames();
  }
  void frames(int n = 3) {
    driver.run_frames(n, [&] {
      f.app().logic();
      f.app().ui();
    });
    // Commands are collected after all n frames have run, so one raised in the first frame still
    // leaves within the same call. Nothing reaches the node unless frames() is called after the
    // action.
    for (auto& c : f.commands()) {
      if (composer_command(c)) alice.send(std::move(c));
    }
  }
  bool click(std::string_view label, std::optional<WidgetRole> role = std::nullopt) {
    bool ok = driver.click(label, role);
    frames(4);
    return ok;
  }
  void type_and_enter(const std::string& text) {
    // The idle frames keep this click apart from the one before, which would otherwise read as a
    // double click. A failed ASSERT leaves only this helper; the test itself goes on.
    frames(20);
    ASSERT_TRUE(click("composer", WidgetRole::TextField));
    driver.type(text);
    frames(2);
    driver.press_key(ImGuiKey_Enter);
    frames(3);
  }
  // The text of bob's next message in the conversation.
  std::string next_text() {
    // Batches of other conversations and empty ones are passed over. Only the front message of a
    // batch is returned and the rest is dropped, so tests read each message before they send the
    // next.
    for (;;) {
      auto m = bob.next_of<ev::NewMessages>(60s);
      if (m.conversation_id == conversation && !m.messages.empty()) return m.messages.front().text;
    }
  }
  wire::FileRef next_file() {
    std::string text = next_text();
    // An exception stands in for an ASSERT, which cannot be used in a function that returns a
    // value.
    auto file = backend::displayed_file_ref(text);
    if (!file) throw std::runtime_error("not a file message: " + text);
    return *file;
  }
  Bytes downloaded(const wire::FileRef& file) {
    const fs::path path = dir.path() / "b" / "files" / file.blob_id.to_string();
    // The file may already be on disk while its transfer still has a status, so both conditions
    // must hold before it is read. The wait is an EXPECT, so after a timeout the read is still
    // tried.
    EXPECT_TRUE(backend::testing::eventually(
        [&] { return fs::is_regular_file(path) && !backend::files_state().file_status(file.blob_id); }, 60s))
        << "the attachment was not stored";
    return ravik::testing::read_file_bytes(path);
  }
};

TEST(ComposerLive, TypedLatinAndCyrillicArriveUntrimmedAndBlankTextSendsNothing) {
  Live l;
  l.type_and_enter("  Hello, Bob  ");
  EXPECT_EQ(l.next_text(), "  Hello, Bob  ");
  l.type_and_enter("   ");
  EXPECT_EQ(l.s->composer_text, "   ");
  // Emptied by hand because blank text stays in the field after Enter; the next key press has to
  // meet a truly empty field.
  l.s->composer_text.clear();
  l.frames();
  l.driver.press_key_with(ImGuiKey_Enter, false, true);  // nothing typed: Shift+Enter sends nothing
  l.frames(3);
  l.frames(20);
  ASSERT_TRUE(l.click("composer", WidgetRole::TextField));
  l.driver.type(" Привет, Боб! ");
  l.frames(2);
  l.driver.press_key_with(ImGuiKey_Enter, false, true);
  l.frames(3);
  // Had the blank text gone out, it would arrive first.
  EXPECT_EQ(l.next_text(), " Привет, Боб! ");
}

TEST(ComposerLive, AToneRecordingArrivesAsAVoiceMessageAndACancelledOneNever) {
  ::setenv("RAVIK_VOICE_TEST_TONE", "1", 1);
  Live l;
  // Cancelled after ten seconds on the composer's clock: nothing goes out.
  ASSERT_TRUE(l.click("🎤", WidgetRole::Button));
  // The status text is printed on failure because a capture that cannot start reports its reason
  // there.
  ASSERT_TRUE(l.s->recording.has_value()) << l.s->status_text;
  l.now += 10s;
  l.frames();
  ASSERT_TRUE(l.click(tr("gui-app-render-chat-33"), WidgetRole::Button));
  EXPECT_FALSE(l.s->recording.has_value());

  ASSERT_TRUE(l.click("🎤", WidgetRole::Button));
  ASSERT_TRUE(l.s->recording.has_value());
  // The deadline uses the real clock, not l.now: the samples come from a running capture, and
  // moving the composer's clock would not bring them any sooner.
  auto until = std::chrono::steady_clock::now() + 60s;
  while (l.s->recording->samples.size() < 48000 && std::chrono::steady_clock::now() < until) l.frames(1);
  ASSERT_GE(l.s->recording->samples.size(), 48000U);
  ASSERT_TRUE(l.click(tr("gui-app-render-chat-41"), WidgetRole::Button));
  ::unsetenv("RAVIK_VOICE_TEST_TONE");
  // This also checks the cancel: had the first recording been sent, it would arrive here, too
  // short for the length checked below.
  const wire::FileRef file = l.next_file();
  EXPECT_EQ(file.mime, "audio/webm");
  auto decoded = voice::decode_voice(l.downloaded(file));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  // The decoded clip may be up to 960 samples shorter than the second recorded, 20 ms at 48 kHz,
  // so 47040 samples are enough.
  EXPECT_GE(decoded->size(), 48000U - 960U);
}

TEST(ComposerLive, AClipboardPictureIsPastedConfirmedAndArrivesAsAPhotoAndCancelSendsNothing) {
  testing::X11Session x;
  if (!x.missing().empty()) GTEST_SKIP() << "X11 tier: " << x.missing();
  ::setenv("DISPLAY", x.display().c_str(), 1);
  std::vector<std::uint8_t> rgba(64 * 48 * 4);
  // Every fourth byte is alpha and stays opaque; the others wrap at 256, so byte 40 becomes 280 -
  // 256 = 24. The varied bytes keep the picture from being one flat colour.
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : i * 7);
  int len = 0;
  unsigned char* mem = stbi_write_png_to_mem(rgba.data(), 64 * 4, 64, 48, 4, &len);
  std::vector<std::uint8_t> png(mem, mem + len);
  std::free(mem);
  testing::X11ClipboardOwner owner(x.display(), png, 1 << 20);
  // The paste must wait until the owner can serve the picture, or the window would find an empty
  // clipboard.
  ASSERT_TRUE(backend::testing::eventually([&] { return owner.ready(); }, 10s));

  Live l;
  auto paste = [&] {
    l.driver.press_key_with(ImGuiKey_V, true, false);
    l.frames(4);
    // The picture is read off the UI thread and offered by a later frame.
    (void)backend::testing::eventually(
        [&] {
          // The poll itself runs the frames, since without them the finished picture would never
          // be taken up. A timeout is ignored here; the callers assert the stage.
          l.frames(1);
          return l.s->paste_confirm.stage == PasteConfirmState::Stage::Shown;
        },
        10s);
    l.frames(2);
  };
  paste();
  ASSERT_EQ(l.s->paste_confirm.stage, PasteConfirmState::Stage::Shown);
  EXPECT_NE(l.driver.recorder().find("64 × 48"), nullptr);
  ASSERT_TRUE(l.click(tr("gui-app-render-chat-33"), WidgetRole::Button));
  EXPECT_EQ(l.s->paste_confirm.stage, PasteConfirmState::Stage::None);

  paste();
  ASSERT_EQ(l.s->paste_confirm.stage, PasteConfirmState::Stage::Shown);
  ASSERT_TRUE(l.click(tr("gui-app-render-paste-confirm-2"), WidgetRole::Button));
  // The cancelled paste sent nothing: the first message to arrive is the photo.
  const wire::FileRef file = l.next_file();
  // The clipboard held a PNG and a photo.jpg arrives, so only the dimensions are compared below,
  // not the pixels.
  EXPECT_EQ(file.name, "photo.jpg");
  auto header = backend::read_image_header(l.downloaded(file));
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->width, 64U);
  EXPECT_EQ(header->height, 48U);
}

}  // namespace composer_live_test
}  // namespace ravik::gui
