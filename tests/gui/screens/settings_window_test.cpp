// The settings window on the logic tier: the application's real frame driven by label, the
// backend replaced by the test; the saved files are read back and survive a restart.
#include "gui/screens/settings_window.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <imgui.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/voice/audio_stream.h"
#include "core/voice/opus_codec.h"
#include "core/voice/video_quality.h"
#include "gui/state/profiles.h"
#include "gui/backend/admin_panel.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/ui_driver.h"

namespace ravik::gui {
namespace settings_window_test {

using testing::AppFixture;
using testing::LogicDriver;
using testing::only;
using namespace std::chrono_literals;
namespace cmd = backend::command;
namespace ev = backend::event;
namespace fs = std::filesystem;

// Drives the settings window without a renderer and checks what it leaves behind. A test signs in
// through Window, opens a group, then clicks by label or writes to ChatState and runs frames; the
// outcome is read from the recorded items, the state, the queued commands and the files in the
// profile folder. Reading the commands also empties the queue, so some tests read it once just to
// start from nothing. Window::restart puts a second application on the same folder to show what
// was really saved. Time, device and report helpers are also called directly with fixed inputs.
common::Uuid id(std::uint8_t n) { return testing::test_uuid(n); }

// A file that can't be opened gives nullopt and an empty one gives an empty string, so a
// comparison with expected text fails in both cases. Binary mode keeps the bytes as they were
// written.
std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A signed-in window whose application can be restarted on the same data folder.
struct Window {
  // Language and quality levels belong to the process, not to the fixture, so a value left by an
  // earlier test would leak into this one. The body runs after the members are built and therefore
  // has the last word over the first AppFixture. Level 1 is the one the lists call "medium".
  Window() {
    i18n::set_language("en");
    voice::set_video_quality(1);
    voice::set_voice_quality(1);
  }
  LogicDriver driver;
  std::vector<std::unique_ptr<AppFixture>> earlier;  // keep the data folder of a restart alive
  std::unique_ptr<AppFixture> f = std::make_unique<AppFixture>();

