// The pieces of a bubble around its text, on the logic tier: sizes, statuses, chips, quotes,
// preview cards, voice rows, the built-in emoji and saving through the stand-in file dialog.
#include "gui/screens/bubble_parts.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <imgui.h>

#include <gtest/gtest.h>

#include "gui/screens/bubble_attachment.h"
#include "gui/screens/message_dialogs.h"
#include "gui/state/emoji_font.h"
#include "gui/widgets/emoji_images.h"
#include "gui/widgets/emoji_text.h"
#include "gui/widgets/paint.h"
#include "i18n/i18n.h"
#include "base/channel.h"
#include "core/wire/b64.h"
#include "core/wire/file_ref.h"
#include "core/wire/local_copy.h"
#include "gui/backend/media_prep.h"
#include "gui/backend/voice_clips.h"
#include "support/app_fixture.h"
#include "backend/image_support.h"
#include "support/attachment_support.h"
#include "support/picture_service.h"
#include "support/stand_in_file_dialogs.h"
#include "support/temp_dir.h"
#include "support/ui_driver.h"

namespace ravik::gui {
namespace bubble_parts_test {

using testing::LogicDriver;
using testing::StandInFileDialogs;
namespace fs = std::filesystem;

// Draws the parts of a message bubble frame by frame through a test driver, then checks what the
// recorder noted and clicks on it. The fixtures share one chat state per test, whose texture
// loader merely counts uploads, so the list of uploaded names shows what was decoded and how
// often. Attachments count as downloaded once their bytes lie in a temporary directory that the
// process-wide files state points to. Where a bubble needs the backend, drawing sends a command
// into a channel, the test has it answered, and a later frame picks the result up. That is why
// many tests repeat the order draw, serve, draw.
common::Uuid id(std::uint8_t n) { return testing::test_uuid(n); }

// A chat state without a sign-in, its textures made by a counting loader.
struct Bubble {
  // The texture loader set up here captures this object's address, so a Bubble must stay where it
  // was built and not be copied or moved.
  Bubble() {
    i18n::set_language("en");
    s.palette = palette_named("classic");
    s.own_user_id = id(9);
    s.load_texture = [this](std::string_view name, const backend::RgbaImage& image) {
      names.emplace_back(name);
      sizes.emplace_back(image.width, image.height);
      // The id is the count after the append, so ids start at 1 and texture n has its name and
      // size at index n - 1. Tests rely on this to get from an id to its upload and back.
      return static_cast<TextureId>(names.size());
    };
  }
  // Draws `body` inside a plain window for n frames.
  void frames(int n, const std::function<void()>& body) {
    driver.run_frames(n, [&] {
      // Position and size are set again for each frame, so an item recorded in one frame is still
      // in the same place when a click on it is handled in the next.
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(800, 600));
      ImGui::Begin("bubble");
      body();
      // ImGui wants one End for each Begin, whatever Begin returned, so the body must not leave
      // the window early by throwing.
      ImGui::End();
    });
  }
  LogicDriver driver;
  ChatState s;
  std::vector<std::string> names;
  // Runs parallel to the names: both get one entry per upload, so one index serves both lists.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
};

// The blob number becomes the blob id, under which the files state keeps download statuses. Files
// that must not share a status or a stored copy need different numbers.
wire::FileRef file_ref(std::uint8_t blob, std::string name, std::string mime, std::uint64_t size) {
  return testing::test_file_ref(id(blob), std::move(name), std::move(mime), size);
}

// The files directory of the process-wide files state for one test, emptied afterwards.
struct FilesDir {
  FilesDir() { backend::files_state().set_files_dir(dir.path()); }
  // A destructor's body runs before the members are destroyed, so the global state stops pointing
  // at the directory before the directory object goes. Statuses set by a test are cleared by that
  // test.
  ~FilesDir() { backend::files_state().set_files_dir(std::nullopt); }
  // Makes `content` the stored copy of the attachment, as a finished download does.
  void store(const wire::FileRef& file, std::string_view content) { testing::store_local_copy(dir.path(), file, content); }
  ravik::testing::TempDir dir;
};

// `count` small photos (64 x 32) stored in `dir` under blobs first, first + 1, ...; their bodies.
std::vector<std::string> stored_small_photos(FilesDir& dir, std::uint8_t first, std::uint8_t count) {
  // Encoded once; the same bytes are stored under each blob. Decoded, one photo takes 64 * 32 * 4
  // = 8192 bytes, the unit in which the budget tests count.
  auto jpeg = backend::encode_jpeg(backend::RgbaImage{Bytes(64 * 32 * 4, 90), 64, 32}, 80);
  EXPECT_TRUE(jpeg.has_value());
  std::vector<std::string> bodies;
  // The failed expectation above does not stop the function, so the loop tests jpeg itself.
  // Without a picture the list stays empty and the callers' size assertion ends the test.
  for (std::uint8_t n = 0; jpeg && n < count; ++n) {
    // Adding two uint8_t values gives an int, hence the cast back. The sum has to stay below 256,
    // or blob numbers would wrap and collide.
    auto file = file_ref(static_cast<std::uint8_t>(first + n), "p.jpg", "image/jpeg", jpeg->size());
    dir.store(file, std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()));
    // The body is the JSON form of the file reference, which is what a message's text holds when
    // it carries an attachment.
    bodies.push_back(wire::file_ref_json(file));
  }
  return bodies;
}

TEST(FileSize, BytesKilobytesAndMegabytesWithOneDecimal) {
  i18n::set_language("en");
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // The unit is chosen before rounding: 1048575 bytes is still below a megabyte and prints as
  // 1024.0 KB. 1310720 / 1048576 is exactly 1.25, a tie that goes to the even digit, 1.2. There is
  // no unit above MB, so 5 GiB reads 5120.0 MB.
  for (const Case& c : {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1024, "1.0 KB"}, Case{1536, "1.5 KB"},
                        Case{1048575, "1024.0 KB"}, Case{1048576, "1.0 MB"}, Case{1310720, "1.2 MB"},
                        Case{5ULL << 30, "5120.0 MB"}}) {
    EXPECT_EQ(format_file_size(c.bytes), c.text) << c.bytes;
  }
}

