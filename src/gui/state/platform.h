#pragma once
// The desktop services the screens use, each behind a small interface that tests replace:
// the clipboard (text and picture), file dialogs, and handing a link or a file to the desktop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "gui/backend/events.h"

namespace ravik::gui {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::optional<std::string> text() = 0;
  virtual void set_text(std::string_view text) = 0;
  // A picture on the clipboard, decoded to RGBA; none when there is no picture.
  virtual std::optional<backend::RgbaImage> image() = 0;
};

// Whether the clipboard holds text that is not blank: the focused field pastes that, not a picture.
bool clipboard_holds_text(Clipboard& clipboard);

// Pictures on the clipboard larger than this are refused from their header, before any pixel.
inline constexpr std::uint32_t kMaxClipboardSide = 16384;
inline constexpr std::uint64_t kMaxClipboardPixels = 40'000'000;
// Decodes a clipboard picture (PNG, or any format the decoder reads) within the bounds above.
std::optional<backend::RgbaImage> decode_clipboard_picture(std::span<const std::uint8_t> bytes);

// Text through SDL (served while the event loop runs), pictures through the X11 selection.
std::unique_ptr<Clipboard> system_clipboard();

// Reads the CLIPBOARD selection of the X display as "image/png" and decodes it; follows INCR
// transfers. Bounded in size and time.
std::optional<backend::RgbaImage> read_x11_clipboard_image(std::chrono::milliseconds timeout);

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

// Dialogs run off the interface thread; the answer (a path, or none when cancelled) arrives
// through the callback on the dialog's thread, so the caller hands it on (a channel, a repaint).
class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  virtual void open_file(std::vector<FileFilter> filters, std::function<void(std::optional<std::string>)> done) = 0;
  virtual void save_file(std::string suggested_name, std::vector<FileFilter> filters,
                         std::function<void(std::optional<std::string>)> done) = 0;
  // True when the last dialog could not be shown at all (no portal and no dialog program); set
  // before its answer of none, so that the screens can tell it from a dialog the user closed.
  bool none_available() const { return none_available_->load(); }

 protected:
  // Shared with the dialog threads, which may outlive the object.
  std::shared_ptr<std::atomic<bool>> none_available_ = std::make_shared<std::atomic<bool>>(false);
};

// Where a save dialog starts: the user's download folder (XDG_DOWNLOAD_DIR, from the environment
// or user-dirs.dirs) when it exists, else the home folder; none without either.
std::optional<std::filesystem::path> default_save_folder();

// zenity as the dialog program.
std::unique_ptr<FileDialogs> zenity_file_dialogs();

// Opens a web link in the default browser, or a saved file with its application ("xdg-open"),
// without a shell; the child is not waited for.
Result<void> open_with_desktop(std::string_view target);

}  // namespace ravik::gui