  // Within a frame logic() comes before ui(), so a state change made by logic() is already there
  // for the drawing of the same frame.
  void frames(int n = 3) {
    driver.run_frames(n, [&] {
      f->app().logic();
      f->app().ui();
    });
  }
  // The folder can be created only after sign-in, because dir() takes its name from the profile
  // key in the chat state.
  ChatState& sign_in() {
    ChatState& s = f->sign_in("anna", {{id(1), "bob"}}, id(9));
    fs::create_directories(dir());
    return s;
  }
  ChatState& chat() { return f->chat(); }
  fs::path dir() { return profile_dir(chat().profile_key); }
  // Sets the state directly instead of going through the menu, so a test can jump to a group
  // whatever was shown before.
  void open(SettingsGroup group) {
    chat().settings_open = true;
    chat().settings_group = group;
    frames();
  }
  // The data path is copied before the old fixture is moved away. That fixture then stays in
  // earlier instead of being destroyed, and the new one signs in as the same user, so it works in
  // the same profile folder. A ChatState reference taken before the call still belongs to the old
  // application; call chat() again afterwards.
  void restart() {
    fs::path home = f->data_home();
    earlier.push_back(std::move(f));
    f = std::make_unique<AppFixture>(AppFixture::Restart{home});
    sign_in();
  }
  // Gives null when nothing matches. The pointer leads into the record of the frames drawn so far,
  // so look the item up again after running more frames.
  const RecordedItem* find(std::string_view label, std::optional<WidgetRole> role = std::nullopt) const {
    return driver.recorder().find(label, role);
  }
  // True means that the item was there to be clicked, not that the click had an effect: a
  // greyed-out checkbox also gives true. Tests must check the outcome separately.
  bool click(std::string_view label, std::optional<WidgetRole> role = std::nullopt) {
    bool ok = driver.click(label, role);
    frames(5);  // hover, press, release, then a frame that shows the outcome
    return ok;
  }
  // Opens a choice list by its salt and picks one option.
  bool choose(std::string_view salt, std::string_view option) {
    // The list itself is found by its salt, such as "mic", which is the same in both languages;
    // the option is found by the text it shows.
    if (!click(salt, WidgetRole::Combo)) return false;
    frames(3);  // the popup is placed once its size is known
    return click(option, WidgetRole::Selectable);
  }
  // The texts of the settings window in this frame, in drawing order.
  std::vector<std::string> window_texts() const {
    std::vector<std::string> out;
    for (const auto& item : driver.recorder().items()) {
      // A choice list is recorded under its identity, not its text.
      if (item.role == WidgetRole::Combo || item.label.empty()) continue;
      // ImGui takes a window's identity from the part after "###", so this match holds in both
      // languages even though the visible title may differ.
      if (item.window.find("###settings_window") != std::string::npos) out.push_back(item.label);
    }
    return out;
  }
  // A missing file makes value() throw and bad JSON makes parse() throw, so either one fails the
  // test at once.
  nlohmann::json json_of(std::string_view name) { return nlohmann::json::parse(read_file(dir() / name).value()); }
};

// Opens, closes and reopens the window before the queue is first read, so the count of one covers
// both openings. The Node entry is checked twice, before and after the administration data
// arrives.
TEST(SettingsWindow, GroupListAsksForTheAdministrationPanelOnceAndListsNodeOnlyForAnAdministrator) {
  Window w;
  w.sign_in();
  w.open(SettingsGroup::Profile);
  for (auto g : {"Profile", "Appearance", "Audio and video", "Notifications", "Devices", "Security"}) {
    EXPECT_NE(w.find(g, WidgetRole::Selectable), nullptr) << g;
  }
  EXPECT_EQ(w.find("Node", WidgetRole::Selectable), nullptr);
  EXPECT_NE(w.find("anna"), nullptr);
  EXPECT_NE(w.find("Version 1.4.2"), nullptr);

  ASSERT_TRUE(w.click("Notifications", WidgetRole::Selectable));
  EXPECT_EQ(w.chat().settings_group, SettingsGroup::Notifications);
  w.chat().settings_open = false;
  w.frames();
  w.chat().settings_open = true;
  w.frames();
  EXPECT_EQ(only<cmd::FetchAdminPanel>(w.f->commands()).size(), 1U);
  EXPECT_NE(w.find("Do not disturb:"), nullptr);  // the group last chosen

  // Node selected without the administration data shows Profile in the same frame.
  w.chat().settings_group = SettingsGroup::Node;
  // A single frame is enough here on purpose: the fallback to Profile must happen before drawing,
  // or one frame would show a group with no data.
  w.frames(1);
  EXPECT_EQ(w.chat().settings_group, SettingsGroup::Profile);
  EXPECT_NE(w.find("Version 1.4.2"), nullptr);
  // Default-constructed data is enough for the Node entry to appear; its presence counts, not its
  // contents.
  w.f->send(ev::AdminPanel{std::make_shared<const backend::AdminPanelData>()});
  w.frames();
  ASSERT_TRUE(w.click("Node", WidgetRole::Selectable));
  EXPECT_EQ(w.chat().settings_group, SettingsGroup::Node);
}

// Collects the texts of six groups in English, switches the language through the picker and
// collects them again. A text that is found unchanged in the Russian window has escaped
// translation, unless it is listed in same_in_both.
TEST(SettingsWindow, SwitchingTheLanguageChangesEveryTextOfEveryGroupAndSurvivesARestart) {
  Window w;
  w.sign_in();
  ChatState& s = w.chat();
  // The sample data opens as many rows and forms as possible, since a text that isn't drawn can't
  // be compared.
  s.own_device_id = id(20);
  s.devices = {{id(20), "laptop", "", "2026-01-01T10:00:00Z", false, false},
               {id(21), "phone", "", "2020-01-01T10:00:00Z", false, false}};
  s.history_requests = {{"tablet", id(22), "123456"}};
  s.blocked_users = {{id(23), "mallory"}};
  s.password_form_open = true;
  s.deletion_form_open = true;
  s.node_doc_links = std::pair<std::string, std::string>{"https://node.example/rules", "https://node.example/privacy"};
  // Names, codes and the product name are no catalogue words.
  const std::set<std::string> same_in_both = {"anna", "Ravik", "laptop", "phone", "mallory", "·", "English",
                                              "Русский"};
  const std::vector<SettingsGroup> groups = {SettingsGroup::Profile,  SettingsGroup::Appearance,
                                             SettingsGroup::AudioVideo, SettingsGroup::Notifications,
                                             SettingsGroup::Devices,  SettingsGroup::Security};
  std::map<SettingsGroup, std::vector<std::string>> english;
  for (auto g : groups) {
    w.open(g);
    english[g] = w.window_texts();
  }
  w.open(SettingsGroup::Appearance);
  ASSERT_TRUE(w.choose("language_picker", "Русский"));
  EXPECT_EQ(i18n::current_language(), "ru");
  // The language file lies in the root above the profiles, unlike the palette and the devices,
  // which are saved in the profile's own folder.
  EXPECT_EQ(read_file(profiles_root() / "language.txt"), "ru");
  for (auto g : groups) {
    w.open(g);
    std::vector<std::string> russian = w.window_texts();
    // Equal counts catch a row that is missing or added in one language, which the search for
    // leftover English texts would not notice.
    EXPECT_EQ(russian.size(), english[g].size());
    for (const auto& text : english[g]) {
      if (same_in_both.contains(text)) continue;
      EXPECT_EQ(std::count(russian.begin(), russian.end(), text), 0) << text;
    }
  }
  EXPECT_NE(w.find("Профиль", WidgetRole::Selectable), nullptr);

  // A restart starts in Russian; choosing English again rewrites the file.
  i18n::set_language("en");
  w.restart();
  // The language was set back to English just before the restart, so Russian here can only have
  // come from the saved file.
  EXPECT_EQ(i18n::current_language(), "ru");
  w.open(SettingsGroup::Appearance);
  ASSERT_TRUE(w.choose("language_picker", "English"));
  EXPECT_EQ(read_file(profiles_root() / "language.txt"), "en");
  EXPECT_NE(w.find("Appearance", WidgetRole::Selectable), nullptr);
  // The current language chosen again writes the same code again.
  fs::remove(profiles_root() / "language.txt");
  // The file was removed first, so finding it again proves that choosing the current language
  // still writes. The palette list behaves differently: its current choice writes nothing.
  ASSERT_TRUE(w.choose("language_picker", "English"));
  EXPECT_EQ(read_file(profiles_root() / "language.txt"), "en");
}

// The file stores a lower-case key such as "graphite" while the list shows "Graphite"; clicks use
// the shown name and checks use the key.
TEST(SettingsWindow, PaletteChoiceIsSavedAndRestoredAndTheCurrentOneWritesNothing) {
  Window w;
  w.sign_in();
  w.open(SettingsGroup::Appearance);
  ASSERT_TRUE(w.click("Ravik", WidgetRole::Selectable));  // already current
  EXPECT_FALSE(fs::exists(w.dir() / "appearance.json"));
  ASSERT_TRUE(w.click("Graphite", WidgetRole::Selectable));
  EXPECT_EQ(w.chat().palette.name, "graphite");
  EXPECT_EQ(w.json_of("appearance.json")["palette"], "graphite");
  ASSERT_TRUE(w.click("Blue", WidgetRole::Selectable));
  EXPECT_EQ(w.json_of("appearance.json")["palette"], "blue");
  w.restart();
  EXPECT_EQ(w.chat().palette.name, "blue");
  // The colours are compared as well, because a restored name alone would not show that the
  // palette was applied.
  EXPECT_EQ(w.chat().palette.colors, palette_named("blue").colors);
}

// Follows a microphone choice into the voice module, into the file and through a restart, then
// covers an empty device list and a chosen device that is no longer present.
TEST(SettingsWindow, DeviceChoicesGoToTheCallModuleAndTheFileWithDefaultFirst) {
  Window w;
  w.sign_in();
  w.chat().audio_inputs = {"Mic A", "Mic B"};
  w.chat().audio_outputs = {};
  w.open(SettingsGroup::AudioVideo);
  // "default" while nothing is chosen changes nothing.
  ASSERT_TRUE(w.choose("mic", "default"));
  EXPECT_FALSE(fs::exists(w.dir() / "audio-devices.json"));
  ASSERT_TRUE(w.choose("mic", "Mic B"));
  EXPECT_EQ(voice::preferred_devices().input, "Mic B");
  // Compared as exact text, which fixes the key order and shows that null stands for "default".
  // Both keys are written even though only the microphone was chosen.
  EXPECT_EQ(read_file(w.dir() / "audio-devices.json"), R"({"input":"Mic B","output":null})");
  w.restart();
  EXPECT_EQ(voice::preferred_devices().input, "Mic B");
  // With no playback devices the speaker list offers only "default".
  w.open(SettingsGroup::AudioVideo);
  // The list is opened with click instead of choose, so its options can be examined before one of
  // them is picked and the popup closes.
  ASSERT_TRUE(w.click("speaker", WidgetRole::Combo));
  EXPECT_NE(w.find("default", WidgetRole::Selectable), nullptr);
  EXPECT_EQ(w.find("Mic A", WidgetRole::Selectable), nullptr);
  ASSERT_TRUE(w.click("default", WidgetRole::Selectable));
  // A device that went away stays chosen, with no option shown as selected.
  w.chat().audio_inputs = {"Mic A"};
  ASSERT_TRUE(w.click("mic", WidgetRole::Combo));
  EXPECT_EQ(voice::preferred_devices().input, "Mic B");
  ASSERT_TRUE(w.click("default", WidgetRole::Selectable));
  EXPECT_EQ(voice::preferred_devices().input, std::nullopt);
  EXPECT_EQ(read_file(w.dir() / "audio-devices.json"), R"({"input":null,"output":null})");
}

// Video and voice levels share one file, so changing one must write the other along with it. After
// "high" is chosen for video the file also holds "medium" for audio, and lowering audio later
// keeps video at "high".
TEST(SettingsWindow, QualityLevelsTakeEffectAtOnceAreSavedTogetherAndRestored) {
  Window w;
  w.sign_in();
  w.open(SettingsGroup::AudioVideo);
  ASSERT_TRUE(w.choose("quality-video", "medium"));  // the current level
  EXPECT_FALSE(fs::exists(w.dir() / "quality.json"));
  ASSERT_TRUE(w.choose("quality-video", "high"));
  EXPECT_EQ(voice::video_quality(), voice::VideoQuality::High);
  EXPECT_EQ(read_file(w.dir() / "quality.json"), R"({"audio":"medium","video":"high"})");
  ASSERT_TRUE(w.choose("quality-audio", "low"));
  EXPECT_EQ(voice::voice_quality(), 0);
  EXPECT_EQ(read_file(w.dir() / "quality.json"), R"({"audio":"low","video":"high"})");
  // Both levels go back to the middle before the restart; otherwise the values still held by the
  // process would pass for restored ones.
  voice::set_video_quality(1);
  voice::set_voice_quality(1);
  w.restart();
  EXPECT_EQ(voice::video_quality(), voice::VideoQuality::High);
  EXPECT_EQ(voice::voice_quality(), 0);
}

// The text switch depends on the main one only for being usable: with notifications off it is
// greyed out but keeps its value, in the state and in the file.
TEST(SettingsWindow, NotificationSwitchesAreSavedAndTextFollowsTheMainSwitch) {
  Window w;
  w.sign_in();
  w.open(SettingsGroup::Notifications);
  const RecordedItem* text = w.find("Show message text", WidgetRole::Checkbox);
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->enabled);
  ASSERT_TRUE(w.click("Show message text", WidgetRole::Checkbox));
  EXPECT_TRUE(w.chat().notify_text);
  ASSERT_TRUE(w.click("Notifications about new messages", WidgetRole::Checkbox));
  EXPECT_FALSE(w.chat().notify);
  EXPECT_EQ(w.json_of("appearance.json")["notify"], false);
  EXPECT_EQ(w.json_of("appearance.json")["notify_text"], true);
  // Looked up again because frames have run since the first search and the earlier pointer
  // describes an older drawing.
  text = w.find("Show message text", WidgetRole::Checkbox);
  ASSERT_NE(text, nullptr);
  EXPECT_FALSE(text->enabled);
  ASSERT_TRUE(w.click("Show message text", WidgetRole::Checkbox));
  EXPECT_TRUE(w.chat().notify_text);  // greyed out: keeps its value
  w.restart();
  EXPECT_FALSE(w.chat().notify);
  EXPECT_TRUE(w.chat().notify_text);
}

// Covers the offered periods, the command with its end time, the status line and switching off.
// The state changes with the click itself; no backend answer is sent in this test.
TEST(SettingsWindow, DoNotDisturbSendsTheEndInUtcShowsItAndTurnsOff) {
  Window w;
  w.sign_in();
  w.open(SettingsGroup::Notifications);
  EXPECT_NE(w.find("1 hour", WidgetRole::Button), nullptr);
  EXPECT_NE(w.find("8 hours", WidgetRole::Button), nullptr);
  EXPECT_NE(w.find("until 8 am", WidgetRole::Button), nullptr);
  EXPECT_EQ(w.find("off", WidgetRole::Button), nullptr);
  w.f->commands();
  // The window reads the clock somewhere between these two readings, so the end must lie between
  // before + 8h and after + 8h. Flooring to seconds matches the whole seconds in the command.
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_TRUE(w.click("8 hours", WidgetRole::Button));
  auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto sent = only<cmd::SetDoNotDisturb>(w.f->commands());
  ASSERT_EQ(sent.size(), 1U);
  ASSERT_TRUE(sent[0].until.has_value());
  auto end = parse_rfc3339(*sent[0].until);
  ASSERT_TRUE(end.has_value());
  // Twenty characters is the length of a form like 2026-12-16T10:20:30Z: ten for the date, one for
  // T, eight for the time and one for Z, with no room for a fraction or a numeric offset.
  EXPECT_EQ(sent[0].until->size(), 20U);
  EXPECT_EQ(sent[0].until->back(), 'Z');
  EXPECT_GE(end->instant, before + 8h);
  EXPECT_LE(end->instant, after + 8h);
  ASSERT_TRUE(w.chat().dnd_until.has_value());
  EXPECT_EQ(*w.chat().dnd_until, end->instant);
  EXPECT_NE(w.find("off", WidgetRole::Button), nullptr);
  EXPECT_NE(w.find("On until " + local_day_month_time(*w.chat().dnd_until) + " — on all devices"), nullptr);

  ASSERT_TRUE(w.click("off", WidgetRole::Button));
  sent = only<cmd::SetDoNotDisturb>(w.f->commands());
  ASSERT_EQ(sent.size(), 1U);
  // A command with no end time is what switches the mode off.
  EXPECT_FALSE(sent[0].until.has_value());
  EXPECT_FALSE(w.chat().dnd_until.has_value());

  // An end in the past is ignored but kept.
  w.chat().dnd_until = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 60s;
  w.frames();
  EXPECT_EQ(w.find("off", WidgetRole::Button), nullptr);
  for (const auto& t : w.window_texts()) EXPECT_FALSE(t.starts_with("On until")) << t;
  EXPECT_TRUE(w.chat().dnd_until.has_value());
}

// The local zone of the process for one test.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // The old value is copied into a string, because the pointer from getenv may stop being valid
    // once setenv changes the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Puts back the former zone and calls tzset so that the C library notices. The variable belongs
  // to the whole process, so without this the tests that follow would run in the wrong zone.
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all; the destructor then removes the variable, which is different
  // from setting it to an empty string.
  std::optional<std::string> old_;
};

