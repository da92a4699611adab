/*
 * Checks the small JSON files that hold appearance, audio device and quality settings, both how
 * they are read and how they are saved. Reading is tolerant and falls back to defaults or to no
 * value, so the tables feed it broken text, wrong types and unknown members. Saving is compared
 * byte for byte, which fixes key order and spacing as well as content. The last tests cover the
 * replacement step under the saving functions: a write that fails must leave the previous file as
 * it was.
 */
#include "gui/state/settings_files.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace ravik::gui {
namespace settings_files_test {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the text is on disk before the code
// under test opens the file.
void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SettingsFiles, MissingFilesGiveTheDefaults) {
  ravik::testing::TempDir dir;
  EXPECT_EQ(read_appearance(dir.path()), AppearanceSettings{});
  EXPECT_EQ(read_audio_devices(dir.path()), std::nullopt);
  EXPECT_EQ(read_quality(dir.path()), (SavedQuality{1, 1}));
}

// A member of the wrong type or with an unknown value falls back alone, while text that is not a
// JSON object gives all defaults. Names are case-sensitive, so "Blue" is ignored, and the string
// "false" is not taken for a boolean.
TEST(SettingsFiles, AppearanceReadsEachMemberOnItsOwn) {
  struct Case {
    std::string_view file;
    AppearanceSettings want;
  };
  const Case cases[] = {
      {"", {}},
      {"garbage{", {}},
      {"[1,2]", {}},
      {"null", {}},
      {R"({"palette":"blue"})", {.palette = "blue", .voice_encrypted_default = std::nullopt}},
      {R"({"palette":"Blue"})", {}},
      {R"({"palette":7,"notify":"false"})", {}},
      {R"({"notify":false,"notify_text":true,"link_preview":true,"voice_encrypted_default":false,"x":1})",
       {.notify = false, .notify_text = true, .link_preview = true, .voice_encrypted_default = false}},
      {R"({"palette":"slate","voice_encrypted_default":true})", {.palette = "slate", .voice_encrypted_default = true}},
  };
  for (const auto& c : cases) {
    ravik::testing::TempDir dir;
    write(dir.path() / "appearance.json", c.file);
    EXPECT_EQ(read_appearance(dir.path()), c.want) << c.file;
  }
}

// Stricter than appearance: one wrong type, a repeated key or a pair of the wrong length rejects
// the whole file. An empty object is still valid and gives a value with neither device set, which
// differs from nullopt.
TEST(SettingsFiles, AudioDevicesAcceptObjectOrPairAndRejectDefects) {
  struct Case {
    std::string_view file;
    std::optional<SavedDevices> want;
  };
  const Case cases[] = {
      {R"({"input":"Mic","output":null})", SavedDevices{"Mic", std::nullopt}},
      {R"({"output":"Spk","extra":5})", SavedDevices{std::nullopt, "Spk"}},
      {R"(["Mic",null])", SavedDevices{"Mic", std::nullopt}},
      {R"({})", SavedDevices{}},
      {R"(["Mic"])", std::nullopt},
      {R"({"input":1})", std::nullopt},
      {R"({"input":"a","input":"b"})", std::nullopt},
      {"nonsense", std::nullopt},
      {"\"text\"", std::nullopt},
  };
  for (const auto& c : cases) {
    ravik::testing::TempDir dir;
    write(dir.path() / "audio-devices.json", c.file);
    EXPECT_EQ(read_audio_devices(dir.path()), c.want) << c.file;
  }
}

// The pair is audio, then video, with low as 0, medium as 1 and high as 2. A name that does not
// match exactly leaves its own half at 1: audio "low" with video "HIGH" reads as {0, 1}.
TEST(SettingsFiles, QualityReadsExactNamesOnly) {
  struct Case {
    std::string_view file;
    SavedQuality want;
  };
  const Case cases[] = {
      {R"({"video":"high"})", {1, 2}},
      {R"({"audio":"low","video":"HIGH"})", {0, 1}},
      {R"({"audio":2,"video":"medium"})", {1, 1}},
      {"[", {1, 1}},
  };
  for (const auto& c : cases) {
    ravik::testing::TempDir dir;
    write(dir.path() / "quality.json", c.file);
    EXPECT_EQ(read_quality(dir.path()), c.want) << c.file;
  }
}

