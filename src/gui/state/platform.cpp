/*
 * Connects the screens to the desktop: text goes through SDL, pictures are fetched over a separate
 * X connection, and file dialogs and links are handed to child programs. A picture request creates
 * its own window, asks the selection owner for PNG, collects the bytes whole or in chunks until
 * one deadline, and then decodes them. A dialog runs on a detached thread that starts the program,
 * gathers its output through a pipe, reaps it and calls back from there. Failures come back as
 * empty results, or as an error from the link opener.
 */
#include "gui/state/platform.h"

#include <SDL.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stb_image.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <thread>

#include <fmt/core.h>

#include "common/text.h"

extern "C" unsigned char* stbi_load_from_memory(const unsigned char* buffer, int len, int* x, int* y, int* comp,
                                                int req_comp);
extern "C" void stbi_image_free(void* data);
extern char** environ;

namespace ravik::gui {

namespace {

// A pasted picture larger than this is not one a user meant to send.
constexpr std::size_t kMaxClipboardImage = 64 * 1024 * 1024;

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, cookie, nullptr);
  if (r == nullptr) return XCB_ATOM_NONE;
  xcb_atom_t atom = r->atom;
  std::free(r);
  return atom;
}

// The next event within the deadline.
xcb_generic_event_t* wait_event(xcb_connection_t* c, std::chrono::steady_clock::time_point until) {
  for (;;) {
    // The queue is looked at before sleeping, because reading a reply can already have pulled
    // events off the socket; polling the descriptor alone would then wait for bytes that have
    // arrived.
    if (xcb_generic_event_t* e = xcb_poll_for_event(c)) return e;
    // Recomputed on each pass, so an early wake-up or an interrupted poll does not extend the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || xcb_connection_has_error(c) != 0) return nullptr;
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

// Reads the whole property (and deletes it, which lets an INCR owner send the next chunk).
std::optional<std::vector<std::uint8_t>> take_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop,
                                                       xcb_atom_t* type_out) {
  std::vector<std::uint8_t> data;
  std::uint32_t offset = 0;
  for (;;) {
    // Offset and length count 32-bit units, so one request fetches up to 4 MiB. The server deletes
    // the property only with the reply that leaves nothing after it: a 10 MiB value takes three
    // reads, at offsets 0, 1048576 and 2097152, and goes away with the third.
    auto cookie = xcb_get_property(c, 1, w, prop, XCB_GET_PROPERTY_TYPE_ANY, offset, 1 << 20);
    xcb_get_property_reply_t* r = xcb_get_property_reply(c, cookie, nullptr);
    if (r == nullptr) return std::nullopt;
    if (type_out) *type_out = r->type;
    auto len = static_cast<std::size_t>(xcb_get_property_value_length(r));
    auto* v = static_cast<const std::uint8_t*>(xcb_get_property_value(r));
    data.insert(data.end(), v, v + len);
    std::uint32_t after = r->bytes_after;
    std::free(r);
    if (data.size() > kMaxClipboardImage) return std::nullopt;
    if (after == 0) break;
    offset += static_cast<std::uint32_t>(len / 4);
  }
  return data;
}

class SystemClipboard final : public Clipboard {
 public:
  std::optional<std::string> text() override {
    if (SDL_HasClipboardText() == SDL_FALSE) return std::nullopt;
    char* t = SDL_GetClipboardText();
    if (t == nullptr) return std::nullopt;
    std::string out(t);
    SDL_free(t);
    return out;
  }
  void set_text(std::string_view text) override { SDL_SetClipboardText(std::string(text).c_str()); }
  std::optional<backend::RgbaImage> image() override { return read_x11_clipboard_image(std::chrono::seconds(2)); }
};

// What the child `pid` writes to `fd` (which this closes) until it has exited, and its status.
// Read until the child ends, not until the pipe's end: a program the dialog started may keep
// its output open long after the answer. An answer is one path, so a longer one is refused.
std::optional<std::string> child_answer(int fd, pid_t pid, int& status) {
  constexpr std::size_t kMaxAnswer = 64 * 1024;
  std::string out;
  bool exited = false, fits = true;
  char buf[4096];
  while (fits) {
    pollfd p{fd, POLLIN, 0};
    // While the child runs, the wait is cut into 200 ms slices so that its exit is noticed even if
    // the pipe stays open. Once it has exited the timeout is zero: the loop drains what is already
    // buffered and stops.
    const int ready = ::poll(&p, 1, exited ? 0 : 200);
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // its end, or an error
      // A piece that would pass the limit is dropped and ends the loop: with 65,000 bytes held,
      // 600 more make 65,600, over 65,536.
      fits = out.size() + static_cast<std::size_t>(n) <= kMaxAnswer;
      if (fits) out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (ready < 0 || exited) break;  // exited, and all it wrote is read
    // An exit does not end the loop yet: output written just before it may still be in the pipe,
    // so another pass reads it.
    exited = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  ::close(fd);  // before waiting: a child still writing ends on the closed pipe
  // Reaps the child when the loop ended first and fills in the status that the caller inspects; a
  // child already reaped must not be waited for again.
  if (!exited) ::waitpid(pid, &status, 0);
  if (!fits) return std::nullopt;
  return out;
}

class ZenityDialogs final : public FileDialogs {
 public:
  void open_file(std::vector<FileFilter> filters, std::function<void(std::optional<std::string>)> done) override {
    std::vector<std::string> args = {"zenity", "--file-selection"};
    add_filters(args, filters);
    run(std::move(args), none_available_, std::move(done));
  }
  void save_file(std::string suggested_name, std::vector<FileFilter> filters,
                 std::function<void(std::optional<std::string>)> done) override {
    std::string start = suggested_name;
    if (auto folder = default_save_folder()) start = (*folder / suggested_name).string();
    std::vector<std::string> args = {"zenity", "--file-selection", "--save", "--confirm-overwrite",
                                     "--filename=" + start};
    add_filters(args, filters);
    run(std::move(args), none_available_, std::move(done));
  }

 private:
  // Builds the dialog's "name | patterns" form: the name "Images" with png and jpg becomes
  // "--file-filter=Images | *.png *.jpg".
  static void add_filters(std::vector<std::string>& args, const std::vector<FileFilter>& filters) {
    for (const auto& f : filters) {
      std::string arg = "--file-filter=" + f.name + " |";
      for (const auto& e : f.extensions) arg += " *." + e;
      args.push_back(std::move(arg));
    }
  }
  // Static and handed its own share of the flag, so the detached thread touches nothing of the
  // dialog object.
  static void run(std::vector<std::string> args, std::shared_ptr<std::atomic<bool>> none_available,
                  std::function<void(std::optional<std::string>)> done) {
    std::thread([args = std::move(args), none_available = std::move(none_available), done = std::move(done)]() mutable {
      int fds[2];
      // Close-on-exec keeps both pipe ends out of other programs started meanwhile; a stray copy
      // of the write end would hold back the end of input. The duplicate made on descriptor 1
      // below does not carry the flag, so the child keeps it as its output.
      if (::pipe2(fds, O_CLOEXEC) != 0) return done(std::nullopt);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid = -1;
      int rc = posix_spawnp(&pid, "zenity", &fa, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&fa);
      ::close(fds[1]);
      none_available->store(rc != 0);
      std::optional<std::string> out;
      int status = 0;
      if (rc == 0) {
        out = child_answer(fds[0], pid, status);
      } else {
        ::close(fds[0]);
      }
      while (out && !out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
      // The status means something only when there is an answer, so that is tested first. A
      // non-zero exit, a death by signal and an empty output all count as no choice.
      if (!out || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || out->empty()) return done(std::nullopt);
      done(std::move(out));
    }).detach();
  }
};

}  // namespace

bool clipboard_holds_text(Clipboard& clipboard) {
  auto text = clipboard.text();
  return text && !common::trim_unicode_space(*text).empty();
}

std::optional<backend::RgbaImage> decode_clipboard_picture(std::span<const std::uint8_t> bytes) {
  // The decoder takes its length as an int, so a longer buffer is refused before the narrowing
  // cast.
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  const int size = static_cast<int>(bytes.size());
  int width = 0, height = 0, comp = 0;
  // The header's size is checked before the decoder allocates a pixel.
  if (stbi_info_from_memory(bytes.data(), size, &width, &height, &comp) == 0) return std::nullopt;
  // Both limits matter: 8000 x 5000 is exactly 40,000,000 pixels and passes, 8000 x 5001 does not,
  // and 20000 x 10 fails on its side alone.
  if (width <= 0 || height <= 0 || static_cast<std::uint32_t>(width) > kMaxClipboardSide ||
      static_cast<std::uint32_t>(height) > kMaxClipboardSide ||
      std::uint64_t{static_cast<std::uint32_t>(width)} * static_cast<std::uint32_t>(height) > kMaxClipboardPixels) {
    fmt::print(stderr, "[paste] картинка буфера обмена слишком велика: {} x {}\n", width, height);
    return std::nullopt;
  }
  // The final 4 asks for four channels whatever the file holds, and the byte count below relies on
  // it.
  unsigned char* px = stbi_load_from_memory(bytes.data(), size, &width, &height, &comp, 4);
  if (px == nullptr) return std::nullopt;
  backend::RgbaImage img;
  img.width = static_cast<std::uint32_t>(width);
  img.height = static_cast<std::uint32_t>(height);
  img.pixels.assign(px, px + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  stbi_image_free(px);
  return img;
}

std::optional<backend::RgbaImage> read_x11_clipboard_image(std::chrono::milliseconds timeout) {
  // xcb_connect returns a connection object even on failure, so that one has to be disconnected
  // too.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return std::nullopt;
  }
  std::optional<backend::RgbaImage> result;
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
  xcb_window_t w = xcb_generate_id(c);
  // Property events on this window announce the chunks of an incremental transfer; without the
  // mask they would not arrive.
  std::uint32_t mask_values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    screen->root_visual, XCB_CW_EVENT_MASK, mask_values);
  xcb_atom_t clipboard = intern(c, "CLIPBOARD"), png = intern(c, "image/png"), prop = intern(c, "RAVIK_PASTE"),
             incr = intern(c, "INCR");
  xcb_convert_selection(c, w, clipboard, png, prop, XCB_CURRENT_TIME);
  xcb_flush(c);
  // One deadline covers the whole transfer; a new chunk does not renew it.
  auto until = std::chrono::steady_clock::now() + timeout;
  std::vector<std::uint8_t> bytes;
  bool done = false, incremental = false;
  while (!done) {
    xcb_generic_event_t* e = wait_event(c, until);
    if (e == nullptr) break;
    // The top bit marks events sent by another client, as the selection owner's answer is: 159
    // becomes 31, the selection event.
    std::uint8_t kind = e->response_type & 0x7f;
    if (kind == XCB_SELECTION_NOTIFY) {
      auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
      // There is no owner, or it cannot give PNG.
      if (n->property == XCB_ATOM_NONE) {
        done = true;
      } else {
        xcb_atom_t type = XCB_ATOM_NONE;
        // Reading also deletes the property; for an INCR answer that deletion is the owner's
        // signal to start sending.
        auto data = take_property(c, w, prop, &type);
        if (!data) {
          done = true;
        } else if (type == incr) {
          incremental = true;  // chunks follow as property changes
        } else {
          bytes = std::move(*data);
          done = true;
        }
      }
    } else if (kind == XCB_PROPERTY_NOTIFY && incremental) {
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
      // Deleting the property raises an event on it as well; only a new value carries a chunk.
      if (p->atom == prop && p->state == XCB_PROPERTY_NEW_VALUE) {
        auto chunk = take_property(c, w, prop, nullptr);
        // An empty chunk is the normal end of an incremental transfer.
        if (!chunk || chunk->empty() || bytes.size() + chunk->size() > kMaxClipboardImage) {
          done = true;
        } else {
          bytes.insert(bytes.end(), chunk->begin(), chunk->end());
        }
      }
    }
    std::free(e);
  }
  if (!bytes.empty()) result = decode_clipboard_picture(bytes);
  xcb_destroy_window(c, w);
  xcb_disconnect(c);
  return result;
}

std::unique_ptr<Clipboard> system_clipboard() { return std::make_unique<SystemClipboard>(); }

std::unique_ptr<FileDialogs> zenity_file_dialogs() { return std::make_unique<ZenityDialogs>(); }

namespace {

// XDG_DOWNLOAD_DIR as user-dirs.dirs writes it: "$HOME/…" or an absolute path, in quotes.
std::optional<std::filesystem::path> user_dirs_download(const std::filesystem::path& home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path dir = config != nullptr && *config == '/' ? std::filesystem::path(config) : home / ".config";
  std::ifstream in(dir / "user-dirs.dirs");
  for (std::string line; std::getline(in, line);) {
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(kKey)) continue;
    std::string value = line.substr(kKey.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // Six characters are cut: with home /home/u, "$HOME/Files" becomes /home/u/Files. A value in
    // neither form is passed over and the search goes on.
    if (value.starts_with("$HOME/")) return home / value.substr(6);
    if (value.starts_with('/')) return std::filesystem::path(value);
  }
  return std::nullopt;
}

bool is_folder(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

}  // namespace

std::optional<std::filesystem::path> default_save_folder() {
  const char* home_env = std::getenv("HOME");
  if (home_env == nullptr || *home_env != '/') return std::nullopt;
  const std::filesystem::path home(home_env);
  // The environment comes first, then the user's file, then home; a folder that does not exist
  // gives way to the next choice.
  if (const char* env = std::getenv("XDG_DOWNLOAD_DIR"); env != nullptr && *env == '/' && is_folder(env)) {
    return std::filesystem::path(env);
  }
  if (auto listed = user_dirs_download(home); listed && is_folder(*listed)) return listed;
  if (is_folder(home)) return home;
  return std::nullopt;
}

Result<void> open_with_desktop(std::string_view target) {
  // A target that reads as an option would change what the opener does.
  if (target.empty() || target.front() == '-') return fail("not a link or a file");
  std::string t(target);
  std::string program = "xdg-open";
  char* argv[] = {program.data(), t.data(), nullptr};
  pid_t pid = -1;
  // Success means only that the program started; the thread below discards its exit status.
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return fail("xdg-open did not start");
  // Reaped on a thread of its own so no zombie is left behind.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return {};
}

}  // namespace ravik::gui
