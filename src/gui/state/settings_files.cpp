/*
 * Reads and writes a profile's appearance, audio device and quality settings as small JSON files,
 * and remembers which profile is current. Reading never reports why it failed: a missing,
 * oversized or malformed file yields default appearance and medium quality, or no saved devices.
 * Saving builds a JSON object and passes its text to one routine that replaces the old file by
 * renaming a finished temporary over it. The current profile key is the only shared state and sits
 * behind a mutex; quality is saved under it, so it has to be set first.
 */
#include "gui/state/settings_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/voice/opus_codec.h"
#include "core/voice/video_quality.h"
#include "gui/state/profiles.h"

namespace ravik::gui {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Settings files are a few hundred bytes; anything far larger is not ours.
constexpr std::uintmax_t kMaxSettingsFile = 64 * 1024;

std::optional<std::string> read_small_file(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec || size > kMaxSettingsFile) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  // An empty file passes this check and comes back as an empty string, which the JSON parsers then
  // reject.
  if (in.bad()) return std::nullopt;
  return s.str();
}

std::optional<json> read_json_file(const fs::path& path) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  // The false turns parse exceptions off, so malformed text gives a discarded value instead of
  // throwing.
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Only a real JSON boolean counts: 1 or "true" reads as absent, and the caller picks the default.
std::optional<bool> bool_member(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::uint8_t quality_level(const json& j, const char* key) {
  if (!j.is_object()) return 1;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return 1;
  const auto& s = it->get_ref<const std::string&>();
  if (s == "high") return 2;
  if (s == "low") return 0;
  return 1;
}

// A device name or null; anything else is a defect.
bool device_value(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// nlohmann keeps the last of duplicate keys; the file must count as absent then, so the keys are
// counted in the parser's own callback.
bool has_duplicate_top_level_key(const std::string& text) {
  bool duplicate = false;
  std::vector<std::string> seen;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
    // Depth 1 is the outermost object, so a name repeated inside a nested value is not counted.
    if (event == json::parse_event_t::key && depth == 1) {
      auto k = parsed.get<std::string>();
      for (const auto& s : seen) duplicate = duplicate || s == k;
      seen.push_back(k);
    }
    return true;
  };
  json parsed_copy = json::parse(text, cb, false);
  (void)parsed_copy;
  return duplicate;
}

std::mutex g_profile_mu;
std::optional<std::string> g_profile;

}  // namespace

AppearanceSettings read_appearance(const fs::path& profile_dir) {
  AppearanceSettings s;
  auto j = read_json_file(profile_dir / "appearance.json").value_or(json::object());
  if (!j.is_object()) return s;
  if (auto it = j.find("palette"); it != j.end() && it->is_string()) {
    const auto& name = it->get_ref<const std::string&>();
    // An unknown palette name leaves the default in place.
    if (name == "graphite" || name == "slate" || name == "blue") s.palette = name;
  }
  s.notify = bool_member(j, "notify").value_or(true);
  s.notify_text = bool_member(j, "notify_text").value_or(false);
  s.link_preview = bool_member(j, "link_preview").value_or(false);
  // Kept optional, unlike the switches above, so that "not set" stays distinct from false.
  s.voice_encrypted_default = bool_member(j, "voice_encrypted_default");
  return s;
}

std::optional<SavedDevices> read_audio_devices(const fs::path& profile_dir) {
  auto text = read_small_file(profile_dir / "audio-devices.json");
  if (!text) return std::nullopt;
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  SavedDevices d;
  // Two layouts are accepted. In the array form the order is input, output: ["Mic", null] gives
  // input "Mic" and no output.
  if (j.is_array()) {
    if (j.size() != 2) return std::nullopt;
    if (!device_value(j[0], d.input) || !device_value(j[1], d.output)) return std::nullopt;
    return d;
  }
  if (!j.is_object() || has_duplicate_top_level_key(*text)) return std::nullopt;
  // A missing key leaves that device unset, but a value of the wrong type rejects the whole file.
  if (auto it = j.find("input"); it != j.end() && !device_value(*it, d.input)) return std::nullopt;
  if (auto it = j.find("output"); it != j.end() && !device_value(*it, d.output)) return std::nullopt;
  return d;
}

SavedQuality read_quality(const fs::path& profile_dir) {
  auto j = read_json_file(profile_dir / "quality.json").value_or(json::object());
  return SavedQuality{quality_level(j, "audio"), quality_level(j, "video")};
}

// Readers see either the old content or the new, never a part. The temporary lies beside the
// target because rename works only within one filesystem. The directory must already exist.
bool write_file_replacing(const fs::path& path, std::string_view content) {
  fs::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that after a crash the name does not point to data that never
  // reached the disk.
  ok = ok && ::fsync(fd) == 0;
  // close stands first so that the descriptor is released even after a failed write.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// The value is JSON text, so a string needs its quotes: "slate" with them is stored, while bare
// slate fails to parse and leaves the file untouched. Other members already in the file are kept.
void save_appearance_setting_in(const fs::path& profile_dir, std::string_view member, std::string_view json_value) {
  json value = json::parse(json_value, nullptr, false);
  if (value.is_discarded()) return;
  json j = read_json_file(profile_dir / "appearance.json").value_or(json::object());
  // A file holding another kind of value (an array, a number) cannot take a member.
  if (!j.is_object()) j = json::object();
  j[std::string(member)] = std::move(value);
  (void)write_file_replacing(profile_dir / "appearance.json", j.dump());
}

void save_appearance_setting(std::string_view key, std::string_view member, std::string_view json_value) {
  save_appearance_setting_in(profile_dir(key), member, json_value);
}

void save_audio_devices_in(const fs::path& profile_dir, const SavedDevices& devices) {
  json j = json::object();
  // An unset device is written as null, which reads back as unset.
  j["input"] = devices.input ? json(*devices.input) : json(nullptr);
  j["output"] = devices.output ? json(*devices.output) : json(nullptr);
  (void)write_file_replacing(profile_dir / "audio-devices.json", j.dump());
}

// The inverse of quality_level. A level outside 0 to 2, such as 7, is written as "medium" and
// reads back as 1.
std::string_view quality_name(std::uint8_t level) {
  switch (level) {
    case 0:
      return "low";
    case 2:
      return "high";
    default:
      return "medium";
  }
}

void save_quality_in(const fs::path& profile_dir, SavedQuality quality) {
  json j = json::object();
  j["audio"] = std::string(quality_name(quality.audio));
  j["video"] = std::string(quality_name(quality.video));
  (void)write_file_replacing(profile_dir / "quality.json", j.dump());
}

// Takes the levels in force in the voice layer at the time of the call; without a current profile
// nothing is written.
void save_quality() {
  auto key = current_profile();
  if (!key) return;
  SavedQuality q{voice::voice_quality(), static_cast<std::uint8_t>(voice::video_quality())};
  save_quality_in(profile_dir(*key), q);
}

void set_current_profile(std::string key) {
  std::lock_guard lock(g_profile_mu);
  g_profile = std::move(key);
}

// Returns a copy made under the lock, so the caller can use it while another thread changes the
// profile.
std::optional<std::string> current_profile() {
  std::lock_guard lock(g_profile_mu);
  return g_profile;
}

}  // namespace ravik::gui
