/*
 * Copies the running program into a per-user folder, or replaces it with a downloaded one, then
 * starts the new copy with words on its command line. install_and_launch and update_and_launch run
 * in the old process; handle_install_args acts on those words in the new one, where it brings over
 * profiles, makes shortcuts and deletes the file set aside. An update goes in the order download,
 * search, signature check, copy, start, so the program's path is touched only after the check has
 * passed. The program path, process id, child processes and update key come through InstallEnv,
 * which process_install_env fills for the real process.
 */
#include "gui/state/install.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "common/text.h"
#include "crypto/primitives.h"
#include "i18n/i18n.h"

extern char** environ;

namespace ravik::gui {

namespace fs = std::filesystem;

// Helpers in a namespace of this file alone: units of the library are compiled together.
namespace install_parts {

std::string path_text(const fs::path& p) { return common::to_valid_utf8(p.string()); }

Error fs_error(const std::error_code& ec) { return Error(ec.message()); }

// The first occurrence of the word, and the argument after it when there is one.
struct Word {
  bool present = false;
  std::optional<std::string> value;
};
// A word in the last place is present without a value, which is enough for "--shortcuts". The next
// argument is taken as the value whatever it is: in {"--wait-pid", "77"} the value is "77".
Word find_word(const std::vector<std::string>& args, std::string_view word) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != word) continue;
    Word w{true, std::nullopt};
    if (i + 1 < args.size()) w.value = args[i + 1];
    return w;
  }
  return {};
}

// Takes decimal digits after at most one plus: "+42" gives 42. "", "+", "4x" and "4294967296" give
// nothing, because from_chars must use up the whole text and reports a number too large for 32
// bits.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, whatever the locale is; other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads a whole file when it is not larger than `limit`.
Result<Bytes> read_bounded(const fs::path& path, std::uintmax_t limit) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return fail(fs_error(ec));
  if (size > limit) return fail(std::string(tr("gui-install-update-too-large")));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("{}: {}", path_text(path), std::strerror(errno)));
  Bytes out(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  // A short count means the file shrank after it was measured, and a byte left to peek means it
  // grew. Either way the content is not the one compared with the limit, so it is refused.
  if (static_cast<std::uintmax_t>(in.gcount()) != size || in.peek() != std::char_traits<char>::eof()) {
    return fail(std::string(tr("gui-install-update-too-large")));
  }
  return out;
}