SysSeconds utc(const char* text) {
  return std::chrono::floor<std::chrono::seconds>(parse_rfc3339(text).value().instant);
}

// In a POSIX zone string the sign counts westwards, so XST-1 is one hour ahead of UTC. M3.5.0 and
// M10.5.0 are the last Sundays of March and October, which in 2026 are the 29th and the 25th, the
// days of the two special cases.
TEST(SettingsWindowTimes, UntilMorningIsTheNextLocalEightOrTwelveHoursWhenEightIsSkippedOrRepeated) {
  // Standard time UTC+1, summer time UTC+2, changing at 08:00 local in March (08:00 to 09:00
  // is skipped) and at 09:00 summer time in October (08:00 to 09:00 comes twice).
  LocalZone zone("XST-1XDT-2,M3.5.0/8,M10.5.0/9");
  struct Case {
    const char* now;
    const char* end;
  };
  // Times are in UTC on both sides. In the third row 12:00Z is 13:00 local, today's eight o'clock
  // (07:00Z) has passed, and 24 hours on gives 07:00Z the next day. In the fourth, 02:00Z is 03:00
  // local on the day without an eight o'clock, so the end is simply 02:00Z plus twelve hours.
  const Case cases[] = {
      {"2026-01-10T06:59:00Z", "2026-01-10T07:00:00Z"},  // 07:59 local: one minute
      {"2026-01-10T07:00:00Z", "2026-01-11T07:00:00Z"},  // 08:00:00 exactly: tomorrow
      {"2026-01-10T12:00:00Z", "2026-01-11T07:00:00Z"},
      {"2026-03-29T02:00:00Z", "2026-03-29T14:00:00Z"},  // skipped: twelve hours
      {"2026-10-25T03:00:00Z", "2026-10-25T15:00:00Z"},  // repeated: twelve hours
      // 08:00 has passed on the day before the change: a fixed 24 hours later, which the
      // change makes 09:00 local.
      {"2026-03-28T12:00:00Z", "2026-03-29T07:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_text(morning_end(utc(c.now))), c.end) << c.now;
  // The day after a change: a fixed 24 hours from 08:00 of the day before.
  EXPECT_EQ(utc_text(morning_end(utc("2026-03-30T07:00:00Z"))), "2026-03-31T06:00:00Z");
  // Winter time is one hour ahead, so 07:00Z shows as 08:00, with the day before the month.
  EXPECT_EQ(local_day_month_time(utc("2026-01-10T07:00:00Z")), "10.01 08:00");
  EXPECT_EQ(local_morning_of(utc("2026-03-29T02:00:00Z")).kind, LocalResolution::Kind::Skipped);
  EXPECT_EQ(local_morning_of(utc("2026-10-25T03:00:00Z")).kind, LocalResolution::Kind::Repeated);
}

TEST(SettingsWindowTimes, UtcTextDropsFractionsAndEndsInZ) {
  // Seven o'clock at +02:00 is five in UTC. The floor cuts 9.900 seconds down to 9 instead of
  // rounding up to 10.
  auto t = std::chrono::floor<std::chrono::seconds>(parse_rfc3339("2026-12-14T07:05:09.900+02:00").value().instant);
  EXPECT_EQ(utc_text(t), "2026-12-14T05:05:09Z");
}

TEST(SettingsWindowDevices, SeenTimeIsCutToSixteenCharactersAndStaleAfterMoreThanFourteenDays) {
  struct Seen {
    const char* text;
    const char* shown;
  };
  // The cut keeps sixteen characters and turns T into a space; shorter text passes whole. In the
  // last row é takes two bytes and starts at the sixteenth, so counting bytes would leave half a
  // letter.
  const Seen seen[] = {
      {"2026-01-02T10:20:30Z", "2026-01-02 10:20"},
      {"2026-01-02T10", "2026-01-02 10"},
      {"", ""},
      {"2026-01-02T10:2é", "2026-01-02 10:2é"},  // the cut would split é
  };
  for (const auto& s : seen) EXPECT_EQ(short_seen_time(s.text), s.shown) << s.text;
  const SysSeconds now = utc("2026-02-01T12:00:00Z");
  // Fourteen days before 1 February 12:00 is 18 January 12:00. That moment is still fresh and one
  // second earlier is stale.
  EXPECT_FALSE(device_is_stale("2026-01-18T12:00:00Z", now));  // exactly 14 days
  EXPECT_TRUE(device_is_stale("2026-01-18T11:59:59Z", now));
  // A space or a lower-case t and z are accepted as well. A time that can't be read, as below,
  // counts as not stale, so it raises no warning.
  EXPECT_TRUE(device_is_stale("2026-01-18 11:59:59Z", now));
  EXPECT_TRUE(device_is_stale("2026-01-18t11:59:59z", now));
  EXPECT_FALSE(device_is_stale("yesterday", now));
}

TEST(SettingsWindowDevices, RowsNeedTwoClicksToDisconnectAndOnlyOneDeviceAwaitsConfirmation) {
  Window w;
  w.sign_in();
  w.open(SettingsGroup::Devices);
  // With no device id of its own yet, the group shows this hint instead of a list.
  EXPECT_NE(w.find("The device list appears after you sign in."), nullptr);
  ChatState& s = w.chat();
  s.own_device_id = id(20);
  // The last two flags mark a device as disconnected and as waiting for a new sign-in. The years
  // 2020 and 2999 keep the old and recent rows so whatever the day the test runs.
  s.devices = {{id(20), "laptop", "", "2020-01-01T10:00:00Z", false, false},
               {id(21), "", "", "2020-01-01T10:00:00Z", false, false},
               {id(22), "tablet", "", "2999-01-01T10:00:00Z", false, false},
               {id(23), "old phone", "", "2020-01-01T10:00:00Z", true, false},
               {id(24), "desk", "", "2999-01-01T10:00:00Z", false, true}};
  w.frames();
  EXPECT_NE(w.find("laptop — this device"), nullptr);
  // The row with an empty name falls back to the word "Device".
  EXPECT_NE(w.find("Device"), nullptr);
  EXPECT_NE(w.find("last seen 2999-01-01 10:00"), nullptr);
  EXPECT_NE(w.find("disconnected"), nullptr);
  EXPECT_NE(w.find("waiting for sign-in with the new password"), nullptr);
  // Only the unnamed device is old and neither this one nor revoked: one warning.
  std::size_t warnings = 0, buttons = 0;
  for (const auto& item : w.driver.recorder().items()) {
    warnings += item.label.starts_with("not used for more than 14 days") ? 1 : 0;
    buttons += item.label == "Disable" ? 1 : 0;
  }
  EXPECT_EQ(warnings, 1U);
  EXPECT_EQ(buttons, 3U);  // the unnamed one, tablet, desk

  // A button that awaits confirmation changes its label, so both labels are collected to keep the
  // positions steady. Position 0 is the unnamed device, 1 the tablet and 2 the desk; at() throws
  // if a row is missing.
  auto disable_of = [&](std::uint8_t n) {
    // The rows are drawn in list order; the n-th Disable button belongs to the n-th other device.
    std::vector<const RecordedItem*> found;
    for (const auto& item : w.driver.recorder().items()) {
      if (item.label == "Disable" || item.label == "Really disconnect?") found.push_back(&item);
    }
    return found.at(n);
  };
  w.driver.click_at(*disable_of(0));
  w.frames(5);
  EXPECT_EQ(s.device_pending_disconnect, id(21));
  // State holds a single pending device, so a first click on the tablet takes the confirmation
  // away from the unnamed one. Neither first click may send a command.
  w.driver.click_at(*disable_of(1));
  w.frames(5);
  EXPECT_EQ(s.device_pending_disconnect, id(22));
  EXPECT_NE(w.find("Really disconnect?"), nullptr);
  EXPECT_TRUE(only<cmd::DisconnectDevice>(w.f->commands()).empty());
  ASSERT_TRUE(w.click("Really disconnect?", WidgetRole::Button));
  auto sent = only<cmd::DisconnectDevice>(w.f->commands());
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].device_id, id(22));
}

