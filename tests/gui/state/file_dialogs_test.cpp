// The file dialogs through the desktop's file chooser portal, answered by a stand-in portal on a
// private session bus, and the waiting helpers the screens use.
#include "gui/state/file_dialogs.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/stand_in_file_dialogs.h"
#include "support/temp_dir.h"
#include "support/x11_session.h"

namespace ravik::gui {
namespace file_dialogs_test {

using namespace std::chrono_literals;

constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kChooser = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
using Filters = std::vector<sdbus::Struct<std::string, std::vector<sdbus::Struct<std::uint32_t, std::string>>>>;

// Owns the portal's name, records each request's options and answers it on the request object
// the caller predicted, with a response code and the chosen URIs.
class StandInPortal {
 public:
  // What one call carried. An option the caller left out stays an empty string or list, so absent
  // and empty look the same to a test.
  struct Asked {
    std::string method, token, current_name, current_folder;
    Filters filters;
  };
  // Starts serving before it returns. The name and both methods are registered before the event
  // loop begins, so the first call to come in already finds its handler.
  explicit StandInPortal(const std::string& address) : bus_(sdbus::createSessionBusConnectionWithAddress(address)) {
    bus_->requestName(kService);
    object_ = sdbus::createObject(*bus_, kPath);
    for (const char* method : {"SaveFile", "OpenFile"}) {
      // The handler keeps only the pointer to the method name. That holds because both names are
      // string literals, which outlive the loop variable.
      object_->registerMethod(method).onInterface(kChooser).implementedAs(
          [this, method](std::string, std::string, std::map<std::string, sdbus::Variant> options) -> sdbus::ObjectPath {
            // The message being processed is known only while its handler runs, so the sender is
            // read here and passed on as a string.
            return answer(method, object_->getCurrentlyProcessedMessage()->getSender(), std::move(options));
          });
    }
    object_->finishRegistration();
    bus_->enterEventLoopAsync();
  }
  // Stops the loop thread before the members go, so no handler can run on a half-destroyed portal.
  ~StandInPortal() { bus_->leaveEventLoop(); }
  // Sets the answer for every later request until the next call; it is not used up by one request.
  // Call it before asking, since the reply goes out while the request is being handled.
  void reply_with(std::uint32_t code, std::vector<std::string> uris) {
    std::lock_guard lock(mu_);
    code_ = code;
    uris_ = std::move(uris);
  }
  // Gives a copy made under the lock, because the loop thread may append while the test reads.
  std::vector<Asked> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  // Runs on the bus loop's thread. The Response signal is emitted before the method's own reply
  // goes back, so a caller gets it only if it subscribed to the predicted request path before
  // making the call.
  sdbus::ObjectPath answer(std::string method, std::string sender, std::map<std::string, sdbus::Variant> options) {
    std::lock_guard lock(mu_);
    Asked a{std::move(method), {}, {}, {}, {}};
    if (auto it = options.find("handle_token"); it != options.end()) a.token = it->second.get<std::string>();
    if (auto it = options.find("current_name"); it != options.end()) a.current_name = it->second.get<std::string>();
    if (auto it = options.find("filters"); it != options.end()) a.filters = it->second.get<Filters>();
    if (auto it = options.find("current_folder"); it != options.end()) {
      auto bytes = it->second.get<std::vector<std::uint8_t>>();
      // The folder travels as bytes ending in a zero, not as a string. Dropping that zero lets
      // tests compare with a plain path: the bytes of "/tmp" plus 0 become "/tmp".
      if (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
      a.current_folder.assign(bytes.begin(), bytes.end());
    }
    // The request path is built from the caller's unique bus name: ":1.42" loses its colon and
    // becomes "1_42", so token "t" gives ".../request/1_42/t". The caller works out the same path
    // by itself, and any difference would leave it waiting for a signal it never sees.
    std::string name = sender.substr(1);
    std::replace(name.begin(), name.end(), '.', '_');
    std::string path = "/org/freedesktop/portal/desktop/request/" + name + "/" + a.token;
    // The record is moved away here, so the path that needs its token has to be built first.
    asked_.push_back(std::move(a));
    auto request = sdbus::createObject(*bus_, path);
    request->registerSignal("Response").onInterface(kRequest).withParameters<std::uint32_t, std::map<std::string, sdbus::Variant>>();
    request->finishRegistration();
    std::map<std::string, sdbus::Variant> results;
    // The list is sent even when it is empty, as for a closed dialog; the response code tells the
    // two apart.
    results["uris"] = sdbus::Variant(uris_);
    request->emitSignal("Response").onInterface(kRequest).withArguments(code_, results);
    // Kept until the portal ends, because destroying the object would take the request off the
    // bus.
    requests_.push_back(std::move(request));
    return sdbus::ObjectPath(path);
  }

  // Declared first so that it is destroyed last: the objects below are registered on this
  // connection.
  std::unique_ptr<sdbus::IConnection> bus_;
  std::unique_ptr<sdbus::IObject> object_;
  std::vector<std::unique_ptr<sdbus::IObject>> requests_;
  // Guards the recorded requests and the prepared answer, which the test's thread and the bus
  // loop's thread both use.
  std::mutex mu_;
  std::vector<Asked> asked_;
  // In the portal's protocol 0 means the user chose something and 1 means the dialog was
  // cancelled.
  std::uint32_t code_ = 0;
  std::vector<std::string> uris_;
};

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so the tests use the bus address only
    // when a bus is there.
    if (!session_.missing().empty()) GTEST_SKIP() << "private bus: " << session_.missing();
  }
  testing::X11Session session_;
};

TEST_F(PortalTest, SaveProposesTheNameAndFiltersAndGivesTheChosenPath) {
  StandInPortal portal(session_.bus_address());
  portal.reply_with(0, {"file:///home/anna/My%20Photos/photo.jpg"});
  auto dialogs = desktop_file_dialogs(session_.bus_address());
  auto chosen = ask_save_path(dialogs.get(), "photo.jpg", {{"JPEG", {"jpg"}}});
  EXPECT_EQ(chosen, "/home/anna/My Photos/photo.jpg");
  auto asked = portal.asked();
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].method, "SaveFile");
  EXPECT_EQ(asked[0].current_name, "photo.jpg");
  EXPECT_FALSE(asked[0].token.empty());
  ASSERT_EQ(asked[0].filters.size(), 1U);
  EXPECT_EQ(asked[0].filters[0].get<0>(), "JPEG");
  ASSERT_EQ(asked[0].filters[0].get<1>().size(), 1U);
  EXPECT_EQ(asked[0].filters[0].get<1>()[0].get<1>(), "*.jpg");
}

