// Installing and updating a copy of the program, with the environment, the child processes and
// PowerShell replaced by the test, and the update key a pair of the test's own.
#include "gui/state/install.h"

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "crypto/primitives.h"
#include "gui/screens/sign_in_helpers.h"
#include "gui/screens/signed_out.h"
#include "i18n/i18n.h"
#include "support/temp_dir.h"

namespace ravik::gui {
namespace install_test {

namespace fs = std::filesystem;

// Builds a small machine in a temporary folder and runs the update, install and relaunch code on
// it, then compares files, recorded scripts and recorded launches with what is expected. A Machine
// supplies the InstallEnv whose callbacks read its variables and program path at call time, so a
// test may change them between two calls. Update tests fill the archive first, because the fake
// download unpacks it while update_and_launch runs. The last tests call the path helpers directly,
// with tables of inputs.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement and
  // can be read at once. Binary mode keeps the bytes exactly as they were signed.
  std::ofstream(p, std::ios::binary) << text;
}
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that can't be opened reads as an empty string, so tests for a missing file ask
  // fs::exists instead.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One recorded call of env.start; no process is ever run.
struct Started {
  fs::path program;
  std::vector<std::string> args;
  fs::path cwd;
};
// One recorded PowerShell call, with the variables the script would have received.
struct Script {
  std::string script;
  EnvPairs env;
};

// A program folder, a temporary folder and a fake PowerShell whose download step unpacks the
// files of `archive` into RAVIK_OUT.
struct Machine {
  // The callbacks capture `this`, so a Machine has to stay where it was built: a copy or a moved
  // one would still call into the first object.
  Machine() {
    program = dir.path() / "app" / "ravik";
    write(program, "old program");
    env.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      // A name absent from `vars` counts as unset, which differs from a name set to an empty
      // string.
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    env.program_path = [this]() -> Result<fs::path> { return program; };
    // A fixed process number makes both the work folder name and the --wait-pid argument
    // predictable.
    env.process_id = [] { return 4242u; };
    env.temp_dir = [this] { return dir.path() / "tmp"; };
    env.start = [this](const fs::path& p, const std::vector<std::string>& args, const fs::path& cwd) -> Result<void> {
      started.push_back({p, args, cwd});
      return {};
    };
    env.powershell = [this](std::string_view script, const EnvPairs& e) -> Result<void> {
      // The call is recorded before the error is looked at, so a failing script is counted too.
      scripts.push_back({std::string(script), e});
      if (powershell_error) return fail(*powershell_error);
      // Other scripts, such as the one for shortcuts, are recorded and succeed without touching a
      // file.
      if (script == kDownloadScript) {
        std::map<std::string, std::string> m(e.begin(), e.end());
        for (const auto& [name, content] : archive) write(fs::path(m["RAVIK_OUT"]) / name, content);
      }
      return {};
    };
    fs::create_directories(dir.path() / "tmp");
    // Each Machine makes its own pair, so a file signed by one is refused by another unless the
    // public key is handed over.
    keys = crypto::ed25519::generate();
    env.update_public_key = keys.public_key;
  }
  std::string signature_of(std::string_view content) {
    // Signs with the private seed and returns the raw signature bytes, the form the tests put in
    // the .sig file.
    auto sig = crypto::ed25519::sign(keys.seed, ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    return std::string(sig->begin(), sig->end());
  }
  // Has to match the folder the update code makes from temp_dir and process_id; the tests look
  // here to see that it was removed.
  fs::path work() const { return dir.path() / "tmp" / "ravik-update-4242"; }

  // Declared first and so destroyed last: the folder outlives the members and callbacks that refer
  // to it.
  ravik::testing::TempDir dir;
  fs::path program;
  std::map<std::string, std::string> vars;
  std::map<std::string, std::string> archive;
  std::optional<std::string> powershell_error;
  std::vector<Started> started;
  std::vector<Script> scripts;
  crypto::ed25519::KeyPair keys;
  InstallEnv env;
};

TEST(SelfUpdate, DownloadAddressFromTheBaseAddress) {
  struct Case {
    std::string_view base, want;
  };
  // The page name install.html is dropped and slashes at the end are trimmed, so get/// becomes
  // get before /download is added. Of the two slashes in front of install.html only one goes with
  // the page, which leaves //download.
  const Case cases[] = {
      {"https://r.example/install.html", "https://r.example/download/Ravik-windows.zip"},
      {"https://r.example/get///", "https://r.example/get/download/Ravik-windows.zip"},
      {"https://r.example//install.html", "https://r.example//download/Ravik-windows.zip"},
      {"https://r.example", "https://r.example/download/Ravik-windows.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_download_url(c.base), c.want) << c.base;
}

TEST(SelfUpdate, ASignedProgramReplacesTheRunningOneAndIsStarted) {
  Machine m;
  // The program lies two folders deep and in capitals, so the update has to search for it. The
  // signature sits beside it under the same name with .sig added.
  m.archive = {{"Ravik/bin/RAVIK.exe", "new program"}, {"Ravik/bin/RAVIK.exe.sig", m.signature_of("new program")}};
  ASSERT_TRUE(update_and_launch("https://r.example/install.html", m.env));
  EXPECT_EQ(read(m.program), "new program");
  // The replaced program is kept under another name; handle_install_args removes it in the
  // relaunched copy.
  EXPECT_EQ(read(old_file_path(m.program.string())), "old program");
  EXPECT_FALSE(fs::exists(m.work()));
  ASSERT_EQ(m.scripts.size(), 1u);
  std::map<std::string, std::string> vars(m.scripts[0].env.begin(), m.scripts[0].env.end());
  EXPECT_EQ(vars["RAVIK_URL"], "https://r.example/download/Ravik-windows.zip");
  // The archive and its unpacked files both lie inside the work folder, so removing that one
  // folder clears both.
  EXPECT_EQ(vars["RAVIK_ZIP"], (m.work() / "Ravik-windows.zip").string());
  EXPECT_EQ(vars["RAVIK_OUT"], (m.work() / "x").string());
  ASSERT_EQ(m.started.size(), 1u);
  EXPECT_EQ(m.started[0].program, m.program);
  // The new program is told which process to wait for, here the fake number 4242.
  EXPECT_EQ(m.started[0].args, (std::vector<std::string>{"--wait-pid", "4242"}));
}

TEST(SelfUpdate, AProgramThatFailsTheSignatureCheckReplacesAndStartsNothing) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> archive;
    bool with_key;
    std::string_view error;
  };
  // Signs for all the cases; its public key is then given to the Machine under test.
  Machine signer;
  std::string good = signer.signature_of("new program");
  std::string other = signer.signature_of("other program");
  // An Ed25519 signature has 64 bytes, so 63 bytes and 65 bytes are both refused as bad, while a
  // missing .sig file has an error of its own. With no key even a good signature is refused.
  const Case cases[] = {
      {"unsigned", {{"Ravik.exe", "new program"}}, true, "gui-install-update-unsigned"},
      {"signed for other bytes", {{"Ravik.exe", "new program"}, {"Ravik.exe.sig", other}}, true, "gui-install-update-bad-signature"},
      {"short signature", {{"Ravik.exe", "new program"}, {"Ravik.exe.sig", good.substr(0, 63)}}, true, "gui-install-update-bad-signature"},
      {"signature with more after it", {{"Ravik.exe", "new program"}, {"Ravik.exe.sig", good + "x"}}, true, "gui-install-update-bad-signature"},
      {"no key in the build", {{"Ravik.exe", "new program"}, {"Ravik.exe.sig", good}}, false, "gui-install-update-no-key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Machine for each case, so that no file or launch of an earlier case can hide a
    // change.
    Machine m;
    // Replaces the Machine's own key, without which the signer's signatures would fail for the
    // wrong reason. An empty key stands for a build that has none.
    m.env.update_public_key = c.with_key ? signer.keys.public_key : Bytes{};
    m.archive = c.archive;
    auto r = update_and_launch("https://r.example", m.env);
    // Has to stop the test on success, since the next line reads the error.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), tr(c.error));
    EXPECT_EQ(read(m.program), "old program");
    // A refusal must come before the running program is renamed, so there is no old file either.
    EXPECT_FALSE(fs::exists(old_file_path(m.program.string())));
    EXPECT_TRUE(m.started.empty());
    EXPECT_FALSE(fs::exists(m.work()));
  }
  // A key of another maker refuses a file this maker signed.
  Machine m;
  // The signature is valid for these bytes, but this Machine still has the key of its own pair.
  m.archive = {{"Ravik.exe", "new program"}, {"Ravik.exe.sig", good}};
  EXPECT_FALSE(update_and_launch("https://r.example", m.env));
  EXPECT_EQ(read(m.program), "old program");
}

TEST(SelfUpdate, ArchiveWithoutTheProgramAndPowerShellFailuresAreReported) {
  Machine m;
  m.archive = {{"readme.txt", "hi"}};
  auto r = update_and_launch("https://r.example", m.env);
  ASSERT_FALSE(r);
  // The expected text is made in the current language, so the test doesn't depend on which one is
  // set.
  EXPECT_EQ(r.error().text(), format_message(i18n::current_language(), "gui-install-update-and-launch-1",
                                             {{"EXE_NAME", "Ravik.exe"}}));
  // The same Machine is used again; the error is returned before the archive is unpacked, and its
  // text reaches the caller unchanged.
  m.powershell_error = "Invoke-WebRequest: 404";
  r = update_and_launch("https://r.example", m.env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Invoke-WebRequest: 404");
  EXPECT_EQ(read(m.program), "old program");
  EXPECT_TRUE(m.started.empty());
}

TEST(SelfUpdate, RealPowerShellIsMissingHereAndThatIsAnError) {
  // This machine has no PowerShell: the step fails with the system's report instead of hanging.
  auto r = run_powershell(kShortcutScript, {{"RAVIK_LNK", "x"}});
  EXPECT_FALSE(r);
}

TEST(SelfInstall, CopiesIntoTheInstallFolderAndStartsTheCopyWithTheRelaunchWords) {
  Machine m;
  m.vars["LOCALAPPDATA"] = (m.dir.path() / "local").string();
  ASSERT_TRUE(install_and_launch(m.env));
  // The copy is named Ravik.exe whatever the source is called, here plain "ravik".
  fs::path target = m.dir.path() / "local" / "Programs" / "Ravik" / "Ravik.exe";
  EXPECT_EQ(read(target), "old program");
  ASSERT_EQ(m.started.size(), 1u);
  EXPECT_EQ(m.started[0].program, target);
  EXPECT_EQ(m.started[0].cwd, target.parent_path());
  // --import-from names the folder of the source copy, where the relaunched program looks for
  // profiles to bring over.
  EXPECT_EQ(m.started[0].args, (std::vector<std::string>{"--wait-pid", "4242", "--import-from",
                                                          m.program.parent_path().string(), "--shortcuts"}));

  // Installing the copy that already runs from the install folder copies nothing and still relaunches.
  m.program = target;
  // This variable names the install folder itself; nothing is added to it, unlike LOCALAPPDATA.
  m.vars["RAVIK_INSTALL_DIR"] = target.parent_path().string();
  ASSERT_TRUE(install_and_launch(m.env));
  EXPECT_FALSE(fs::exists(old_file_path(target.string())));
  // The count includes the launch of the first install.
  EXPECT_EQ(m.started.size(), 2u);
}

TEST(SelfInstall, RelaunchImportsProfilesMakesShortcutsAndRemovesTheOldFile) {
  Machine m;
  fs::path from = m.dir.path() / "archive-copy";
  write(from / "ravik-profiles" / "anna@node" / "store.sqlite", "from archive");
  write(from / "ravik-profiles" / "bob@node" / "store.sqlite", "bob");
  // anna@node exists on both sides with different contents, which shows which one wins.
  write(m.program.parent_path() / "ravik-profiles" / "anna@node" / "store.sqlite", "already here");
  write(old_file_path(m.program.string()), "previous");
  fs::path desktop = m.dir.path() / "desktop";
  fs::create_directories(desktop);
  // Two folders joined by a colon; only the second exists.
  m.vars["RAVIK_SHORTCUT_DIRS"] = (m.dir.path() / "missing").string() + ":" + desktop.string();

  // Plays the part of the relaunched copy, with the words that install_and_launch passes on.
  handle_install_args({"ravik", "--wait-pid", "+12", "--import-from", from.string(), "--shortcuts"}, m.env);
  auto profiles = m.program.parent_path() / "ravik-profiles";
  // A profile already present is never overwritten by the import; only bob@node, which was
  // missing, is copied.
  EXPECT_EQ(read(profiles / "anna@node" / "store.sqlite"), "already here");
  EXPECT_EQ(read(profiles / "bob@node" / "store.sqlite"), "bob");
  ASSERT_EQ(m.scripts.size(), 1u);  // the missing folder is skipped
  EXPECT_EQ(m.scripts[0].script, kShortcutScript);
  std::map<std::string, std::string> vars(m.scripts[0].env.begin(), m.scripts[0].env.end());
  EXPECT_EQ(vars["RAVIK_LNK"], (desktop / "Ravik.lnk").string());
  EXPECT_EQ(vars["RAVIK_EXE"], m.program.string());
  EXPECT_EQ(vars["RAVIK_WD"], m.program.parent_path().string());
  EXPECT_FALSE(fs::exists(old_file_path(m.program.string())));

  // Without the words only the old file goes; a missing one is no error.
  handle_install_args({"ravik", "--import-from"}, m.env);
  EXPECT_EQ(m.scripts.size(), 1u);
}

TEST(SelfInstall, ShortcutFoldersFromTheWindowsEnvironment) {
  Machine m;
  // With neither variable set there is no folder to offer, and no guess is made.
  EXPECT_TRUE(shortcut_dirs(m.env.env).empty());
  m.vars["APPDATA"] = "/a";
  m.vars["USERPROFILE"] = "/u";
  EXPECT_EQ(shortcut_dirs(m.env.env), (std::vector<fs::path>{"/a/Microsoft/Windows/Start Menu/Programs", "/u/Desktop"}));
  // LOCALAPPDATA is still unset, so the path starts from the current folder.
  EXPECT_EQ(install_dir(m.env.env), fs::path(".") / "Programs" / "Ravik");
  m.vars["LOCALAPPDATA"] = "/l";
  EXPECT_EQ(install_dir(m.env.env), fs::path("/l") / "Programs" / "Ravik");
  // Wins over LOCALAPPDATA, which stays set to /l.
  m.vars["RAVIK_INSTALL_DIR"] = "/opt/r";
  EXPECT_EQ(install_dir(m.env.env), fs::path("/opt/r"));
}

TEST(SelfInstall, FindsTheProgramInSubFoldersWhateverItsCapitals) {
  ravik::testing::TempDir dir;
  write(dir.path() / "a" / "b" / "rAvIk.ExE", "x");
  write(dir.path() / "notes.txt", "y");
  auto found = find_program_file(dir.path());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->filename(), "rAvIk.ExE");
  // A folder that doesn't exist gives no result instead of an exception.
  EXPECT_FALSE(find_program_file(dir.path() / "none").has_value());
}

TEST(SignInHelpers, RunningFromTheTemporaryFolderIsComparedTheWindowsWay) {
  struct Case {
    std::optional<std::string> temp, tmp;
    std::string program;
    bool want;
  };
  // Capitals, slash direction and a slash at the end don't matter, but the match has to end at a
  // folder: /tmpfiles is not inside /tmp. An empty TEMP doesn't keep TMP from being used, and a
  // path equal to the temporary folder is not inside it.
  const Case cases[] = {
      {"/tmp", std::nullopt, "/tmp/Ravik.exe", true},
      {"/TMP/", std::nullopt, "/tmp/zip/Ravik.exe", true},
      {"\\tmp", std::nullopt, "/tmp/Ravik.exe", true},
      {"/tmp", std::nullopt, "/tmpfiles/Ravik.exe", false},
      {"", "/var/tmp", "/var/tmp/x/Ravik.exe", true},
      {std::nullopt, std::nullopt, "/tmp/Ravik.exe", false},
      {"/tmp/Ravik.exe", std::nullopt, "/tmp/Ravik.exe", false},
  };
  for (const auto& c : cases) {
    EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      return name == "TEMP" ? c.temp : name == "TMP" ? c.tmp : std::nullopt;
    };
    EXPECT_EQ(running_from_temp_dir(env, fs::path(c.program)), c.want) << c.program << " " << c.temp.value_or("-");
  }
  // An unknown program path gives false even though every variable answers /tmp.
  EXPECT_FALSE(running_from_temp_dir([](std::string_view) { return std::optional<std::string>("/tmp"); }, std::nullopt));
  // Slashes turn into backslashes, those at the end go, and letters are lowered beyond ASCII too,
  // as Ä shows.
  EXPECT_EQ(to_backslash_path("C:/Users/Anna/ÄPP//"), "c:\\users\\anna\\äpp");
}

}  // namespace install_test
}  // namespace ravik::gui