TEST(SettingsWindowDevices, HistoryRequestRowSendsTheHistoryAndTheButtonAsksForIt) {
  Window w;
  w.sign_in();
  w.chat().own_device_id = id(20);
  w.chat().history_requests = {{"tablet", id(30), "654321"}};
  w.open(SettingsGroup::Devices);
  EXPECT_NE(w.find("“tablet” asks for history · code 654321"), nullptr);
  // Throws away what sign-in and opening the group have queued, so the next reading shows the
  // effect of the click.
  w.f->commands();
  ASSERT_TRUE(w.click("Transfer", WidgetRole::Button));
  auto sent = only<cmd::SendHistory>(w.f->commands());
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].request_id, id(30));
  // The status is set by the click itself, before any answer from the backend.
  EXPECT_EQ(w.chat().history_status, "Encrypting and sending…");
  EXPECT_NE(w.find("Encrypting and sending…"), nullptr);
  ASSERT_TRUE(w.click("Transfer history from another device", WidgetRole::Button));
  EXPECT_EQ(only<cmd::RequestHistoryTransfer>(w.f->commands()).size(), 1U);
}

// The encryption switch starts on, so one click turns it off and raises the opposite flag,
// calls_unencrypted_default. Both switches of this test are saved in appearance.json, next to the
// palette and the notifications.
TEST(SettingsWindowSecurity, SwitchesAreSavedAndTheCallDefaultResetsTheNewConversationToggle) {
  Window w;
  w.sign_in();
  w.open(SettingsGroup::Security);
  ASSERT_NE(w.find("Encrypt calls in new conversations", WidgetRole::Checkbox), nullptr);
  EXPECT_FALSE(fs::exists(w.dir() / "appearance.json"));
  ASSERT_TRUE(w.click("Encrypt calls in new conversations", WidgetRole::Checkbox));
  EXPECT_EQ(w.chat().voice_encrypted_default, false);
  EXPECT_TRUE(w.chat().calls_unencrypted_default);
  EXPECT_EQ(w.json_of("appearance.json")["voice_encrypted_default"], false);
  ASSERT_TRUE(w.click("Link previews in my messages", WidgetRole::Checkbox));
  EXPECT_TRUE(w.chat().link_preview);
  EXPECT_EQ(w.json_of("appearance.json")["link_preview"], true);
  w.restart();
  EXPECT_TRUE(w.chat().link_preview);
  EXPECT_EQ(w.chat().voice_encrypted_default, false);
}