TEST(FileStatus, MissingTextsFollowTheDownloadState) {
  i18n::set_language("en");
  using Kind = backend::FileStatus::Kind;
  EXPECT_EQ(file_missing_text(std::nullopt), tr("gui-app-file-missing-text-3"));
  // A running download reads the same as a file with no status at all; the counts 1 of 3 do not
  // appear in this text.
  EXPECT_EQ(file_missing_text(backend::FileStatus{Kind::kProgress, 1, 3, {}}), tr("gui-app-file-missing-text-3"));
  EXPECT_EQ(file_missing_text(backend::FileStatus{Kind::kGone, 0, 0, {}}), tr("gui-app-file-missing-text-1"));
  // The failed state is the one that carries its reason into the sentence.
  EXPECT_EQ(file_missing_text(backend::FileStatus{Kind::kFailed, 0, 0, "timed out"}),
            format_message("en", "gui-app-file-missing-text-2", {{"e", "timed out"}}));
}

TEST(FileStatus, ProgressIsTruncatedAndRetryAsksOnceForTheSameFile) {
  Bubble b;
  FilesDir dir;
  using Kind = backend::FileStatus::Kind;
  auto file = file_ref(1, "report.pdf", "application/pdf", 3000);
  auto& files = backend::files_state();
  std::vector<backend::BackendCommand> asked;
  auto draw = [&] {
    // The call returns a command just in the frame that sees the click, so the answers are
    // collected across frames instead of keeping the last one.
    if (auto c = render_file_status(file, Rgba{200, 200, 200, 255})) asked.push_back(*c);
  };
  // 1 of 3 parts is 33.3 percent, shown as 33.
  files.set_status(file.blob_id, {Kind::kProgress, 1, 3, {}});
  b.frames(2, draw);
  EXPECT_NE(b.driver.recorder().find(format_message("en", "gui-app-render-file-status-1", {{"pct", "33"}})), nullptr);
  // A total of 0 must not be divided by; the row shows 0 percent until the total is known.
  files.set_status(file.blob_id, {Kind::kProgress, 0, 0, {}});
  b.frames(2, draw);
  EXPECT_NE(b.driver.recorder().find(format_message("en", "gui-app-render-file-status-1", {{"pct", "0"}})), nullptr);
  files.set_status(file.blob_id, {Kind::kFailed, 0, 0, "broken"});
  b.frames(2, draw);
  // Drawing a failed status is not enough to start a new download: the request has to come from
  // the button.
  EXPECT_TRUE(asked.empty());
  ASSERT_TRUE(b.driver.click(tr("gui-app-render-file-status-4"), WidgetRole::Button));
  // Three more frames are drawn after the click, yet one command is expected, so the button must
  // not repeat its request while the status still says failed.
  b.frames(3, draw);
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(std::get<backend::command::DownloadFile>(asked[0]).file, file);
  // The files state outlives this test, and a status left behind would be seen by a later test
  // that uses the same blob number.
  files.clear_status(file.blob_id);
}

