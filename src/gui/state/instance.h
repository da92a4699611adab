#pragma once
// One running instance per user: the first listens on a loopback port recorded in a small file;
// a later start that carries a deep link hands it over and ends. Every failure only means that
// no hand-off happens.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "gui/state/profiles.h"

namespace ravik::gui {

struct InstanceOptions {
  std::chrono::milliseconds hand_over_timeout{500};
  std::chrono::milliseconds alive_probe_timeout{300};
  std::chrono::milliseconds read_timeout{2000};
};

// "Ravik/instance.port" under XDG_RUNTIME_DIR (when not empty), else under HOME/.local/share.
std::optional<std::filesystem::path> instance_port_path(const EnvLookup& env);
std::optional<std::filesystem::path> instance_port_path();

// Decimal digits with an optional leading "+", white space around allowed.
std::optional<std::uint16_t> parse_port(std::string_view text);

bool hand_over_to_running_instance(const std::filesystem::path& port_file, std::string_view link,
                                   const InstanceOptions& options = {});
// Present only when this process now listens; the listener thread is detached.
std::optional<Receiver<std::string>> start_instance_listener(const std::filesystem::path& port_file,
                                                             const InstanceOptions& options = {});

// The first argument after the program path that begins with "ravik://" in any letter case.
std::optional<std::string> deep_link_arg(int argc, const char* const* argv);

}  // namespace ravik::gui