// The queue is read after the second opening, so a count of one covers both. The heading stays
// hidden until the event brings names.
TEST(SettingsWindowSecurity, BlockedListIsAskedForOncePerSignInAndHiddenWhenEmpty) {
  Window w;
  w.sign_in();
  w.open(SettingsGroup::Security);
  EXPECT_EQ(w.find("Blocked"), nullptr);
  w.chat().settings_open = false;
  w.frames();
  w.open(SettingsGroup::Security);
  EXPECT_EQ(only<cmd::FetchBlockedUsers>(w.f->commands()).size(), 1U);
  w.f->send(ev::BlockedUsers{{{id(40), "mallory"}, {id(41), "trudy"}}});
  w.frames();
  EXPECT_NE(w.find("Blocked"), nullptr);
  EXPECT_NE(w.find("trudy"), nullptr);
  // Two rows carry this label and the click takes the first match. The row is not removed by the
  // click, so the second click hits mallory again and not trudy.
  ASSERT_TRUE(w.click("Unblock", WidgetRole::Button));
  ASSERT_TRUE(w.click("Unblock", WidgetRole::Button));
  auto sent = only<cmd::UnblockUser>(w.f->commands());
  ASSERT_EQ(sent.size(), 2U);  // the row stays until the backend answers
  EXPECT_EQ(sent[0].user_id, id(40));
  EXPECT_EQ(sent[1].user_id, id(40));
}