TEST(SaveAttachment, CopiesTheStoredFileOrSaysWhyItCannot) {
  Bubble b;
  FilesDir dir;
  auto dialogs = std::make_shared<StandInFileDialogs>();
  b.s.file_dialogs = dialogs;
  auto file = file_ref(2, "notes.txt", "text/plain", 5);
  using Kind = backend::FileStatus::Kind;
  // Not on this computer: no dialog opens.
  backend::files_state().set_status(file.blob_id, {Kind::kFailed, 0, 0, "refused"});
  // The stored copy is looked for before the dialog service is asked, so the user does not pick a
  // place for a file that cannot be copied. The reason comes from the download status.
  auto r = save_attachment_as(b.s, file.name, file);
  EXPECT_EQ(r.kind, SaveResult::Kind::Failed);
  EXPECT_EQ(r.error, format_message("en", "gui-app-file-missing-text-2", {{"e", "refused"}}));
  backend::files_state().clear_status(file.blob_id);
  // With the status cleared, the error falls back to the text for a file that has not arrived yet.
  EXPECT_EQ(save_attachment_as(b.s, file.name, file).error, tr("gui-app-file-missing-text-3"));
  EXPECT_TRUE(dialogs->asked().empty());

  dir.store(file, "hello");
  ASSERT_TRUE(backend::files_state().downloaded_file_path(file).has_value());
  EXPECT_EQ(save_attachment_as(b.s, file.name, file).kind, SaveResult::Kind::Cancelled);
  fs::path target = dir.dir.path() / "out.txt";
  dialogs->answer(target.string());
  auto saved = save_attachment_as(b.s, file.name, file);
  EXPECT_EQ(saved.kind, SaveResult::Kind::Saved);
  EXPECT_EQ(saved.path, target.string());
  std::ifstream in(target);
  std::string copied((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(copied, "hello");
  // The cancelled and the completed save each opened a dialog; the two attempts before the file
  // was stored opened none.
  ASSERT_EQ(dialogs->asked().size(), 2U);
  EXPECT_EQ(dialogs->asked()[1].suggested_name, "notes.txt");
  // A place that cannot be written is the copy's own error.
  dialogs->answer((dir.dir.path() / "missing" / "out.txt").string());
  auto failed = save_attachment_as(b.s, file.name, file);
  // The directory in the chosen path does not exist and is not created. The wording of the error
  // comes from the copy, so just its presence is checked.
  EXPECT_EQ(failed.kind, SaveResult::Kind::Failed);
  EXPECT_FALSE(failed.error.empty());
  // With no dialog service at all the user is told so, not left with nothing.
  b.s.file_dialogs.reset();
  auto none = save_attachment_as(b.s, file.name, file);
  EXPECT_EQ(none.kind, SaveResult::Kind::Failed);
  EXPECT_EQ(none.error, tr("gui-file-dialog-none"));
}

TEST(FileRow, VideoGetsOpenAndSaveOnceStoredOthersOnlySave) {
  Bubble b;
  FilesDir dir;
  std::vector<std::string> opened;
  b.s.open_in_desktop = [&](std::string_view t) { opened.emplace_back(t); };
  struct Case {
    const char* mime;
    bool open;
  };
  std::uint8_t blob = 10;
  // The type needs the full "video/" form: a bare "video" gets no Open button, just like audio.
  for (const Case& c : {Case{"video/mp4", true}, Case{"video", false}, Case{"audio/ogg", false}}) {
    SCOPED_TRACE(c.mime);
    // A new blob number per case keeps the copy stored for the previous case from making this file
    // look downloaded.
    auto file = file_ref(blob++, "clip.bin", c.mime, 2048);
    b.frames(2, [&] { (void)render_file_row(b.s, id(1), 7, file, Rgba{230, 230, 230, 255}); });
    // Before the file is stored the row already shows the size, which it takes from the reference,
    // but offers no Save.
    EXPECT_EQ(b.driver.recorder().find(tr("gui-app-render-home-menu-3")), nullptr);
    EXPECT_NE(b.driver.recorder().find("2.0 KB"), nullptr);
    // One byte is stored although the reference says 2048. The buttons appear all the same, so
    // they depend on the copy being there, not on its length.
    dir.store(file, "x");
    b.frames(2, [&] { (void)render_file_row(b.s, id(1), 7, file, Rgba{230, 230, 230, 255}); });
    EXPECT_NE(b.driver.recorder().find(tr("gui-app-render-home-menu-3")), nullptr);
    EXPECT_EQ(b.driver.recorder().find(tr("gui-app-render-bubble-content-3")) != nullptr, c.open);
  }
}

TEST(Reactions, OnlyTheQuickFiveInTheirOrderWithCountsAndMine) {
  // The map sorts by the bytes of the emoji, which puts the hearts before the thumbs-up. The
  // expected chips have the thumbs-up first, so their order must come from the list of quick
  // reactions and not from the map.
  std::map<std::string, UuidSet> reactions;
  reactions["\u2764\uFE0F"] = {id(1), id(9)};
  reactions["\U0001F389"] = {id(2)};      // not a quick reaction
  reactions["\u2764"] = {id(3)};           // the heart without its variation selector
  reactions["\U0001F622"] = {id(4)};
  reactions["\U0001F44D"] = {id(5)};
  reactions["\U0001F602"] = {};            // emptied by a removal
  auto chips = reaction_chips(&reactions, id(9));
  // The heart counts users 1 and 9 and is marked because 9 is the asking user. User 3's heart
  // lacks the variation selector, is a different key and is not added in, or the count would be 3.
  // The emptied set gives no chip instead of one with a zero.
  std::vector<ReactionChip> want = {
      {"\U0001F44D", 1, false}, {"\u2764\uFE0F", 2, true}, {"\U0001F622", 1, false}};
  EXPECT_EQ(chips, want);
  // A message without reactions may be passed as a null pointer.
  EXPECT_TRUE(reaction_chips(nullptr, id(9)).empty());
}

TEST(Reactions, ChipColoursByOwnerAndChoice) {
  const auto& p = palette_named("classic");
  // The first flag picks the pair of palette entries (4 and 10, or 12 and 11). The second picks
  // between a faded accent for a chosen chip and the plain background colour for the others.
  EXPECT_EQ(reaction_chip_colour(p, true, true), scaled(p.color(4), 0.35F));
  EXPECT_EQ(reaction_chip_colour(p, false, true), scaled(p.color(12), 0.55F));
  EXPECT_EQ(reaction_chip_colour(p, true, false), p.color(10));
  EXPECT_EQ(reaction_chip_colour(p, false, false), p.color(11));
}

TEST(Reactions, AClickedChipGivesItsEmojiAndBuiltInPicturesAreMadeOnce) {
  Bubble b;
  std::map<std::string, UuidSet> reactions;
  reactions["\U0001F44D"] = {id(1)};
  reactions["\U0001F62E"] = {id(1), id(2), id(3)};
  std::optional<std::string> clicked;
  auto draw = [&] {
    // The row returns an emoji in the frame of the click and nothing afterwards. Assigning the
    // result unconditionally would lose the click in the next frame.
    if (auto e = render_reaction_row(b.s, &reactions, false, "m1")) clicked = e;
  };
  b.frames(3, draw);
  // Three frames were drawn but there is one upload per emoji: the chat state keeps the textures
  // between frames.
  EXPECT_EQ(b.names, (std::vector<std::string>{"emoji-\U0001F44D", "emoji-\U0001F62E"}));
  EXPECT_EQ(b.sizes[0], (std::pair<std::uint32_t, std::uint32_t>{72, 72}));
  // A chip is recorded under its emoji, a space and the number of users, here 3.
  ASSERT_TRUE(b.driver.click("\U0001F62E 3", WidgetRole::Button));
  b.frames(3, draw);
  EXPECT_EQ(clicked, "\U0001F62E");
  EXPECT_EQ(b.names.size(), 2U);
}

TEST(EmojiImages, SixBuiltInsTheHeartOnlyWithItsSelector) {
  // These are the five quick reactions and one more, U+1F642. The heart is listed with its
  // variation selector because the lookup compares the whole sequence.
  for (std::string_view e : {"\u2764\uFE0F", "\U0001F44D", "\U0001F602", "\U0001F62E", "\U0001F622", "\U0001F642"}) {
    ASSERT_TRUE(has_builtin_emoji(e)) << e;
    auto picture = builtin_emoji_picture(e);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->width, 72U);
    EXPECT_EQ(picture->height, 72U);
    EXPECT_EQ(picture->pixels.size(), 72U * 72U * 4U);
  }
  EXPECT_FALSE(has_builtin_emoji("\u2764"));
  EXPECT_FALSE(has_builtin_emoji("\U0001F389"));
  Bubble b;
  // An emoji without a built-in picture gives no texture and uploads nothing, which is why the
  // list of names below holds a single entry.
  EXPECT_FALSE(emoji_texture(b.s.load_texture, b.s.builtin_emoji, "\u2764").has_value());
  auto first = emoji_texture(b.s.load_texture, b.s.builtin_emoji, "\U0001F642");
  // The second call finds the texture in the state's cache and returns the same id without another
  // upload.
  auto second = emoji_texture(b.s.load_texture, b.s.builtin_emoji, "\U0001F642");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first, second);
  EXPECT_EQ(b.names, (std::vector<std::string>{"emoji-\U0001F642"}));
}

TEST(EmojiImages, ButtonShowsPictureAndCountOrTextAndCount) {
  Bubble b;
  b.frames(2, [&] {
    (void)emoji_image(b.s, "\U0001F642", 3, false, "a");
    (void)emoji_image(b.s, "\U0001F389", 3, false, "b");
  });
  // The label is the same whether the button shows a picture or text, so tests and clicks need not
  // know which one was drawn.
  EXPECT_NE(b.driver.recorder().find("\U0001F642 3"), nullptr);
  EXPECT_NE(b.driver.recorder().find("\U0001F389 3"), nullptr);
  // Only the built-in one became a picture.
  EXPECT_EQ(b.names, (std::vector<std::string>{"emoji-\U0001F642"}));
}

