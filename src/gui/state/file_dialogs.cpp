/*
 * Shows the desktop's open and save dialogs and hands the chosen path back to a frame that blocks
 * until it is there. Each request starts a detached thread, which opens its own bus connection,
 * subscribes to the answer, calls the portal and runs an event loop until the answer comes. If no
 * answer could be had that way, the zenity dialogs get the same request. The result travels back
 * through a callback that fulfils a promise, and a shared flag, written just before that callback,
 * tells a closed dialog from one that could not run.
 */
#include "gui/state/file_dialogs.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

namespace ravik::gui {

namespace {

// The dialogs answer on their own thread; the frame waits for that answer.
template <class Ask>
std::optional<std::string> wait_for_answer(Ask&& ask) {
  // Shared because std::function needs a copyable callable and a promise can only be moved. The
  // callback must run once: a second call would throw from set_value, and if its copies were all
  // dropped uncalled, get() would throw a broken promise.
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto chosen = answer->get_future();
  ask([answer](std::optional<std::string> path) { answer->set_value(std::move(path)); });
  return chosen.get();
}

}  // namespace

std::optional<std::string> ask_save_path(FileDialogs* dialogs, std::string suggested_name,
                                         std::vector<FileFilter> filters) {
  if (dialogs == nullptr) return std::nullopt;
  return wait_for_answer([&](auto done) { dialogs->save_file(std::move(suggested_name), std::move(filters), done); });
}

std::optional<std::string> ask_open_path(FileDialogs* dialogs, std::vector<FileFilter> filters) {
  if (dialogs == nullptr) return std::nullopt;
  return wait_for_answer([&](auto done) { dialogs->open_file(std::move(filters), done); });
}

// A missing service counts as unable to run, matching the none that the ask functions return for
// it.
bool no_dialog_could_run(const FileDialogs* dialogs) { return dialogs == nullptr || dialogs->none_available(); }

namespace {

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kChooser = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequest = "org.freedesktop.portal.Request";

using PortalFilter = sdbus::Struct<std::string, std::vector<sdbus::Struct<std::uint32_t, std::string>>>;

// Turns each filter into the portal's pair of a name and its patterns. Extensions come without the
// dot: "png" becomes "*.png".
std::vector<PortalFilter> portal_filters(const std::vector<FileFilter>& filters) {
  std::vector<PortalFilter> out;
  for (const auto& f : filters) {
    std::vector<sdbus::Struct<std::uint32_t, std::string>> patterns;
    for (const auto& e : f.extensions) patterns.emplace_back(std::uint32_t{0}, "*." + e);  // 0: a glob
    out.emplace_back(f.name, std::move(patterns));
  }
  return out;
}

// The request object the portal will create for this token, named after our unique bus name.
std::string request_path(const std::string& unique_name, const std::string& token) {
  // The bus name loses its colon and its dots become underscores, as object paths allow neither:
  // ":1.42" with token "ravik7_1" ends in "/1_42/ravik7_1".
  std::string sender = unique_name.starts_with(':') ? unique_name.substr(1) : unique_name;
  std::replace(sender.begin(), sender.end(), '.', '_');
  return "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
}

std::string next_token() {
  // Atomic because dialog threads may ask at the same time. Two equal tokens on one connection
  // would name the same request object; the process id and a count from 1 keep them apart.
  static std::atomic<std::uint32_t> counter{0};
  return "ravik" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1) + 1);
}

// Only Unavailable hands the request to the fallback; Closed is a final answer without a path.
enum class PortalAnswer : std::uint8_t { Chosen, Closed, Unavailable };

// One portal dialog on its own connection: subscribes to the answer before asking, so it
// cannot come too early to be seen, then waits for it.
PortalAnswer ask_portal(const std::optional<std::string>& address, const char* method,
                        std::map<std::string, sdbus::Variant> options, std::optional<std::string>& path) {
  // Declared before the proxies so that it is destroyed after them, since they work through this
  // connection.
  std::unique_ptr<sdbus::IConnection> bus;
  std::unique_ptr<sdbus::IProxy> request;
  std::optional<std::uint32_t> code;
  std::vector<std::string> uris;
  try {
    bus = address ? sdbus::createSessionBusConnectionWithAddress(*address) : sdbus::createSessionBusConnection();
    std::string token = next_token();
    // Sending the token lets the request's path be worked out before the call, which is what makes
    // the early subscription possible.
    options["handle_token"] = sdbus::Variant(token);
    request = sdbus::createProxy(*bus, kPortalService, request_path(bus->getUniqueName(), token));
    sdbus::IConnection* loop = bus.get();
    request->uponSignal("Response").onInterface(kRequest).call(
        [&](std::uint32_t response, std::map<std::string, sdbus::Variant> results) {
          code = response;
          if (auto it = results.find("uris"); it != results.end() && it->second.containsValueOfType<std::vector<std::string>>()) {
            uris = it->second.get<std::vector<std::string>>();
          }
          loop->leaveEventLoop();
        });
    request->finishRegistration();
    auto chooser = sdbus::createProxy(*bus, kPortalService, kPortalPath);
    sdbus::ObjectPath handle;
    chooser->callMethod(method).onInterface(kChooser).withArguments(std::string(), std::string(), options).storeResultsTo(handle);
    bus->enterEventLoop();
  } catch (const sdbus::Error&) {
    // An error after the answer has arrived does not discard it; without an answer the portal
    // counts as unreachable.
    if (!code) return PortalAnswer::Unavailable;
  }
  // The signal handler refers to the local variables here, so its subscription ends before they
  // are read and go away.
  request.reset();
  if (!code) return PortalAnswer::Unavailable;
  // A nonzero response means no choice was made, and success without a file is treated the same
  // way.
  if (*code != 0 || uris.empty()) return PortalAnswer::Closed;
  path = path_of_file_uri(uris.front());
  // A URI that is no local path reads as closed, so the user is not shown a second dialog after
  // already choosing.
  return path ? PortalAnswer::Chosen : PortalAnswer::Closed;
}

