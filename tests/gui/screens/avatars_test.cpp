/*
 * Checks avatar and member helpers in two ways. Functions for colours, initials, badges, labels
 * and log lines are called directly and compared with literals or with a second hash computed in
 * the test. Widgets are drawn through Scope for a number of frames, and their effects are read
 * back from a command channel, a fake window or a cache. State that must survive between frames
 * lives in the test body, so the order draw, click, draw again, drain matters.
 */
#include "gui/screens/avatars.h"

#include <imgui.h>

#include <gtest/gtest.h>

#include "gui/screens/member_utils.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/ui_driver.h"

namespace ravik::gui {
namespace avatars_test {

using testing::only;
namespace cmd = backend::command;

// The text must be a valid UUID, because the result is dereferenced unchecked.
common::Uuid parse(std::string_view text) { return *common::parse_uuid(text); }

// One window of the toolkit to draw a widget in, frame after frame.
struct Scope {
  // Kept as a member so that a click made between two calls of frames reaches the same interface
  // state.
  testing::LogicDriver driver;
  void frames(int n, const std::function<void()>& body) {
    driver.run_frames(n, [&] {
      ImGui::Begin("test");
      body();
      ImGui::End();
    });
  }
};

TEST(Avatars, ColourFollowsTheHashOfTheIdText) {
  // h = h * 31 + unit over the 36 characters, wrapping; |h| mod 8.
  auto reference = [](const common::Uuid& id) {
    std::int64_t h = 0;
    // The sum is formed in 64 bits and then cut to a signed 32-bit value, which gives wraparound
    // without signed overflow.
    for (char c : id.to_string()) h = static_cast<std::int32_t>(static_cast<std::uint32_t>(h * 31 + c));
    // Negating in 64 bits keeps the lowest 32-bit value representable, so the remainder stays in 0
    // to 7.
    return static_cast<std::size_t>((h < 0 ? -h : h) % 8);
  };
  for (std::string_view text : {"00000000-0000-0000-0000-000000000000", "6f1c2a3b-0d4e-4f5a-8b6c-7d8e9fa0b1c2",
                                "ffffffff-ffff-ffff-ffff-ffffffffffff", "12345678-9abc-4def-8123-456789abcdef"}) {
    auto id = parse(text);
    EXPECT_EQ(avatar_palette_index(id), reference(id)) << text;
    EXPECT_EQ(avatar_colors(id), avatar_palette_entry(id).fill);
  }
  EXPECT_EQ(avatar_colors(common::Uuid{}), avatar_colors(common::Uuid{}));
}

TEST(Avatars, InitialsOrMarkAndRailBadges) {
  EXPECT_EQ(avatar_initials_or_mark("anna maria smith"), "AM");
  EXPECT_EQ(avatar_initials_or_mark("  \t "), "?");
  EXPECT_EQ(avatar_initials_or_mark("book"), "B");
  // Uppercasing ß yields two letters, so two words can give three characters.
  EXPECT_EQ(avatar_initials_or_mark("ßig deal"), "SSD");
  struct Case {
    std::uint64_t unread;
    float radius;
    std::string_view text;
  };
  // One digit gets radius 8, two digits get 10, and counts above 99 are capped as "99+" at that
  // same radius.
  const Case cases[] = {{0, 0, ""}, {9, 8, "9"}, {10, 10, "10"}, {99, 10, "99"}, {250, 10, "99+"}};
  for (const auto& c : cases) {
    auto b = rail_badge(c.unread);
    EXPECT_EQ(b.radius, c.radius) << c.unread;
    EXPECT_EQ(b.text, c.text) << c.unread;
  }
  EXPECT_EQ(text_on_fill(Rgba{196, 227, 221, 255}), (Rgba{12, 31, 28, 255}));
  EXPECT_EQ(text_on_fill(Rgba{36, 64, 60, 255}), (Rgba{255, 255, 255, 255}));
}

TEST(MemberUtils, ModerationLogLines) {
  i18n::set_language("en");
  wire::ModLogEntry e{"alice", "mute", std::string("bob"), std::nullopt, "2026-03-05T10:00:00Z"};
  EXPECT_EQ(mod_log_line(e), "alice mute bob");
  e.action = "ban";
  e.detail = "spam";
  EXPECT_EQ(mod_log_line(e), "alice banned bob (spam)");
  e.action = "role_change";
  e.detail = "moderator";
  EXPECT_EQ(mod_log_line(e), "alice assigned a role bob moderator");
  // With target and detail both absent, the line must end without a stray space or empty brackets.
  e.target_username.reset();
  e.detail.reset();
  e.action = "kick";
  EXPECT_EQ(mod_log_line(e), "alice kicked");
}

TEST(MemberUtils, ChoicesLabelsDatesAndPermissions) {
  i18n::set_language("en");
  EXPECT_EQ(slow_mode_label(45), "once per 45 s");
  EXPECT_EQ(slow_mode_label(60), "once per minute");
  auto slow = slow_mode_choices();
  ASSERT_EQ(slow.size(), 7U);
  EXPECT_EQ(slow.front().seconds, 0U);
  EXPECT_EQ(slow.back().seconds, 3600U);
  auto bans = ban_duration_choices();
  ASSERT_EQ(bans.size(), 4U);
  EXPECT_EQ(bans[0].seconds, 3600U);
  EXPECT_FALSE(bans[3].seconds.has_value());
  EXPECT_EQ(format_short_datetime("yesterday"), "yesterday");
  // Noon UTC falls on 5 or 6 March in every time zone, so a leading 0 and the length hold even if
  // local time is shown.
  EXPECT_TRUE(format_short_datetime("2026-03-05T12:00:00Z").starts_with("0")) << format_short_datetime("2026-03-05T12:00:00Z");
  EXPECT_EQ(format_short_datetime("2026-03-05T12:00:00Z").size(), std::string("05.03 12:00").size());
  EXPECT_EQ(format_server_permissions(0), "no rights");
  EXPECT_EQ(format_server_permissions(64), "no rights");
  // The value is a bit mask: 5 is 1 + 4, the first and third names. 64 lies outside the six known
  // bits and so counts as no rights.
  EXPECT_EQ(format_server_permissions(5), "invite, channels");
  EXPECT_EQ(format_server_permissions(63), "invite, kick, channels, roles, messages, @everyone");
}

TEST(MemberUtils, BlockButtonAsksForTheListOnceAndUnblocksById) {
  i18n::set_language("en");
  Scope scope;
  auto [tx, rx] = make_channel<backend::BackendCommand>();
  std::vector<wire::BlockedUser> blocked;
  bool requested = false;
  auto id = testing::test_uuid(7);
  scope.frames(2, [&] { block_button(tx, blocked, requested, id, "bob"); });
  // Two frames ran but one fetch is expected, since the flag passed by reference outlives the
  // frame. Draining here also keeps that fetch out of the later checks.
  auto sent = rx.drain();
  EXPECT_EQ(only<cmd::FetchBlockedUsers>(sent).size(), 1U);
  std::string block_hint = format_message("en", "gui-app-block-button-2", {{"username", "bob"}});
  ASSERT_TRUE(scope.driver.click(block_hint, WidgetRole::Button));
  scope.frames(3, [&] { block_button(tx, blocked, requested, id, "bob"); });
  auto blocks = only<cmd::BlockUser>(rx.drain());
  ASSERT_EQ(blocks.size(), 1U);
  EXPECT_EQ(blocks[0].user_ref, "bob");
  // Renamed since: still found by id.
  blocked = {{id, "robert"}};
  scope.frames(1, [&] { block_button(tx, blocked, requested, id, "bob"); });
  // The hint still uses the name passed in, "bob", although the list entry says "robert".
  ASSERT_TRUE(scope.driver.click(format_message("en", "gui-app-block-button-1", {{"username", "bob"}}),
                                 WidgetRole::Button));
  scope.frames(3, [&] { block_button(tx, blocked, requested, id, "bob"); });
  auto unblocks = only<cmd::UnblockUser>(rx.drain());
  ASSERT_EQ(unblocks.size(), 1U);
  EXPECT_EQ(unblocks[0].user_id, id);
}

TEST(MemberUtils, SafetyNumberRequestResetsTheView) {
  auto [tx, rx] = make_channel<backend::BackendCommand>();
  SafetyNumberView view{"carol", std::string("12345"), false, false};
  request_safety_number(view, tx, "bob");
  EXPECT_EQ(view.username, "bob");
  // The old number must go, or carol's would appear under bob's name.
  EXPECT_FALSE(view.number.has_value());
  EXPECT_TRUE(view.open);
  auto sent = only<cmd::RequestSafetyNumber>(rx.drain());
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].peer, "bob");
}

