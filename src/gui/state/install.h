#pragma once
// Installing a copy started from an archive into the user's program folder, and updating an
// installed copy from a download address: copy the program file, start the new copy with the
// relaunch words and let this process end. An update replaces the program only with a file whose
// signature checks against the key built into the program.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "gui/state/profiles.h"

namespace ravik::gui {

inline constexpr std::string_view kProgramFileName = "Ravik.exe";
// The detached Ed25519 signature of the program file, beside it in the update archive.
inline constexpr std::string_view kSignatureFileName = "Ravik.exe.sig";
// A program file above this size is not read for its signature.
inline constexpr std::uintmax_t kMaxProgramFileSize = 512ull << 20;

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// What the steps reach outside: the environment, the program's own path and process id, the
// temporary folder, child processes and the update key. Tests give their own.
struct InstallEnv {
  EnvLookup env;
  std::function<Result<std::filesystem::path>()> program_path;
  std::function<std::uint32_t()> process_id;
  std::function<std::filesystem::path()> temp_dir;
  // Starts the program in `cwd` with `args`, its standard streams on /dev/null, without waiting.
  std::function<Result<void>(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const std::filesystem::path& cwd)>
      start;
  std::function<Result<void>(std::string_view script, const EnvPairs& env)> powershell;
  Bytes update_public_key;  // 32 bytes; empty when the build has none, and then no update is taken
};

// This process as it runs, with the key of the build.
InstallEnv process_install_env();

// The relaunch words of an installed copy, then the removal of a leftover previous program file.
void handle_install_args(const std::vector<std::string>& args, const InstallEnv& env);
Result<void> install_and_launch(const InstallEnv& env);
Result<void> update_and_launch(std::string_view base, const InstallEnv& env);

// "powershell" with the script as its command; fails with its trimmed standard error.
Result<void> run_powershell(std::string_view script, const EnvPairs& env);
Result<void> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const std::filesystem::path& cwd);

Result<void> copy_app_files(const std::filesystem::path& source, const std::filesystem::path& target);
Result<void> copy_dir_all(const std::filesystem::path& source, const std::filesystem::path& target);
std::optional<std::filesystem::path> find_program_file(const std::filesystem::path& folder);
std::string old_file_path(std::string_view path);

std::filesystem::path install_dir(const EnvLookup& env);
std::vector<std::filesystem::path> shortcut_dirs(const EnvLookup& env);
// The archive's address under a download base address.
std::string update_download_url(std::string_view base);

// The program file is signed by the key: the detached signature lies beside it.
Result<void> verify_program_signature(const std::filesystem::path& program, ByteView public_key);

inline constexpr std::string_view kShortcutScript =
    "$s=(New-Object -ComObject WScript.Shell).CreateShortcut($env:RAVIK_LNK); $s.TargetPath=$env:RAVIK_EXE; "
    "$s.WorkingDirectory=$env:RAVIK_WD; $s.Description='Ravik'; $s.Save()";
inline constexpr std::string_view kDownloadScript =
    "$ProgressPreference='SilentlyContinue'; Invoke-WebRequest -UseBasicParsing -Uri $env:RAVIK_URL -OutFile "
    "$env:RAVIK_ZIP; Expand-Archive -Force -Path $env:RAVIK_ZIP -DestinationPath $env:RAVIK_OUT";

}  // namespace ravik::gui