TEST(EmojiText, RunsSplitAtEmojiThatTheAtlasCannotDraw) {
  using Runs = std::vector<TextRun>;
  // The flag marks a run that has to be drawn as a picture. The space after the emoji belongs to
  // the text run, so joining the runs gives the spacing back.
  EXPECT_EQ(split_emoji_runs("\U0001F4BE Save"), (Runs{{true, "\U0001F4BE"}, {false, " Save"}}));
  // U+21A9 can be drawn from the font atlas and therefore stays in the text, in one run with the
  // word.
  EXPECT_EQ(split_emoji_runs("\u21A9 Reply"), (Runs{{false, "\u21A9 Reply"}}));
  // The heart stays text as well, but its variation selector is dropped from the run, so the run
  // is three bytes shorter than the input.
  EXPECT_EQ(split_emoji_runs("a\u2764\uFE0Fb"), (Runs{{false, "a\u2764b"}}));
  // A skin tone and a joined sequence stay one picture.
  EXPECT_EQ(split_emoji_runs("\U0001F44D\U0001F3FD!"), (Runs{{true, "\U0001F44D\U0001F3FD"}, {false, "!"}}));
  EXPECT_EQ(split_emoji_runs("\U0001F469\u200D\U0001F4BB"), (Runs{{true, "\U0001F469\u200D\U0001F4BB"}}));
  // Two emoji side by side without a joiner are two pictures, not one run with both.
  EXPECT_EQ(split_emoji_runs("\U0001F4CE\U0001F3AC"), (Runs{{true, "\U0001F4CE"}, {true, "\U0001F3AC"}}));
}

TEST(EmojiText, TheColourFontGivesPicturesAndLabelsCarryThem) {
  auto picture = render_emoji_picture("\U0001F4CE", 32);
  ASSERT_TRUE(picture.has_value()) << "fonts-noto-color-emoji is needed";
  EXPECT_EQ(picture->width, 32U);
  std::size_t opaque = 0;
  // Pixels are four bytes with alpha last, so the loop starts at 3 and steps by 4. Over 128 of the
  // 1024 pixels must be mostly opaque, which an empty or nearly empty picture would not reach.
  for (std::size_t i = 3; i < picture->pixels.size(); i += 4) opaque += picture->pixels[i] > 128 ? 1 : 0;
  EXPECT_GT(opaque, 32U * 32U / 8);
  // A letter gives no picture even though the font is available; plain text is left to the atlas.
  EXPECT_FALSE(render_emoji_picture("a", 32).has_value());
  Bubble b;
  b.frames(2, [&] {
    emoji_label(b.s, "\U0001F3A4 0:42");
    (void)emoji_button(b.s, "\U0001F4BE Save");
  });
  EXPECT_NE(b.driver.recorder().find("\U0001F3A4 0:42", WidgetRole::Label), nullptr);
  EXPECT_NE(b.driver.recorder().find("\U0001F4BE Save", WidgetRole::Button), nullptr);
  // Pictures from the colour font carry the prefix "emoji-font-", which sets them apart from the
  // built-in "emoji-" ones. Each is uploaded once over the two frames, and the digits and words
  // cause no upload.
  EXPECT_EQ(b.names, (std::vector<std::string>{"emoji-font-\U0001F3A4", "emoji-font-\U0001F4BE"}));
}

TEST(ReplyQuote, ShowsTheFirstEightyCharactersAndReportsAClick) {
  Bubble b;
  std::string quoted;
  // This letter takes two bytes in UTF-8, so the text has 100 characters in 200 bytes. A cut
  // counted in bytes would show 40 letters instead of 80.
  for (int i = 0; i < 100; ++i) quoted += "ж";
  std::string first80;
  for (int i = 0; i < 80; ++i) first80 += "ж";
  bool clicked = false;
  // The quote is drawn on the left of the ||. The other way round, a remembered click would skip
  // the call and the quote would vanish from later frames.
  auto draw = [&] { clicked = render_reply_quote("", quoted, false, b.s.palette) || clicked; };
  b.frames(2, draw);
  ASSERT_NE(b.driver.recorder().find("quote: " + first80), nullptr);
  ASSERT_TRUE(b.driver.click("quote: " + first80));
  b.frames(3, draw);
  EXPECT_TRUE(clicked);
}

TEST(LinkPreview, PictureSizeStaysInsideTheCard) {
  struct Case {
    float w, h, width, want_w, want_h;
  };
  // The first picture is limited by its height: 180 / 300 = 0.6, so 400 becomes 240. The second
  // fits and is not enlarged. The third is limited by the card's width: 260 / 1000 = 0.26 gives
  // 260 x 26.
  for (const Case& c : {Case{400, 300, 260, 240, 180}, Case{100, 50, 260, 100, 50}, Case{1000, 100, 260, 260, 26}}) {
    auto [w, h] = preview_picture_size(c.w, c.h, c.width);
    EXPECT_NEAR(w, c.want_w, 0.01) << c.w << "x" << c.h;
    EXPECT_NEAR(h, c.want_h, 0.01) << c.w << "x" << c.h;
  }
}

