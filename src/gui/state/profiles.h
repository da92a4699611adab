#pragma once
// Where the data lives: the data folder, the profiles root, the language file, and the folder of
// each account on each node.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ravik::gui {

// Reads one environment variable; absent when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_env();

// The address the sign-in form starts with, and on which older profiles were made.
std::string_view default_node_address();

// "ravik" under XDG_DATA_HOME (when not empty), else under HOME/.local/share, else the folder of
// `program` (when known), else ".".
std::filesystem::path data_dir(const EnvLookup& env, const std::optional<std::filesystem::path>& program);
std::filesystem::path data_dir();

std::filesystem::path profiles_root();
std::filesystem::path language_file_path();

// The folder name of an account: the mapped user name, "@", the mapped host of the address.
std::string profile_key(std::string_view node_address, std::string_view username);

std::string profile_dir(std::string_view key);
std::string profile_dir_in(const std::filesystem::path& root, std::string_view key);
// A local store exists in the profile folder; false on any error.
bool profile_exists(std::string_view key);

// Renames folders of the older layout (named after the user alone) to their key on
// `default_address`; prints one line per failed rename.
void migrate_profiles(const std::filesystem::path& root, std::string_view default_address);

}  // namespace ravik::gui