TEST(MemberUtils, InviteCodeIsMadeOncePerLink) {
  auto img = invite_qr_image("ravik://invite/abc");
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, img->height);
  EXPECT_EQ(img->width % 6, 0U);
  // The quiet zone is white; the finder pattern's corner is black.
  EXPECT_EQ(img->pixels[0], 255);
  // Skips 4 quiet modules of 6 pixels in both directions, at 4 bytes a pixel: with a width of 198,
  // (24 * 198 + 24) * 4 = 19104.
  std::size_t corner = (static_cast<std::size_t>(4 * 6) * img->width + 4 * 6) * 4;
  EXPECT_EQ(img->pixels[corner], 0);
  // 8000 characters exceed what the largest QR code can hold, so no image results.
  EXPECT_FALSE(invite_qr_image(std::string(8000, 'a')).has_value());

  Scope scope;
  testing::FakeWindow window;
  InviteQrCache cache;
  scope.frames(3, [&] { render_invite_link(window, "ravik://invite/abc", cache); });
  ASSERT_EQ(window.textures.size(), 1U);
  EXPECT_EQ(window.textures[0], "invite-qr-ravik://invite/abc");
  scope.frames(1, [&] { render_invite_link(window, "ravik://invite/xyz", cache); });
  // A new link adds a second texture and releases the first, so the cache holds one code at a
  // time.
  EXPECT_EQ(window.textures.size(), 2U);
  EXPECT_EQ(window.released.size(), 1U);
  std::string too_long(8000, 'a');
  scope.frames(1, [&] { render_invite_link(window, too_long, cache); });
  // A link that cannot be encoded leaves the cached link as it was.
  EXPECT_EQ(cache.link, "ravik://invite/xyz");
}

}  // namespace avatars_test
}  // namespace ravik::gui