// Three requests go through one dialogs object, so a refused answer must not spoil the next
// request.
TEST_F(PortalTest, AClosedDialogOrAnotherSchemeGivesNoPath) {
  StandInPortal portal(session_.bus_address());
  auto dialogs = desktop_file_dialogs(session_.bus_address());
  portal.reply_with(1, {});
  EXPECT_EQ(ask_open_path(dialogs.get(), {}), std::nullopt);
  // The response code says success here, so the missing path comes from the scheme alone.
  portal.reply_with(0, {"https://example.org/x"});
  EXPECT_EQ(ask_save_path(dialogs.get(), "x.txt"), std::nullopt);
  portal.reply_with(0, {"file:///tmp/a.txt"});
  EXPECT_EQ(ask_open_path(dialogs.get(), {{"Text", {"txt"}}}), "/tmp/a.txt");
  auto asked = portal.asked();
  // The two requests that gave no path were still sent; only their answers were turned down.
  ASSERT_EQ(asked.size(), 3U);
  EXPECT_EQ(asked[0].method, "OpenFile");
  // Every request has a token of its own.
  EXPECT_NE(asked[0].token, asked[1].token);
}

TEST(FileUri, LocalPathsDecodedOthersRefused) {
  // Escapes are decoded byte by byte: %C3 and %A9 are the two UTF-8 bytes of one letter.
  EXPECT_EQ(path_of_file_uri("file:///tmp/a%20b%C3%A9.txt"), "/tmp/a b\xC3\xA9.txt");
  EXPECT_EQ(path_of_file_uri("file:///tmp/plain"), "/tmp/plain");
  // A host between the slashes names a file on another machine, so there is no local path to give.
  EXPECT_EQ(path_of_file_uri("file://host/tmp/x"), std::nullopt);
  EXPECT_EQ(path_of_file_uri("file:///tmp/bad%2"), std::nullopt);
  EXPECT_EQ(path_of_file_uri("file:///tmp/bad%zz"), std::nullopt);
  // A decoded zero byte would end the path early in any C call, opening "/tmp/nul" instead, so the
  // whole URI is refused.
  EXPECT_EQ(path_of_file_uri("file:///tmp/nul%00x"), std::nullopt);
  EXPECT_EQ(path_of_file_uri("http://example.org/"), std::nullopt);
}

