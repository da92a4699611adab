#pragma once
// The save and open dialogs as the screens use them: the frame waits for the user's answer.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/state/platform.h"

namespace ravik::gui {

// The chosen path, or none when the dialog was closed or there is no dialog service.
std::optional<std::string> ask_save_path(FileDialogs* dialogs, std::string suggested_name,
                                         std::vector<FileFilter> filters = {});
std::optional<std::string> ask_open_path(FileDialogs* dialogs, std::vector<FileFilter> filters);
// True when an answer of none came because no dialog could be shown (or there is no service).
bool no_dialog_could_run(const FileDialogs* dialogs);

}  // namespace ravik::gui

namespace ravik::gui {

// The desktop's file chooser portal (org.freedesktop.portal.FileChooser on the session bus, or
// on `bus_address`), with zenity taking over when the portal cannot be reached.
std::unique_ptr<FileDialogs> desktop_file_dialogs(std::optional<std::string> bus_address = std::nullopt);

// The local path of a "file://" URI with its percent escapes decoded; none for any other URI.
std::optional<std::string> path_of_file_uri(std::string_view uri);

}  // namespace ravik::gui