TEST(LinkPreview, CardDecodesItsPictureOnceAndOpensTheLink) {
  Bubble b;
  std::vector<std::string> opened;
  b.s.open_in_desktop = [&](std::string_view t) { opened.emplace_back(t); };
  common::Preview p;
  p.url = "https://example.org/a";
  p.title = "A page";
  p.site = "";
  p.description = std::string(300, 'd');
  auto jpeg = backend::encode_jpeg(backend::RgbaImage{Bytes(8 * 4 * 4, 180), 8, 4}, 80);
  ASSERT_TRUE(jpeg.has_value());
  p.image = common::PreviewImage{"image/jpeg", wire::to_b64(*jpeg)};
  auto [tx, rx] = make_channel<backend::BackendCommand>();
  testing::PictureService pictures;
  // The preview is captured by reference, so the changes made to its link and picture further down
  // take effect in the next frames drawn.
  auto draw = [&] { render_link_preview(b.s, tx, id(1), 5, p, Rgba{230, 230, 230, 255}, 560); };
  // The frame only asks; the picture comes from the backend's decode.
  b.frames(3, draw);
  EXPECT_TRUE(b.names.empty());
  EXPECT_TRUE(pictures.serve(rx).empty());
  // Three frames were drawn before the request was served, yet there was one request: a picture
  // already asked for is not asked for again while it is pending.
  EXPECT_EQ(pictures.served(), 1);
  b.frames(3, draw);
  EXPECT_EQ(b.names, (std::vector<std::string>{"link-preview-" + id(1).to_string() + "-5"}));
  // The preview's picture lives in the same map as the message photos, which are kept under the
  // plain message id, so it goes by a key derived from that id.
  EXPECT_TRUE(b.s.message_images[id(1)].contains(preview_picture_key(5)));
  // The 300 characters of the description are cut to the first 160.
  EXPECT_NE(b.driver.recorder().find(std::string(160, 'd')), nullptr);
  const RecordedItem* card = b.driver.recorder().find("A page", WidgetRole::Button);
  ASSERT_NE(card, nullptr);
  // The row offers 560 but the card stops at 380; the extra 1 allows for rounding of the edges.
  EXPECT_LE(card->max_x - card->min_x, 380.0F + 1.0F);
  ASSERT_TRUE(b.driver.click("A page", WidgetRole::Button));
  b.frames(3, draw);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/a"}));
  // A link of another scheme is not handed to the desktop.
  p.url = "file:///etc/passwd";
  b.frames(2, draw);
  ASSERT_TRUE(b.driver.click("A page", WidgetRole::Button));
  b.frames(3, draw);
  // The count is still 1, so the click on the card with the file link opened nothing.
  EXPECT_EQ(opened.size(), 1U);
  // A picture that does not decode is tried once: not again in the next frames, not even when
  // the same message's picture would decode now.
  p.image->data = "not base64!";
  b.frames(2, [&] { render_link_preview(b.s, tx, id(1), 6, p, Rgba{230, 230, 230, 255}, 560); });
  EXPECT_FALSE(b.s.message_images[id(1)].contains(preview_picture_key(6)));
  p.image->data = wire::to_b64(*jpeg);
  b.frames(2, [&] { render_link_preview(b.s, tx, id(1), 6, p, Rgba{230, 230, 230, 255}, 560); });
  EXPECT_TRUE(pictures.serve(rx).empty());
  b.frames(2, [&] { render_link_preview(b.s, tx, id(1), 6, p, Rgba{230, 230, 230, 255}, 560); });
  EXPECT_FALSE(b.s.message_images[id(1)].contains(preview_picture_key(6)));
  EXPECT_EQ(b.names.size(), 1U);
  // Still the one picture of message 5: text that is not base64 is given up without a request to
  // the backend, and the corrected text is not tried because message 6 is already marked as
  // failed.
  EXPECT_EQ(pictures.served(), 1);
  // Bytes that are not a picture are decoded once, by the backend, and never asked for again.
  p.image->data = wire::to_b64(Bytes{'j', 'u', 'n', 'k'});
  // This text is correct base64, so the failure shows up later than for message 6, in the
  // backend's decode. That is why the count of served requests rises to 2 below.
  b.frames(2, [&] { render_link_preview(b.s, tx, id(1), 7, p, Rgba{230, 230, 230, 255}, 560); });
  EXPECT_TRUE(pictures.serve(rx).empty());
  b.frames(3, [&] { render_link_preview(b.s, tx, id(1), 7, p, Rgba{230, 230, 230, 255}, 560); });
  EXPECT_TRUE(pictures.serve(rx).empty());
  EXPECT_EQ(pictures.served(), 2);
  EXPECT_EQ(b.names.size(), 1U);
}

TEST(PhotoBubble, AFileThatDoesNotDecodeIsReadOnceNotEveryFrame) {
  Bubble b;
  FilesDir dir;
  auto [tx, rx] = make_channel<backend::BackendCommand>();
  testing::PictureService pictures;
  // The size of 12 matches the length of the text stored next, so the decode is the step that
  // fails and not a difference in length.
  auto file = file_ref(4, "holiday.jpg", "image/jpeg", 12);
  dir.store(file, "not a jpeg!!");
  const std::string body = wire::file_ref_json(file);
  AttachmentRow row{id(1), 7, body, false, Rgba{230, 230, 230, 255}, 400};
  auto draw = [&] { (void)render_bubble_attachment(b.s, tx, row); };
  // The frame reads no file: it asks the backend once and waits.
  b.frames(3, draw);
  // Until the answer comes the bubble shows its waiting text; after the failed decode it changes
  // to the text for a picture that cannot be shown.
  EXPECT_NE(b.driver.recorder().find(tr("gui-app-render-bubble-content-6")), nullptr);
  EXPECT_TRUE(pictures.serve(rx).empty());
  EXPECT_EQ(pictures.served(), 1);
  b.frames(3, draw);
  EXPECT_NE(b.driver.recorder().find(tr("gui-app-render-bubble-content-5")), nullptr);
  // The file now holds a picture: a bubble that read it again would show it. It is not read again.
  auto jpeg = backend::encode_jpeg(backend::RgbaImage{Bytes(8 * 4 * 4, 90), 8, 4}, 80);
  ASSERT_TRUE(jpeg.has_value());
  // Overwrites the stored copy under the same blob, so nothing about the message changes that
  // could excuse a second read.
  dir.store(file, std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()));
  b.frames(3, draw);
  EXPECT_TRUE(pictures.serve(rx).empty());
  b.frames(2, draw);
  // Five frames and another round of serving later, the count is unchanged: the failure is
  // remembered for the message.
  EXPECT_EQ(pictures.served(), 1);
  EXPECT_TRUE(b.names.empty());
  EXPECT_NE(b.driver.recorder().find(tr("gui-app-render-bubble-content-5")), nullptr);
}

TEST(PhotoBubble, AGoodPhotoComesDecodedAtTheWidestBubbleAndAHugeOneIsRefusedFromItsHeader) {
  Bubble b;
  FilesDir dir;
  auto [tx, rx] = make_channel<backend::BackendCommand>();
  testing::PictureService pictures;
  // 4096 x 1024 scaled to a width of 560 is a factor of 0.13671875, which makes the height exactly
  // 140. The row's own width of 400 plays no part in that size.
  auto big = backend::encode_jpeg(backend::RgbaImage{Bytes(4096 * 1024 * 4, 90), 4096, 1024}, 60);
  ASSERT_TRUE(big.has_value());
  auto good = file_ref(5, "wide.jpg", "image/jpeg", big->size());
  dir.store(good, std::string_view(reinterpret_cast<const char*>(big->data()), big->size()));
  // A PNG header that declares 30000 x 30000 and nothing after it.
  const Bytes huge_png = backend::image_support::png_header_only(30000, 30000);
  auto huge = file_ref(6, "huge.png", "image/png", huge_png.size());
  dir.store(huge, std::string_view(reinterpret_cast<const char*>(huge_png.data()), huge_png.size()));
  const std::string good_body = wire::file_ref_json(good), huge_body = wire::file_ref_json(huge);
  AttachmentRow good_row{id(1), 8, good_body, false, Rgba{230, 230, 230, 255}, 400};
  AttachmentRow huge_row{id(1), 9, huge_body, false, Rgba{230, 230, 230, 255}, 400};
  auto draw = [&] {
    (void)render_bubble_attachment(b.s, tx, good_row);
    (void)render_bubble_attachment(b.s, tx, huge_row);
  };
  b.frames(2, draw);
  EXPECT_TRUE(pictures.serve(rx).empty());
  // Both files were asked for and answered; the refused one counts as served but leads to no
  // texture.
  EXPECT_EQ(pictures.served(), 2);
  b.frames(3, draw);
  ASSERT_EQ(b.sizes.size(), 1U);
  // No wider than the widest bubble draws it, at this display's scale of 1.
  EXPECT_EQ(b.sizes[0], (std::pair<std::uint32_t, std::uint32_t>{560, 140}));
  EXPECT_TRUE(b.s.message_images[id(1)].contains(8));
  EXPECT_FALSE(b.s.message_images[id(1)].contains(9));
  EXPECT_NE(b.driver.recorder().find(tr("gui-app-render-bubble-content-5")), nullptr);
  // Uploaded, the pixels are no longer held beside the texture.
  EXPECT_EQ(backend::files_state().ready_picture_bytes(), 0U);
}

