/*
 * Pins down how a node address and a user name become a profile folder name, where the data folder
 * lies, and how older folders named by user alone are renamed to the new form. The first two are
 * checked through tables of inputs and results, with the environment passed in as a function so
 * that the real one plays no part. The migration tests build real folders in a temporary
 * directory, run the migration once and look at what is left on disk.
 */
#include "gui/state/profiles.h"

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace ravik::gui {
namespace profiles_test {

namespace fs = std::filesystem;

// The host loses outer spaces, repeated schemes and trailing slashes and is lowercased, Cyrillic
// included; the user name keeps its case. Inner separators turn into underscores, so port 8443
// ends up as "_8443". A dot stays in the host but not in the user name.
TEST(ProfileKey, MapsHostAndUserName) {
  struct Case {
    std::string_view address, user, want;
  };
  const Case cases[] = {
      {"  https://Node.Example.ORG//  ", "anna", "anna@node.example.org"},
      {"node.example.org", "anna", "anna@node.example.org"},
      {"https://https://http://node.example.org", "anna", "anna@node.example.org"},
      {"node.example.org:8443", "anna", "anna@node.example.org_8443"},
      {"https://node.example.org/api/x", "anna", "anna@node.example.org_api_x"},
      {"node.example.org", "Ann a@b", "Ann_a_b@node.example.org"},
      {"node.example.org", "Аня-1_x", "Аня-1_x@node.example.org"},
      {"node.example.org", "a.b", "a_b@node.example.org"},
      {"УЗЕЛ.рф", "x", "x@узел.рф"},
  };
  for (const auto& c : cases) EXPECT_EQ(profile_key(c.address, c.user), c.want) << c.address << " " << c.user;
}

// An empty XDG_DATA_HOME counts as unset and falls through to HOME. Without either, the program's
// own folder is used, then the current one.
TEST(DataDir, FollowsTheEnvironmentInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<fs::path> program;
    fs::path want;
  };
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/opt/r/ravik", "/x/ravik"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/opt/r/ravik", "/h/.local/share/ravik"},
      {{}, fs::path("/opt/r/ravik"), "/opt/r"},
      {{}, std::nullopt, "."},
  };
  for (const auto& c : cases) {
    // An unset variable gives nullopt, a set but empty one an empty string, so the code under test
    // can tell them apart.
    EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(data_dir(env, c.program), c.want);
  }
}

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(ProfileMigration, MovesOnlyOldProfilesWithAStore) {
  ravik::testing::TempDir dir;
  const fs::path& root = dir.path();
  touch(root / "anna" / "store.sqlite");
  touch(root / "files-only" / "files" / "a.bin");
  touch(root / "bob" / "store.sqlite");
  touch(root / "bob@node.example.org" / "store.sqlite");
  touch(root / "carl@other.host" / "store.sqlite");

  migrate_profiles(root, "https://Node.Example.org/");

  EXPECT_TRUE(fs::exists(root / "anna@node.example.org" / "store.sqlite"));
  EXPECT_FALSE(fs::exists(root / "anna"));
  EXPECT_TRUE(fs::exists(root / "files-only" / "files" / "a.bin"));
  EXPECT_FALSE(fs::exists(root / "files-only@node.example.org"));
  // The target already exists: the old folder stays untouched.
  EXPECT_TRUE(fs::exists(root / "bob" / "store.sqlite"));
  EXPECT_TRUE(fs::exists(root / "carl@other.host" / "store.sqlite"));
}

TEST(ProfileMigration, WithoutADefaultNodeNothingMoves) {
  ravik::testing::TempDir dir;
  touch(dir.path() / "anna" / "store.sqlite");
  migrate_profiles(dir.path(), "");
  EXPECT_TRUE(fs::exists(dir.path() / "anna" / "store.sqlite"));
  // A single entry proves that no second folder was made beside the old one.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ProfileMigration, MissingRootIsNothingToDo) {
  ravik::testing::TempDir dir;
  migrate_profiles(dir.path() / "absent", "node.example.org");
  EXPECT_FALSE(fs::exists(dir.path() / "absent"));
}

}  // namespace profiles_test
}  // namespace ravik::gui
