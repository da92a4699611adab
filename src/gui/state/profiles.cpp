/*
 * Decides where data lives on disk and builds the folder name of an account on a node. That name
 * is the mapped user name, an "@" and the mapped host; since mapping turns an "@" inside either
 * part into "_", exactly one separator remains, and the migration uses its presence to tell new
 * folders from old ones.
 */
#include "gui/state/profiles.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <fmt/core.h>

#include "common/text.h"

namespace ravik::gui {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> program_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

bool set_and_not_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

// Letters and digits of any script, "-" and "_" pass (and "." when `dot`); the rest becomes "_".
std::string map_key_part(std::string_view text, bool dot) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // A kept character is copied whole by its decoded length, and a replaced one leaves a single
    // "_" however many bytes it had.
    auto d = common::decode_utf8(text, i);
    bool keep = common::is_alphabetic(d.code) || common::is_numeric(d.code) || d.code == U'-' ||
                d.code == U'_' || (dot && d.code == U'.');
    if (keep) {
      out.append(text.substr(i, d.length));
    } else {
      out.push_back('_');
    }
    i += d.length;
  }
  return out;
}

std::string_view strip_all_prefixes(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

}  // namespace

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // A variable set to nothing comes back as an empty string, not as absent, so data_dir tests
    // XDG_DATA_HOME for that as well.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string_view default_node_address() { return RAVIK_DEFAULT_NODE_ADDRESS; }

fs::path data_dir(const EnvLookup& env, const std::optional<fs::path>& program) {
  if (auto xdg = env("XDG_DATA_HOME"); set_and_not_empty(xdg)) return fs::path(*xdg) / "ravik";
  if (auto home = env("HOME")) return fs::path(*home) / ".local" / "share" / "ravik";
  if (program && program->has_parent_path()) return program->parent_path();
  return ".";
}

fs::path data_dir() { return data_dir(process_env(), program_path()); }

fs::path profiles_root() { return data_dir() / "ravik-profiles"; }

fs::path language_file_path() { return profiles_root() / "language.txt"; }

// Surrounding spaces, leading schemes, trailing slashes and the letter case of the host are
// dropped, so these spellings of one node share a folder; the user name keeps its case. User
// "Ann.B" at "Node:8443/" gives "Ann_B@node_8443".
std::string profile_key(std::string_view node_address, std::string_view username) {
  std::string_view host = common::trim_unicode_space(node_address);
  host = strip_all_prefixes(host, "https://");
  host = strip_all_prefixes(host, "http://");
  while (host.ends_with('/')) host.remove_suffix(1);
  std::string lower = common::unicode_lower(host);
  return map_key_part(username, false) + "@" + map_key_part(lower, true);
}

std::string profile_dir_in(const fs::path& root, std::string_view key) {
  return common::to_valid_utf8((root / fs::path(std::string(key))).string());
}

std::string profile_dir(std::string_view key) { return profile_dir_in(profiles_root(), key); }

bool profile_exists(std::string_view key) {
  std::error_code ec;
  auto st = fs::status(fs::path(profile_dir(key)) / "store.sqlite", ec);
  return !ec && fs::exists(st);
}

void migrate_profiles(const fs::path& root, std::string_view default_address) {
  // Old-layout profiles belonged to the default node; a build without one cannot tell whose they are.
  if (default_address.empty()) return;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::string name = common::to_valid_utf8(entry.path().filename().string());
    // A renamed folder can turn up again during this same walk; its "@" makes the loop pass it by,
    // as it does on later runs.
    if (name.find('@') != std::string::npos) continue;
    // Kept apart from ec, which drives the loop: a failed lookup on one folder must not end the
    // walk.
    std::error_code probe;
    if (!fs::exists(entry.path() / "store.sqlite", probe)) continue;
    fs::path target = root / profile_key(default_address, name);
    // An existing target is not replaced and the old folder stays where it is; if the lookup
    // itself fails, the rename is not tried either.
    if (fs::exists(target, probe) || probe) continue;
    std::error_code moved;
    fs::rename(entry.path(), target, moved);
    if (moved) fmt::print(stderr, "[profile] не перенёс {}: {}\n", name, moved.message());
  }
}

}  // namespace ravik::gui
