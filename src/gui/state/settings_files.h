#pragma once
// The three settings files of a profile (appearance.json, audio-devices.json, quality.json),
// read leniently: every defect gives the defaults.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ravik::gui {

struct AppearanceSettings {
  std::string palette = "classic";
  bool notify = true;
  bool notify_text = false;
  bool link_preview = false;
  std::optional<bool> voice_encrypted_default;
  friend bool operator==(const AppearanceSettings&, const AppearanceSettings&) = default;
};

struct SavedDevices {
  std::optional<std::string> input;
  std::optional<std::string> output;
  friend bool operator==(const SavedDevices&, const SavedDevices&) = default;
};

// 0 low, 1 medium, 2 high.
struct SavedQuality {
  std::uint8_t audio = 1;
  std::uint8_t video = 1;
  friend bool operator==(const SavedQuality&, const SavedQuality&) = default;
};

AppearanceSettings read_appearance(const std::filesystem::path& profile_dir);
// Absent when the file is missing or has any defect.
std::optional<SavedDevices> read_audio_devices(const std::filesystem::path& profile_dir);
SavedQuality read_quality(const std::filesystem::path& profile_dir);

// Sets one member of appearance.json and keeps the others; `json_value` is JSON text ("true",
// "\"blue\""). Failures are ignored.
void save_appearance_setting(std::string_view key, std::string_view member, std::string_view json_value);
void save_appearance_setting_in(const std::filesystem::path& profile_dir, std::string_view member,
                                std::string_view json_value);
void save_audio_devices_in(const std::filesystem::path& profile_dir, const SavedDevices& devices);
void save_quality_in(const std::filesystem::path& profile_dir, SavedQuality quality);
// Writes the call module's current levels into the profile of the current profile slot.
void save_quality();

std::string_view quality_name(std::uint8_t level);

// The signed-in profile's key, process-wide; set when a chat state is built, never cleared.
void set_current_profile(std::string key);
std::optional<std::string> current_profile();

// Writes through a temporary file in the same folder that is then renamed over the target, so a
// failed write leaves the old file whole.
bool write_file_replacing(const std::filesystem::path& path, std::string_view content);

}  // namespace ravik::gui