// Runs the portal first and zenity second. The callbacks capture shared pointers and copies rather
// than this, because a detached thread may finish after the object is gone.
class PortalDialogs final : public FileDialogs {
 public:
  explicit PortalDialogs(std::optional<std::string> address)
      : address_(std::move(address)), fallback_(zenity_file_dialogs()) {}

  void open_file(std::vector<FileFilter> filters, std::function<void(std::optional<std::string>)> done) override {
    std::map<std::string, sdbus::Variant> options;
    options["multiple"] = sdbus::Variant(false);
    // With no filters the option is left out altogether instead of being sent as an empty list.
    if (!filters.empty()) options["filters"] = sdbus::Variant(portal_filters(filters));
    run("OpenFile", std::move(options),
        [fallback = fallback_, none = none_available_, filters, done](bool unavailable,
                                                                     std::optional<std::string> path) mutable {
      if (unavailable) return fallback->open_file(std::move(filters), passed_on(fallback, none, std::move(done)));
      // The portal did answer, so a flag left over from an earlier failure is cleared before the
      // waiting frame wakes and may read it.
      none->store(false);
      done(std::move(path));
    });
  }
  void save_file(std::string suggested_name, std::vector<FileFilter> filters,
                 std::function<void(std::optional<std::string>)> done) override {
    std::map<std::string, sdbus::Variant> options;
    options["current_name"] = sdbus::Variant(suggested_name);
    if (auto folder = default_save_folder()) {
      // The portal takes the folder as a NUL-terminated byte string.
      std::string text = folder->string();
      std::vector<std::uint8_t> bytes(text.begin(), text.end());
      bytes.push_back(0);
      options["current_folder"] = sdbus::Variant(bytes);
    }
    if (!filters.empty()) options["filters"] = sdbus::Variant(portal_filters(filters));
    run("SaveFile", std::move(options),
        [fallback = fallback_, none = none_available_, suggested_name, filters, done](
            bool unavailable, std::optional<std::string> path) mutable {
          if (unavailable) {
            return fallback->save_file(std::move(suggested_name), std::move(filters),
                                       passed_on(fallback, none, std::move(done)));
          }
          none->store(false);
          done(std::move(path));
        });
  }

 private:
  // The fallback's answer, with its word on whether it could run at all copied first.
  static std::function<void(std::optional<std::string>)> passed_on(
      std::shared_ptr<FileDialogs> fallback, std::shared_ptr<std::atomic<bool>> none,
      std::function<void(std::optional<std::string>)> done) {
    return [fallback = std::move(fallback), none = std::move(none), done = std::move(done)](std::optional<std::string> path) {
      // The flag must be stored before done runs: done releases the waiting frame, which may call
      // no_dialog_could_run at once.
      none->store(fallback->none_available());
      done(std::move(path));
    };
  }

  template <class Then>
  void run(const char* method, std::map<std::string, sdbus::Variant> options, Then then) {
    // The thread owns copies of the address, options and continuation. The method name stays a
    // bare pointer, so callers must pass a string that outlives the thread, such as a literal.
    std::thread([address = address_, method, options = std::move(options), then = std::move(then)]() mutable {
      std::optional<std::string> path;
      PortalAnswer answer = ask_portal(address, method, std::move(options), path);
      then(answer == PortalAnswer::Unavailable, std::move(path));
    }).detach();
  }

  // None means the ordinary session bus.
  std::optional<std::string> address_;
  // Shared with the dialog threads, which may outlive this object.
  std::shared_ptr<FileDialogs> fallback_;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> path_of_file_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (!uri.starts_with(kScheme)) return std::nullopt;
  uri.remove_prefix(kScheme.size());
  if (!uri.starts_with('/')) return std::nullopt;  // a file on another host
  std::string out;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] != '%') {
      out.push_back(uri[i]);
      continue;
    }
    // Both digits must lie inside the text: in "/a%4" the escape starts at 2 and 2 + 2 reaches the
    // size of 4, so there is no path.
    if (i + 2 >= uri.size()) return std::nullopt;
    int hi = hex_digit(uri[i + 1]), lo = hex_digit(uri[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Yields one raw byte, so a UTF-8 character takes several escapes: "%D0" is 13 * 16 + 0 = 208.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // A decoded "%00" would cut the path short wherever it is used as a C string, naming a different
  // file.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

std::unique_ptr<FileDialogs> desktop_file_dialogs(std::optional<std::string> bus_address) {
  return std::make_unique<PortalDialogs>(std::move(bus_address));
}

}  // namespace ravik::gui
