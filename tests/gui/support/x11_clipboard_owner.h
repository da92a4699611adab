#pragma once
// A clipboard owner on the test's display that serves one picture as "image/png" (and the list
// of its targets), sending it in INCR chunks when it is larger than one chunk.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace ravik::gui::testing {

class X11ClipboardOwner {
 public:
  // `display`: the X display name; `chunk`: the most bytes sent at once.
  X11ClipboardOwner(const std::string& display, std::vector<std::uint8_t> png, std::size_t chunk);
  ~X11ClipboardOwner();
  // True once it owns the selection.
  bool ready() const { return ready_; }

 private:
  void run(std::string display);
  std::vector<std::uint8_t> png_;
  std::size_t chunk_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ravik::gui::testing