// The viewer shows the bubble's picture, asks for the photo at full size when it opens, shows that
// once it is ready and lets it go when it closes; the bubble's picture stays.
TEST(PhotoBubble, TheViewerDecodesThePhotoAtFullSizeWhileItIsOpen) {
  Bubble b;
  FilesDir dir;
  auto [tx, rx] = make_channel<backend::BackendCommand>();
  testing::PictureService pictures;
  std::vector<TextureId> released;
  b.s.release_texture = [&](TextureId t) { released.push_back(t); };
  auto big = backend::encode_jpeg(backend::RgbaImage{Bytes(3000 * 2000 * 4, 90), 3000, 2000}, 60);
  ASSERT_TRUE(big.has_value());
  auto file = file_ref(7, "hills.jpg", "image/jpeg", big->size());
  dir.store(file, std::string_view(reinterpret_cast<const char*>(big->data()), big->size()));
  const std::string body = wire::file_ref_json(file);
  // The viewer is told a conversation and a message id and nothing more, so the message must be in
  // the store for it to find the photo's file.
  b.s.chat_messages[id(1)] = MessageStore{{8, body}};
  AttachmentRow row{id(1), 8, body, false, Rgba{230, 230, 230, 255}, 400};
  // The bubble is drawn before the viewer in the same frame, so a click on it can open the viewer
  // without waiting for another frame.
  auto draw = [&] {
    // What the message list does with the bubble's click.
    auto action = render_bubble_attachment(b.s, tx, row);
    if (action && std::holds_alternative<bubble_action::OpenImage>(*action)) b.s.image_viewer = std::pair{id(1), std::int64_t{8}};
    ModalLayer layer;
    image_viewer(b.s, tx, layer);
  };
  b.frames(2, draw);
  EXPECT_TRUE(pictures.serve(rx).empty());
  b.frames(2, draw);
  // 560 / 3000 of 2000 is 373.3, cut to 373.
  ASSERT_EQ(b.sizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{560, 373}}));
  const TextureId bubble = b.s.message_images[id(1)].at(8);

  ASSERT_TRUE(b.driver.click(tr("gui-app-render-bubble-content-2"), WidgetRole::Button));
  b.frames(3, draw);
  ASSERT_TRUE(b.s.image_viewer.has_value());
  b.frames(1, draw);
  EXPECT_TRUE(pictures.serve(rx).empty());
  // The second request is the viewer's own; the bubble's smaller picture is already a texture and
  // is not asked for again.
  EXPECT_EQ(pictures.served(), 2);
  b.frames(2, draw);
  // Made once while open (the viewer's buttons make their own pictures too).
  auto made = [&] { return std::count(b.names.begin(), b.names.end(), "image-viewer"); };
  ASSERT_EQ(made(), 1);
  const auto at = static_cast<std::size_t>(std::find(b.names.begin(), b.names.end(), "image-viewer") - b.names.begin());
  // Full size still has a limit of 2048 on the longer side: 2000 * 2048 / 3000 is 1365.3, cut to
  // 1365.
  EXPECT_EQ(b.sizes[at], (std::pair<std::uint32_t, std::uint32_t>{2048, 1365}));
  const TextureId full = b.s.viewer_picture.texture;
  // The loader numbers uploads from 1, so the upload at index `at` must have the id at + 1. This
  // ties the viewer's texture to the entry found by name.
  EXPECT_EQ(full, static_cast<TextureId>(at + 1));
  EXPECT_EQ(b.s.texture_sizes.at(full), b.sizes[at]);
  EXPECT_EQ(backend::files_state().ready_picture_bytes(), 0U);  // held by the texture alone
  b.frames(3, draw);
  EXPECT_EQ(made(), 1);

  ASSERT_TRUE(b.driver.click(tr("gui-app-render-history-banners-4"), WidgetRole::Button));
  b.frames(4, draw);
  EXPECT_FALSE(b.s.image_viewer.has_value());
  // Closing releases exactly one texture, the large one. Its size entry goes as well, so a later
  // texture that is given the same id does not inherit it.
  EXPECT_EQ(released, (std::vector<TextureId>{full}));
  EXPECT_FALSE(b.s.texture_sizes.contains(full));
  EXPECT_EQ(b.s.message_images[id(1)].at(8), bubble);
  EXPECT_TRUE(pictures.serve(rx).empty());
}