TEST(FileDialogWait, TheAnswerOfTheDialogComesBackAndNoServiceMeansClosed) {
  testing::StandInFileDialogs dialogs;
  dialogs.answer("/tmp/out.txt");
  EXPECT_EQ(ask_save_path(&dialogs, "a.txt", {{"Text", {"txt"}}}), "/tmp/out.txt");
  // The one prepared answer went to the first request, so this one comes back as closed.
  EXPECT_EQ(ask_save_path(&dialogs, "b.txt"), std::nullopt);
  EXPECT_EQ(ask_save_path(nullptr, "c.txt"), std::nullopt);
  // Two and not three: with a null service nothing is asked at all.
  ASSERT_EQ(dialogs.asked().size(), 2U);
  EXPECT_EQ(dialogs.asked()[0].filters[0].extensions, std::vector<std::string>{"txt"});
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // An empty optional unsets the variable. Only the pointer to the name is kept, so the name must
  // outlive this object; the tests pass literals.
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    // The old value is copied before the change, since setenv may invalidate what getenv returned.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // Undone newest first, so a name set several times ends at its first value. With PATH set to
    // bin, empty and bin again, the saved values are original, bin, empty, and the original is
    // written last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first, it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(SaveFolder, TheDownloadFolderWhenItExistsElseHome) {
  ravik::testing::TempDir dir;
  const std::filesystem::path home = dir.path() / "home";
  const std::filesystem::path config = dir.path() / "config";
  // A folder name outside ASCII checks that its bytes come through the config file unchanged.
  std::filesystem::create_directories(home / "Загрузки");
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(dir.path() / "elsewhere");
  struct Case {
    const char* what;
    std::optional<std::string> env_download;
    std::optional<std::string> user_dirs_line;
    std::filesystem::path want;
  };
  // The order the cases pin down: the environment variable wins over the user-dirs file, and a
  // folder that is listed but does not exist gives home, just as no listing does.
  const Case cases[] = {
      {"listed under $HOME", std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"", home / "Загрузки"},
      {"listed absolute", std::nullopt, "XDG_DOWNLOAD_DIR=\"" + (dir.path() / "elsewhere").string() + "\"",
       dir.path() / "elsewhere"},
      {"from the environment", (dir.path() / "elsewhere").string(), "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"",
       dir.path() / "elsewhere"},
      {"listed but missing", std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"", home},
      {"not listed", std::nullopt, std::nullopt, home},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, so one case's variables are put back before the next begins.
    ScopedEnv env;
    env.set("HOME", home.string());
    env.set("XDG_CONFIG_HOME", config.string());
    env.set("XDG_DOWNLOAD_DIR", c.env_download);
    // Clears the previous case's file, without which "not listed" would still find a listing.
    // Removing a file that is not there is no error.
    std::filesystem::remove(config / "user-dirs.dirs");
    // The comment line on top makes the reader skip lines that are not settings.
    if (c.user_dirs_line) std::ofstream(config / "user-dirs.dirs") << "# written by the test\n" << *c.user_dirs_line << "\n";
    EXPECT_EQ(default_save_folder(), c.want);
  }
}