TEST(SettingsFiles, SavingKeepsUnknownMembersInKeyOrder) {
  ravik::testing::TempDir dir;
  write(dir.path() / "appearance.json", R"({"zeta":[1, 2],"palette":"slate"})");
  // The value is passed as JSON text, so false goes in bare while a string brings its own quotes,
  // as "blue" does below.
  save_appearance_setting_in(dir.path(), "notify", "false");
  EXPECT_EQ(read(dir.path() / "appearance.json"), R"({"notify":false,"palette":"slate","zeta":[1,2]})");
  save_appearance_setting_in(dir.path(), "palette", "\"blue\"");
  EXPECT_EQ(read(dir.path() / "appearance.json"), R"({"notify":false,"palette":"blue","zeta":[1,2]})");
}

// A file that cannot be read as an object must not block saving; nothing of it is carried over.
TEST(SettingsFiles, GarbageAppearanceIsReplacedByTheSavedMemberAlone) {
  for (std::string_view bad : {"{broken", "[1,2]", "null", ""}) {
    ravik::testing::TempDir dir;
    write(dir.path() / "appearance.json", bad);
    save_appearance_setting_in(dir.path(), "link_preview", "true");
    EXPECT_EQ(read(dir.path() / "appearance.json"), R"({"link_preview":true})") << bad;
  }
}

TEST(SettingsFiles, QualityAndDevicesAreWrittenCompact) {
  ravik::testing::TempDir dir;
  write(dir.path() / "quality.json", R"({"video":"high"})");
  // The file names no audio quality, so it reads as 1, and saving writes that default out as
  // "medium".
  auto q = read_quality(dir.path());
  save_quality_in(dir.path(), q);
  EXPECT_EQ(read(dir.path() / "quality.json"), R"({"audio":"medium","video":"high"})");
  save_audio_devices_in(dir.path(), {"Mic", std::nullopt});
  EXPECT_EQ(read(dir.path() / "audio-devices.json"), R"({"input":"Mic","output":null})");
}

// The failure has to be provoked in two ways, because folder permissions do not stop root.
TEST(SettingsFiles, AFailedWriteLeavesTheOldFileWhole) {
  if (::geteuid() == 0) {
    // root writes into read-only folders; make the rename fail instead by putting a folder
    // where the temporary file would go.
    ravik::testing::TempDir dir;
    write(dir.path() / "appearance.json", R"({"palette":"slate"})");
    fs::create_directory(dir.path() / "appearance.json.tmp");
    // An empty folder could be deleted or replaced by a rename; the entry inside keeps it in the
    // way.
    fs::create_directory(dir.path() / "appearance.json.tmp" / "x");
    save_appearance_setting_in(dir.path(), "notify", "false");
    EXPECT_EQ(read(dir.path() / "appearance.json"), R"({"palette":"slate"})");
    return;
  }
  ravik::testing::TempDir dir;
  write(dir.path() / "appearance.json", R"({"palette":"slate"})");
  ::chmod(dir.path().c_str(), 0500);
  // Mode 0500 allows listing and reading but no new entries, so the temporary file cannot be
  // created. Write permission returns before the checks, and the temporary directory needs it to
  // be cleaned up.
  save_appearance_setting_in(dir.path(), "notify", "false");
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(read(dir.path() / "appearance.json"), R"({"palette":"slate"})");
  EXPECT_FALSE(fs::exists(dir.path() / "appearance.json.tmp"));
}

// The second write must replace an existing file and leave no temporary one behind. A missing
// parent folder is reported as false.
TEST(SettingsFiles, WritingReplacesThroughATemporaryFile) {
  ravik::testing::TempDir dir;
  ASSERT_TRUE(write_file_replacing(dir.path() / "f.json", "{}"));
  ASSERT_TRUE(write_file_replacing(dir.path() / "f.json", R"({"a":1})"));
  EXPECT_EQ(read(dir.path() / "f.json"), R"({"a":1})");
  EXPECT_FALSE(fs::exists(dir.path() / "f.json.tmp"));
  EXPECT_FALSE(write_file_replacing(dir.path() / "absent" / "f.json", "{}"));
}

}  // namespace settings_files_test
}  // namespace ravik::gui