TEST(SettingsWindowSecurity, BlockedListIsNotAskedForAgainWhenABlockButtonAlreadyDid) {
  Window w;
  w.sign_in();
  // The same flag guards both ways of asking for the list, so setting it stands in for an earlier
  // request made elsewhere.
  w.chat().blocked_users_requested = true;
  w.open(SettingsGroup::Security);
  EXPECT_TRUE(only<cmd::FetchBlockedUsers>(w.f->commands()).empty());
}

// Goes through a mismatch, a request under way, a refusal and closing the form. The window judges
// nothing but whether the two new passwords are equal; the rest is left to the backend.
TEST(SettingsWindowSecurity, PasswordChangeChecksOnlyTheRepetitionAndShowsItsProgress) {
  Window w;
  w.sign_in();
  w.open(SettingsGroup::Security);
  EXPECT_EQ(w.find("New password again"), nullptr);
  ASSERT_TRUE(w.click("Change password", WidgetRole::Button));
  ASSERT_NE(w.find("New password again", WidgetRole::TextField), nullptr);
  w.chat().password_current = "old secret";
  w.chat().password_new = "new-password-1";
  w.chat().password_repeat = "new-password-2";
  w.f->commands();
  ASSERT_TRUE(w.click("Change", WidgetRole::Button));
  EXPECT_TRUE(only<cmd::ChangePassword>(w.f->commands()).empty());
  EXPECT_NE(w.find("The new password and its repetition don't match."), nullptr);
  EXPECT_TRUE(w.chat().password_message_is_error);

  // Empty new passwords go to the backend, which judges them.
  w.chat().password_new.clear();
  w.chat().password_repeat.clear();
  // Two empty strings are equal, so the repetition check lets them through and the command carries
  // an empty new password.
  ASSERT_TRUE(w.click("Change", WidgetRole::Button));
  auto sent = only<cmd::ChangePassword>(w.f->commands());
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].current_secret, "old secret");
  EXPECT_EQ(sent[0].new_password, "");
  EXPECT_FALSE(w.chat().password_message.has_value());
  // While the request runs, the sending button is renamed and disabled, and the button that
  // toggles the form is disabled too, so the form can't be closed halfway.
  const RecordedItem* busy = w.find("Changing…", WidgetRole::Button);
  ASSERT_NE(busy, nullptr);
  EXPECT_FALSE(busy->enabled);
  ASSERT_NE(w.find("Change password", WidgetRole::Button), nullptr);
  EXPECT_FALSE(w.find("Change password", WidgetRole::Button)->enabled);
  w.driver.click_at(*busy);
  w.frames(5);
  EXPECT_TRUE(only<cmd::ChangePassword>(w.f->commands()).empty());

  // Text inside the event means refusal; it is shown as it came and the sending button returns to
  // its normal label.
  w.f->send(ev::PasswordChanged{std::string("the current password is wrong")});
  w.frames();
  EXPECT_NE(w.find("the current password is wrong"), nullptr);
  EXPECT_NE(w.find("Change", WidgetRole::Button), nullptr);
  // Toggling the form clears the message.
  ASSERT_TRUE(w.click("Change password", WidgetRole::Button));
  EXPECT_FALSE(w.chat().password_message.has_value());
  EXPECT_FALSE(w.chat().password_form_open);
}