// A real folder (not a link) of this user that nobody else may write to.
bool owned_private_dir(const fs::path& dir) {
  // lstat describes a link itself, so a link to a folder fails S_ISDIR. Mode 0755 passes; 0775
  // fails on the group's write bit.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Ties the destroy call to the scope, so early returns release the actions too. Copying is deleted
// because two owners would destroy the same object.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

// The pointers lead into the strings of `words`, which must outlive the spawn call and not change
// before it. The closing null marks the end of the list for exec.
std::vector<char*> argv_of(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace install_parts

// copy_app_files moves the previous file to this name and handle_install_args deletes it there, so
// both must go through this function.
std::string old_file_path(std::string_view path) { return std::string(path) + ".old"; }

// RAVIK_INSTALL_DIR is taken whole, with no subfolders added. Without it and LOCALAPPDATA the
// result is "./Programs/Ravik", under the current folder.
fs::path install_dir(const EnvLookup& env) {
  if (auto dir = env("RAVIK_INSTALL_DIR")) return fs::path(*dir);
  fs::path base = env("LOCALAPPDATA").value_or(".");
  return base / "Programs" / "Ravik";
}

std::vector<fs::path> shortcut_dirs(const EnvLookup& env) {
  std::vector<fs::path> dirs;
  // A list given here replaces the default folders instead of adding to them. Empty items are
  // skipped, so "a::b" gives a and b, and ":" gives no folder at all.
  if (auto list = env("RAVIK_SHORTCUT_DIRS")) {
    std::string_view rest = *list;
    while (true) {
      auto colon = rest.find(':');
      auto item = rest.substr(0, colon);
      if (!item.empty()) dirs.emplace_back(item);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return dirs;
  }
  if (auto appdata = env("APPDATA")) {
    dirs.push_back(fs::path(*appdata) / "Microsoft" / "Windows" / "Start Menu" / "Programs");
  }
  if (auto profile = env("USERPROFILE")) dirs.push_back(fs::path(*profile) / "Desktop");
  return dirs;
}

// "base", "base//" and "base/install.html" all lead to "base/download/Ravik-windows.zip". The page
// suffix and the trailing slashes are alternatives: only one of the two is cut.
std::string update_download_url(std::string_view base) {
  if (base.ends_with("/install.html")) {
    base.remove_suffix(std::string_view("/install.html").size());
  } else {
    while (base.ends_with('/')) base.remove_suffix(1);
  }
  return std::string(base) + "/download/Ravik-windows.zip";
}

Result<void> copy_app_files(const fs::path& source, const fs::path& target) {
  using namespace install_parts;
  std::error_code ec1, ec2;
  auto a = fs::canonical(source, ec1);
  auto b = fs::canonical(target, ec2);
  // When both paths are one file there is nothing to copy, and going on would rename the source
  // away before it is read. A target that does not exist yet sets ec2, so it passes on to the
  // copy.
  if (!ec1 && !ec2 && a == b) return {};
  std::error_code ec;
  if (fs::exists(target, ec)) {
    fs::path old = old_file_path(target.string());
    fs::remove(old, ec);
    // The target may be the program that is running now. Its file cannot be written over in place,
    // but it can be renamed, and the process keeps running from the renamed file. The rename
    // overwrites `ec`, so a failed removal of an older leftover does not count by itself.
    fs::rename(target, old, ec);
    if (ec) return fail(fs_error(ec));
  }
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(fs_error(ec));
  return {};
}

Result<void> copy_dir_all(const fs::path& source, const fs::path& target) {
  using namespace install_parts;
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail(fs_error(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return fail(fs_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(fs_error(ec));
    const auto& entry = *it;
    // The type of the entry itself, not of what a link leads to, so the recursion does not follow
    // links out of the tree or round in a circle.
    auto status = entry.symlink_status(ec);
    if (ec) return fail(fs_error(ec));
    fs::path dest = target / entry.path().filename();
    // What the target already holds wins: nothing is overwritten and no existing folder entered.
    if (fs::exists(fs::symlink_status(dest, ec))) continue;
    if (fs::is_directory(status)) {
      if (auto r = copy_dir_all(entry.path(), dest); !r) return r;
    } else {
      fs::copy_file(entry.path(), dest, ec);
      if (ec) return fail(fs_error(ec));
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check and the error shows up here.
  if (ec) return fail(fs_error(ec));
  return {};
}

// Searches depth first and returns the first match in directory order, which is not sorted. A
// subfolder that cannot be read counts as one without a match, and the search goes on with its
// siblings.
std::optional<fs::path> find_program_file(const fs::path& folder) {
  using namespace install_parts;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const auto& entry = *it;
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) {
      if (auto found = find_program_file(entry.path())) return found;
    } else if (ascii_iequal(entry.path().filename().string(), kProgramFileName)) {
      return entry.path();
    }
  }
  return std::nullopt;
}

Result<void> verify_program_signature(const fs::path& program, ByteView public_key) {
  using namespace install_parts;
  // An Ed25519 public key is 32 bytes. The empty key of a build without one stops here, before any
  // file is looked at.
  if (public_key.size() != 32) return fail(std::string(tr("gui-install-update-no-key")));
  fs::path sig_path = program;
  // Appends to the file name without a separator, so the signature is looked for under the
  // spelling that was found: "ravik.exe" needs "ravik.exe.sig".
  sig_path += ".sig";
  std::error_code ec;
  if (!fs::is_regular_file(sig_path, ec)) return fail(std::string(tr("gui-install-update-unsigned")));
  // The limit turns away a longer file and the size test a shorter one; only exactly 64 bytes, the
  // length of an Ed25519 signature, go on.
  auto sig = read_bounded(sig_path, 64);
  if (!sig || sig->size() != 64) return fail(std::string(tr("gui-install-update-bad-signature")));
  // The check needs the whole content in memory at once; kMaxProgramFileSize bounds how much that
  // can be.
  auto content = read_bounded(program, kMaxProgramFileSize);
  if (!content) return fail(content.error());
  if (!crypto::ed25519::verify(public_key, *content, *sig)) return fail(std::string(tr("gui-install-update-bad-signature")));
  return {};
}

Result<void> run_powershell(std::string_view script, const EnvPairs& env) {
  using namespace install_parts;
  std::vector<std::string> words = {"powershell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                    "Bypass",     "-Command",   std::string(script)};
  auto argv = argv_of(words);
  std::vector<std::string> env_words;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env_words.emplace_back(*e);
  // The scripts read their paths and address as $env: variables, so quotes or dollar signs in a
  // value are not parsed as script text. The pairs come on top of the environment this process
  // has.
  for (const auto& [k, v] : env) env_words.push_back(k + "=" + v);
  auto envp = argv_of(env_words);

  int err_pipe[2];
  // Both ends close by themselves on exec. The copy that dup2 makes on descriptor 2 does not
  // inherit that flag, so standard error is the child's only hold on the pipe.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.fa, err_pipe[1], 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "powershell", &fa.fa, nullptr, argv.data(), envp.data());
  ::close(err_pipe[1]);
  // The spawn calls return the error number instead of setting errno.
  if (rc != 0) {
    ::close(err_pipe[0]);
    return fail(std::strerror(rc));
  }
  std::string err;
  char buf[4096];
  // Ends when the last write end is closed, which is why the parent closed its own above; with
  // that one open, read would never return 0. Past the limit the data is still read and dropped,
  // as a full pipe would block the child and it would never exit.
  for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Only the text of the report is kept, bounded.
    if (err.size() < (64u << 10)) err.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal counts as a failure as well, even when it wrote nothing to report.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return fail(std::string(common::trim_unicode_space(common::to_valid_utf8(err))));
}

Result<void> start_detached(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd) {
  using namespace install_parts;
  std::vector<std::string> words = {program.string()};
  words.insert(words.end(), args.begin(), args.end());
  auto argv = argv_of(words);
  FileActions fa;
  std::string dir = cwd.string();
  // The folder changes in the child alone; this process keeps its own.
  posix_spawn_file_actions_addchdir_np(&fa.fa, dir.c_str());
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, words[0].c_str(), &fa.fa, nullptr, argv.data(), environ);
  if (rc != 0) return fail(std::strerror(rc));
  // Not waited for; only reaped so that it leaves no zombie while this process lives on.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

InstallEnv process_install_env() {
  using namespace install_parts;
  InstallEnv e;
  e.env = process_env();
  e.program_path = []() -> Result<fs::path> {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(fs_error(ec));
    return p;
  };
  e.process_id = [] { return static_cast<std::uint32_t>(::getpid()); };
  e.temp_dir = [] {
    std::error_code ec;
    auto t = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : t;
  };
  e.start = start_detached;
  e.powershell = run_powershell;
  std::string_view key_hex = RAVIK_UPDATE_PUBLIC_KEY;
  // Text that does not decode to 32 bytes leaves the key empty, and verify_program_signature then
  // refuses the update.
  if (auto key = from_hex(key_hex); key && key->size() == 32) e.update_public_key = std::move(*key);
  return e;
}

void handle_install_args(const std::vector<std::string>& args, const InstallEnv& env) {
  using namespace install_parts;
  if (auto w = find_word(args, "--wait-pid"); w.value) {
    (void)parse_pid(*w.value);  // parsed, and as the other steps do not depend on it, not waited for
  }
  auto program = env.program_path();
  // Runs before the shortcuts and does not depend on them: a failed step is printed and the next
  // one still runs. copy_dir_all keeps what is already there, so repeating the import does not
  // replace newer profiles.
  if (auto w = find_word(args, "--import-from"); w.value && program && program->has_parent_path()) {
    fs::path from = fs::path(*w.value) / "ravik-profiles";
    std::error_code ec;
    if (fs::is_directory(from, ec)) {
      if (auto r = copy_dir_all(from, program->parent_path() / "ravik-profiles"); !r) {
        fmt::print(stderr, "[install] не смог перенести профили: {}\n", r.error().text());
      }
    }
  }
  if (find_word(args, "--shortcuts").present) {
    // The lambda gives the step one result to print. Folders that do not exist are skipped, while
    // the first script that fails ends the step for the remaining ones.
    auto shortcuts = [&]() -> Result<void> {
      if (!program) return fail(program.error());
      fs::path dir = program->parent_path();
      for (const auto& folder : shortcut_dirs(env.env)) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) continue;
        EnvPairs vars = {{"RAVIK_LNK", path_text(folder / "Ravik.lnk")},
                         {"RAVIK_EXE", path_text(*program)},
                         {"RAVIK_WD", path_text(dir)}};
        if (auto r = env.powershell(kShortcutScript, vars); !r) return r;
      }
      return {};
    }();
    if (!shortcuts) fmt::print(stderr, "[install] не смог создать ярлыки: {}\n", shortcuts.error().text());
  }
  if (program) {
    std::error_code ec;
    // The error is ignored, since there is no such file unless copy_app_files had one to set
    // aside.
    fs::remove(old_file_path(program->string()), ec);
  }
}

Result<void> install_and_launch(const InstallEnv& env) {
  using namespace install_parts;
  auto program = TRY(env.program_path());
  std::error_code ec;
  fs::path folder = program.parent_path();
  if (folder.empty() || !fs::is_directory(folder, ec)) return fail(std::string(tr("gui-install-install-and-launch-1")));
  fs::path target_dir = install_dir(env.env);
  fs::create_directories(target_dir, ec);
  if (ec) return fail(fs_error(ec));
  fs::path target = target_dir / kProgramFileName;
  TRY(copy_app_files(program, target));
  // The old folder travels as a word so that the new copy can fetch ravik-profiles from it.
  // Started as /a/Ravik.exe with process id 77, this passes --wait-pid 77 --import-from /a
  // --shortcuts.
  return env.start(target, {"--wait-pid", std::to_string(env.process_id()), "--import-from", folder.string(),
                            "--shortcuts"},
                   target_dir);
}

Result<void> update_and_launch(std::string_view base, const InstallEnv& env) {
  using namespace install_parts;
  // Must be read before copy_app_files runs: /proc/self/exe follows a rename and would then name
  // the ".old" file.
  auto program = TRY(env.program_path());
  fs::path work = env.temp_dir() / fmt::format("ravik-update-{}", env.process_id());
  std::error_code ec;
  // Process ids are used again, so a folder of this name may be left from an earlier update.
  fs::remove_all(work, ec);
  // Succeeds for a folder that already exists too, so success does not show who made it; the
  // ownership test below does.
  fs::create_directories(work, ec);
  if (ec) return fail(fs_error(ec));
  // Only this user may put files where the downloaded program waits for its check: a folder of
  // that name that another user made first is refused.
  fs::permissions(work, fs::perms::owner_all, ec);
  if (ec || !owned_private_dir(work)) return fail(fmt::format("{}: {}", path_text(work), std::strerror(EPERM)));
  fs::path zip = work / "Ravik-windows.zip";
  fs::path out = work / "x";
  auto drop_work = [&] {
    std::error_code ignored;
    fs::remove_all(work, ignored);
  };
  EnvPairs vars = {{"RAVIK_URL", update_download_url(base)}, {"RAVIK_ZIP", path_text(zip)}, {"RAVIK_OUT", path_text(out)}};
  TRY(env.powershell(kDownloadScript, vars));
  auto found = find_program_file(out);
  if (!found) {
    return fail(format_message(i18n::current_language(), "gui-install-update-and-launch-1",
                               {{"EXE_NAME", std::string(kProgramFileName)}}));
  }
  // On a failed check the download is deleted and the installed program stays as it was.
  if (auto ok = verify_program_signature(*found, env.update_public_key); !ok) {
    drop_work();
    return ok;
  }
  TRY(copy_app_files(*found, program));
  drop_work();
  // The new copy keeps the working folder of this process, or gets the program's folder when the
  // current one cannot be read.
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = program.parent_path();
  // No import word here: the program keeps its place, and with it the profiles beside it.
  return env.start(program, {"--wait-pid", std::to_string(env.process_id())}, cwd);
}

}  // namespace ravik::gui