TEST(PhotoBubble, PastTheBudgetPicturesOffScreenAreReleasedAndThoseOnScreenStay) {
  Bubble b;
  FilesDir dir;
  auto [tx, rx] = make_channel<backend::BackendCommand>();
  testing::PictureService pictures;
  std::vector<TextureId> released;
  b.s.release_texture = [&](TextureId t) { released.push_back(t); };
  // 2 * 8192 = 16384 bytes. The photos are narrower than a bubble and are not enlarged, so their
  // decoded size is their own.
  b.s.message_picture_budget = 2 * 64 * 32 * 4;  // two of the small photos
  const std::vector<std::string> bodies = stored_small_photos(dir, 20, 3);
  ASSERT_EQ(bodies.size(), 3U);
  auto row = [&](std::size_t n) {
    // Message ids start at 1 while the index starts at 0, so the checks below on 1, 2 and 3 mean
    // the bodies 0, 1 and 2.
    return AttachmentRow{id(1), static_cast<std::int64_t>(n + 1), bodies[n], false, Rgba{230, 230, 230, 255}, 400};
  };
  auto show = [&](std::vector<std::size_t> shown) {
    auto draw = [&] {
      for (std::size_t n : shown) (void)render_bubble_attachment(b.s, tx, row(n));
    };
    // The first two frames send the requests; the two after serving upload the pictures, which is
    // when the budget comes into play.
    b.frames(2, draw);
    EXPECT_TRUE(pictures.serve(rx).empty());
    b.frames(2, draw);
  };
  // Scrolled past one after another: the third pushes out the first, which is off screen.
  show({0});
  show({1});
  EXPECT_TRUE(released.empty());
  // The third photo would bring the total to 24576 bytes, over the 16384 allowed, so the one that
  // was on screen longest ago has to go.
  show({2});
  // This reference points into the state's map and is not used after the conversation's pictures
  // are released below, since that may drop the entry.
  auto& images = b.s.message_images[id(1)];
  EXPECT_FALSE(images.contains(1));
  EXPECT_TRUE(images.contains(2) && images.contains(3));
  ASSERT_EQ(released.size(), 1U);
  EXPECT_EQ(released[0], TextureId{1});
  EXPECT_EQ(b.s.message_picture_bytes, 2U * 64 * 32 * 4);
  // All three on screen at once: the first comes back and none of them goes.
  show({0, 1, 2});
  // Three first requests and one more for the photo that was released: its pixels were gone and
  // had to be decoded again.
  EXPECT_EQ(pictures.served(), 4);
  // All three together take 24576 bytes and exceed the budget. Being on screen wins over the
  // budget, otherwise pictures would be released and decoded again in turn from frame to frame.
  EXPECT_TRUE(images.contains(1) && images.contains(2) && images.contains(3));
  EXPECT_EQ(released.size(), 1U);
  // Closing the conversation releases them all.
  release_conversation_pictures(b.s, id(1));
  // The one released earlier plus the three held now.
  EXPECT_EQ(released.size(), 4U);
  EXPECT_EQ(b.s.message_picture_bytes, 0U);
  EXPECT_TRUE(b.s.message_pictures.empty());
}

TEST(PhotoBubble, ThePhotoTheImageViewerShowsIsNeverReleasedForTheBudget) {
  Bubble b;
  FilesDir dir;
  auto [tx, rx] = make_channel<backend::BackendCommand>();
  testing::PictureService pictures;
  std::vector<TextureId> released;
  b.s.release_texture = [&](TextureId t) { released.push_back(t); };
  b.s.message_picture_budget = 2 * 64 * 32 * 4;  // two of the small photos
  const std::vector<std::string> bodies = stored_small_photos(dir, 30, 4);
  ASSERT_EQ(bodies.size(), 4U);
  auto show = [&](std::size_t n) {
    AttachmentRow row{id(1), static_cast<std::int64_t>(n + 1), bodies[n], false, Rgba{230, 230, 230, 255}, 400};
    auto draw = [&] { (void)render_bubble_attachment(b.s, tx, row); };
    b.frames(2, draw);
    EXPECT_TRUE(pictures.serve(rx).empty());
    b.frames(2, draw);
  };
  show(0);
  // The first photo is open in the viewer while its bubble scrolls away and three others come.
  b.s.image_viewer = std::pair{id(1), std::int64_t{1}};
  show(1);
  show(2);
  // With room for two and photo 1 kept, the third photo pushes out the second, and the fourth
  // pushes out the third.
  show(3);
  auto& images = b.s.message_images[id(1)];
  EXPECT_TRUE(images.contains(1));
  EXPECT_FALSE(images.contains(2));
  EXPECT_EQ(std::count(released.begin(), released.end(), images[1]), 0);
  // Shows that the budget was really exceeded; without a release the test would pass and prove
  // nothing about photo 1.
  EXPECT_FALSE(released.empty());
}

TEST(VoiceRow, DurationIconColourAndProgress) {
  EXPECT_EQ(voice_message_duration_label("Voice message (1:05).webm"), "1:05");
  // The last pair of brackets counts: the 1:05 in the first pair is not used, because "none" in
  // the last is not a length.
  EXPECT_EQ(voice_message_duration_label("a (1:05) b (none).webm"), std::nullopt);
  EXPECT_EQ(voice_message_duration_label("voice.webm"), std::nullopt);
  // The icon takes its contrast from the colour behind it: dark on white, white on black.
  EXPECT_EQ(voice_icon_colour(Rgba{255, 255, 255, 255}), (Rgba{12, 31, 28, 255}));
  EXPECT_EQ(voice_icon_colour(Rgba{0, 0, 0, 255}), (Rgba{255, 255, 255, 255}));
  // The full bar is 170 wide, so half is 85. A row that is not playing has no bar, and a progress
  // above 1 is held at the full width.
  EXPECT_EQ(voice_progress_width(true, 0.5F), 85.0F);
  EXPECT_EQ(voice_progress_width(false, 0.5F), 0.0F);
  EXPECT_EQ(voice_progress_width(true, 7.0F), 170.0F);
}

TEST(VoiceRow, ButtonSaysListenLoadingOrPauseAndLabelCarriesTheLength) {
  Bubble b;
  bool clicked = false;
  VoiceRowState shown = VoiceRowState::kIdle;
  auto draw = [&] {
    // The row is drawn before the remembered click is considered, so it stays in later frames
    // after a click.
    clicked = render_voice_row(b.s, b.s.palette.color(12), Rgba{255, 255, 255, 255}, Rgba{230, 230, 230, 255}, shown,
                               0.5F, "Voice message (0:03).webm", "v") ||
              clicked;
    (void)render_voice_row(b.s, b.s.palette.color(12), Rgba{255, 255, 255, 255}, Rgba{230, 230, 230, 255},
                           VoiceRowState::kIdle, 0, "voice.webm", "w");
  };
  b.frames(2, draw);
  EXPECT_NE(b.driver.recorder().find("\U0001F3A4 0:03"), nullptr);
  // The second row's file name has no length in it, so its label falls back to a general text.
  EXPECT_NE(b.driver.recorder().find(tr("gui-app-render-voice-row-3")), nullptr);
  ASSERT_TRUE(b.driver.click(tr("gui-app-render-voice-row-2"), WidgetRole::Button));
  b.frames(3, draw);
  EXPECT_TRUE(clicked);
  shown = VoiceRowState::kLoading;
  b.frames(2, draw);
  EXPECT_NE(b.driver.recorder().find(tr("gui-app-render-voice-row-4"), WidgetRole::Button), nullptr);
  // One button changes its text with the state; the other state's text must be gone, not stand
  // beside it.
  EXPECT_EQ(b.driver.recorder().find(tr("gui-app-render-voice-row-1")), nullptr);
  shown = VoiceRowState::kPlaying;
  b.frames(2, draw);
  EXPECT_NE(b.driver.recorder().find(tr("gui-app-render-voice-row-1")), nullptr);
  EXPECT_EQ(b.driver.recorder().find(tr("gui-app-render-voice-row-4")), nullptr);
}