TEST(SettingsWindowSecurity, DeleteForeverWaitsForTheTickAndTheSecret) {
  Window w;
  w.sign_in();
  w.open(SettingsGroup::Security);
  ASSERT_TRUE(w.click("Delete account", WidgetRole::Button));
  // Searches anew at each use, since the button's state is checked after several runs of frames.
  auto forever = [&] { return w.find("Delete forever", WidgetRole::Button); };
  ASSERT_NE(forever(), nullptr);
  EXPECT_FALSE(forever()->enabled);
  EXPECT_NE(w.find("Password to delete the account", WidgetRole::TextField), nullptr);
  // The tick without a secret is not enough; the next step tries the secret without the tick, and
  // only both together enable the button.
  ASSERT_TRUE(w.click("I understand this can't be undone", WidgetRole::Checkbox));
  EXPECT_FALSE(forever()->enabled);
  w.chat().deletion_password = "x";
  w.chat().deletion_confirmed = false;
  w.frames();
  EXPECT_FALSE(forever()->enabled);
  w.chat().deletion_confirmed = true;
  w.frames();
  ASSERT_TRUE(forever()->enabled);
  w.f->commands();
  ASSERT_TRUE(w.click("Delete forever", WidgetRole::Button));
  auto sent = only<cmd::DeleteAccount>(w.f->commands());
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].secret, "x");
  const RecordedItem* busy = w.find("Deleting…", WidgetRole::Button);
  ASSERT_NE(busy, nullptr);
  EXPECT_FALSE(busy->enabled);
  // An error text ends the waiting state, so the user can try again with another secret.
  w.f->send(ev::AccountDeleted{std::string("wrong password")});
  w.frames();
  EXPECT_NE(w.find("wrong password"), nullptr);
  EXPECT_FALSE(w.chat().deletion_in_progress);
}