TEST_F(PortalTest, SaveStartsInTheDownloadFolder) {
  ravik::testing::TempDir dir;
  ScopedEnv env;
  env.set("HOME", dir.path().string());
  env.set("XDG_DOWNLOAD_DIR", dir.path().string());
  StandInPortal portal(session_.bus_address());
  portal.reply_with(0, {"file:///tmp/photo.jpg"});
  auto dialogs = desktop_file_dialogs(session_.bus_address());
  EXPECT_EQ(ask_save_path(dialogs.get(), "photo.jpg"), "/tmp/photo.jpg");
  EXPECT_FALSE(dialogs->none_available());
  ASSERT_EQ(portal.asked().size(), 1U);
  // Shows that the folder reaches the portal as an option of the request, not only that it can be
  // worked out.
  EXPECT_EQ(portal.asked()[0].current_folder, dir.path().string());
}

// zenity on a PATH of the test's own: a script that records its arguments and answers, or none.
TEST(ZenityDialogs, SaveStartsInTheDownloadFolderAndAMissingProgramIsTold) {
  ravik::testing::TempDir dir;
  const std::filesystem::path bin = dir.path() / "bin";
  const std::filesystem::path downloads = dir.path() / "downloads";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(downloads);
  const std::filesystem::path args = dir.path() / "args";
  // Writes one argument per line, then prints the chosen path. It uses only shell built-ins and an
  // absolute interpreter path, so it still runs when PATH holds nothing but this folder.
  std::ofstream(bin / "zenity") << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << args.string()
                                << "'\necho /tmp/chosen.txt\n";
  std::filesystem::permissions(bin / "zenity", std::filesystem::perms::owner_all);
  ScopedEnv env;
  env.set("HOME", dir.path().string());
  env.set("XDG_DOWNLOAD_DIR", downloads.string());
  env.set("PATH", bin.string());
  auto dialogs = zenity_file_dialogs();
  EXPECT_EQ(ask_save_path(dialogs.get(), "notes.txt"), "/tmp/chosen.txt");
  EXPECT_FALSE(no_dialog_could_run(dialogs.get()));
  std::ifstream in(args);
  std::vector<std::string> seen;
  for (std::string line; std::getline(in, line);) seen.push_back(line);
  // Looks for the argument anywhere in the list, so the order of zenity's options is free to
  // change.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "--filename=" + (downloads / "notes.txt").string()), seen.end());

  // This folder is never created, so the search for the program finds nothing.
  env.set("PATH", (dir.path() / "empty").string());
  // A missing program and a closed dialog both give no path; the check after this tells them
  // apart.
  EXPECT_EQ(ask_open_path(dialogs.get(), {}), std::nullopt);
  EXPECT_TRUE(no_dialog_could_run(dialogs.get()));
  // The same dialogs object works again, so the program is looked up at each request and an
  // earlier failure is not held against it.
  env.set("PATH", bin.string());
  EXPECT_EQ(ask_open_path(dialogs.get(), {}), "/tmp/chosen.txt");
  EXPECT_FALSE(no_dialog_could_run(dialogs.get()));
}

// A dialog program whose helpers outlive it keep its output open: the answer is taken when the
// program ends, not when the last holder of its output does.
TEST(ZenityDialogs, TheAnswerComesWhenTheProgramEndsThoughAHelperKeepsItsOutput) {
  ravik::testing::TempDir dir;
  const std::filesystem::path bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  // The background sleep inherits the script's output and holds it open for 20 seconds, so reading
  // to end of file would take that long.
  std::ofstream(bin / "zenity") << "#!/bin/sh\nsleep 20 &\necho /tmp/chosen.txt\n";
  std::filesystem::permissions(bin / "zenity", std::filesystem::perms::owner_all);
  ScopedEnv env;
  // The system folders are needed for sleep, which is not a shell built-in everywhere.
  env.set("PATH", bin.string() + ":/usr/bin:/bin");
  auto dialogs = zenity_file_dialogs();
  auto answer = std::async(std::launch::async, [&] { return ask_open_path(dialogs.get(), {}); });
  // Ten seconds is well past a prompt answer and well short of the helper's twenty. On failure the
  // future's destructor still waits for the call to finish, so the dialogs outlive it.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "waited for the helper";
  EXPECT_EQ(answer.get(), "/tmp/chosen.txt");
}

}  // namespace file_dialogs_test
}  // namespace ravik::gui