TEST(VoicePlayback, AFileNotYetHereSaysSoAndPlaysNothing) {
  Bubble b;
  FilesDir dir;
  auto file = file_ref(30, "Voice message (0:01).webm", "audio/webm", 100);
  b.s.chat_messages[id(1)] = {{4, wire::file_ref_json(file)}};
  auto [tx, rx] = make_channel<backend::BackendCommand>();
  toggle_voice_playback(b.s, tx, id(1), 4);
  EXPECT_FALSE(b.s.voice_playback.has_value());
  // Nothing is left waiting: with no loading entry and no command sent, no later frame can start
  // this clip on its own. The user presses again once the file has arrived.
  EXPECT_FALSE(b.s.voice_loading.has_value());
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_EQ(b.s.status_text,
            format_message("en", "gui-app-render-chat-52", {{"e", tr("gui-app-start-voice-playback-1")}}));
  EXPECT_TRUE(b.s.status_is_error);
}

TEST(VoicePlayback, APressAsksForTheDecodeShowsLoadingAndALaterFrameSaysWhatCameOfIt) {
  Bubble b;
  FilesDir dir;
  auto [tx, rx] = make_channel<backend::BackendCommand>();
  auto file = file_ref(31, "Voice message (0:01).webm", "audio/webm", 9);
  dir.store(file, "not voice");
  b.s.chat_messages[id(1)] = {{4, wire::file_ref_json(file)}};
  const std::string body = wire::file_ref_json(file);
  AttachmentRow row{id(1), 4, body, false, Rgba{230, 230, 230, 255}, 400};
  std::optional<BubbleAction> action;
  // The tick runs before the row is drawn, so an outcome that has arrived changes the state and
  // the row in the same frame.
  auto draw = [&] {
    (void)tick_voice_playback(b.s, b.s.clock());
    if (auto a = render_bubble_attachment(b.s, tx, row)) action = a;
  };
  // Takes one command from the channel. Both an empty channel and a command of another kind give
  // nullopt, so a caller that asserts on the result also proves that a decode request was next in
  // line.
  auto next_request = [&]() -> std::optional<backend::command::DecodeVoice> {
    auto c = rx.try_recv();
    if (!c) return std::nullopt;
    auto* asked = std::get_if<backend::command::DecodeVoice>(&*c);
    return asked ? std::optional(*asked) : std::nullopt;
  };
  b.frames(2, draw);
  ASSERT_TRUE(b.driver.click(tr("gui-app-render-voice-row-2"), WidgetRole::Button));
  b.frames(3, draw);
  // Drawing the row merely reports the wish to play; the change of state is made by the toggle
  // call that follows.
  ASSERT_TRUE(action && std::holds_alternative<bubble_action::ToggleVoicePlayback>(*action));
  // The press reads nothing itself: it asks the backend and the row waits.
  toggle_voice_playback(b.s, tx, id(1), 4);
  auto first = next_request();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->file, file);
  b.frames(3, draw);
  EXPECT_NE(b.driver.recorder().find(tr("gui-app-render-voice-row-4"), WidgetRole::Button), nullptr);
  // Pressed again while it loads: nothing plays, and its late outcome is not waited for.
  toggle_voice_playback(b.s, tx, id(1), 4);
  EXPECT_FALSE(b.s.voice_loading.has_value());
  b.frames(2, draw);
  EXPECT_NE(b.driver.recorder().find(tr("gui-app-render-voice-row-2"), WidgetRole::Button), nullptr);
  // Asked once more, a new request: the decode of the stored file, as the backend runs it,
  // fails, and the next frame says why.
  toggle_voice_playback(b.s, tx, id(1), 4);
  auto second = next_request();
  ASSERT_TRUE(second);
  // The key is new for each request, so an outcome that comes late for the dropped one cannot be
  // taken for this one.
  EXPECT_NE(second->key, first->key);
  auto& files = backend::files_state();
  // An empty clip under the key is not an outcome yet: the frames that follow report neither an
  // error nor a playback.
  files.set_voice_clip(second->key, backend::VoiceClip{});
  b.frames(2, draw);
  EXPECT_TRUE(b.s.status_text.empty());
  files.set_voice_clip(second->key, backend::decode_voice_clip(dir.dir.path(), file));
  b.frames(2, draw);
  EXPECT_FALSE(b.s.voice_loading.has_value());
  EXPECT_FALSE(b.s.voice_playback.has_value());
  EXPECT_TRUE(b.s.status_is_error);
  // The sentence is compared up to the place where the reason is put in, because the reason comes
  // from the decoder.
  EXPECT_TRUE(b.s.status_text.starts_with(format_message("en", "gui-app-render-chat-52", {{"e", ""}})))
      << b.s.status_text;
  EXPECT_NE(b.driver.recorder().find(tr("gui-app-render-voice-row-2"), WidgetRole::Button), nullptr);
}

TEST(ImageViewer, ScaleFillsAtMostMostOfTheWindowAndEnlargesAtMostThreeTimes) {
  // The picture may take 85 percent of the width and 80 percent of the height, here 1020 x 640.
  // For 2000 x 1000 the width decides: 0.51 against 0.64. For 4000 x 3000 the height decides: 640
  // / 3000 gives 853.3 x 640.
  EXPECT_NEAR(image_viewer_scale(2000, 1000, 1200, 800) * 2000, 1020.0, 0.01);
  EXPECT_NEAR(image_viewer_scale(2000, 1000, 1200, 800) * 1000, 510.0, 0.01);
  EXPECT_NEAR(image_viewer_scale(4000, 3000, 1200, 800) * 4000, 853.3333, 0.01);
  EXPECT_NEAR(image_viewer_scale(4000, 3000, 1200, 800) * 3000, 640.0, 0.01);
  // The window would allow a factor of 10.2 here, so the limit of 3 applies.
  EXPECT_FLOAT_EQ(image_viewer_scale(100, 50, 1200, 800), 3.0F);
}

}  // namespace bubble_parts_test
}  // namespace ravik::gui