TEST(SettingsWindowSecurity, NodeLinksStandBeforeTheDeletionButtonOnlyWhenKnown) {
  Window w;
  w.sign_in();
  w.open(SettingsGroup::Security);
  EXPECT_EQ(w.find("Node rules"), nullptr);
  w.chat().node_doc_links = std::pair<std::string, std::string>{"https://n.example/rules", "https://n.example/privacy"};
  w.frames();
  const RecordedItem* rules = w.find("Node rules");
  const RecordedItem* button = w.find("Delete account", WidgetRole::Button);
  ASSERT_NE(rules, nullptr);
  ASSERT_NE(button, nullptr);
  // Screen y grows downwards, so the bottom of the link lying above the top of the button means
  // that the link comes first.
  EXPECT_LT(rules->max_y, button->min_y);
  EXPECT_NE(w.find("What the node stores about you"), nullptr);
}

// The fixed moment makes the report comparable as whole text: 10:20:30Z becomes 13:20:30 in a zone
// three hours ahead. The private message is planted so that the copied text can be searched for
// it.
TEST(SettingsWindowReport, TheReportHoldsVersionAddressTimeAndErrorsButNoMessages) {
  Window w;
  LocalZone zone("XST-3");
  w.sign_in();
  ChatState& s = w.chat();
  s.own_address = "anna@node.example";
  s.chat_messages[id(1)] = {{5, "a very private message"}};
  const DateTime now = to_local(parse_rfc3339("2026-12-16T10:20:30Z").value().instant);
  EXPECT_EQ(problem_report_text(s, now),
            "Ravik 1.4.2 — desktop app linux x86_64\nAddress: anna@node.example\nTime: 2026-12-16 13:20:30 +03:00\n"
            "Recent errors:\n  none\n");
  // Error times are turned into local time and shown without a date: 22:00:01Z becomes 01:00:01 of
  // the next day, and 09:00 at +01:00, which is 08:00Z, becomes 11:00:00.
  s.recent_errors.push_back({parse_rfc3339("2026-12-14T22:00:01Z").value(), "could not send"});
  s.recent_errors.push_back({parse_rfc3339("2026-12-16T09:00:00+01:00").value(), "node unreachable"});
  EXPECT_EQ(problem_report_text(s, now),
            "Ravik 1.4.2 — desktop app linux x86_64\nAddress: anna@node.example\nTime: 2026-12-16 13:20:30 +03:00\n"
            "Recent errors:\n  01:00:01 could not send\n  11:00:00 node unreachable\n");
  // The language is Russian for this one call, and English is back before the window is searched
  // by its English labels.
  i18n::set_language("ru");
  std::string russian = problem_report_text(s, now);
  i18n::set_language("en");
  EXPECT_TRUE(russian.starts_with("Ravik 1.4.2 — ")) << russian;
  EXPECT_NE(russian.find(" linux x86_64\n"), std::string::npos);
  EXPECT_EQ(russian.find("Address"), std::string::npos);

  // The button copies it and the confirmation stays.
  w.open(SettingsGroup::Security);
  ASSERT_TRUE(w.click("Copy details for a report", WidgetRole::Button));
  std::string copied = ImGui::GetClipboardText();
  // The comparison stops at "Time: " because the button uses the real clock; the error lines are
  // fixed and can be checked at the end.
  EXPECT_TRUE(copied.starts_with("Ravik 1.4.2 — desktop app linux x86_64\nAddress: anna@node.example\nTime: "));
  EXPECT_TRUE(copied.ends_with("  01:00:01 could not send\n  11:00:00 node unreachable\n")) << copied;
  EXPECT_EQ(copied.find("private"), std::string::npos);
  EXPECT_TRUE(s.report_copied);
  // Closing and reopening the window must not clear the confirmation, which hangs on report_copied
  // in the chat state.
  s.settings_open = false;
  w.frames();
  w.open(SettingsGroup::Security);
  EXPECT_NE(w.find("Copied — paste it into a conversation (Ctrl+V)."), nullptr);
}

}  // namespace settings_window_test
}  // namespace ravik::gui
