/*
 * Implements the window interface without a display: calls append to public vectors, bump counters
 * or set flags for the test to read, while fields such as the focus state and the dropped files
 * are inputs the test sets. Repaint and wake requests are recorded and, with a frame pacer
 * attached, also scheduled on it.
 */
#pragma once
// A window that records what the application asks of it.
#include <atomic>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gui/state/frame_pacer.h"
#include "gui/state/window.h"

namespace ravik::gui::testing {

class FakeWindow final : public WindowShell {
 public:
  void set_title(std::string_view t) override { titles.emplace_back(t); }
  void maximise() override { ++maximised; }
  void unminimise() override { ++unminimised; }
  void focus() override { ++focused_count; }
  void set_fullscreen(bool on) override { fullscreen = on; }
  void close() override { closed = true; }
  void request_attention(Attention level) override { attention.push_back(level); }
  std::optional<bool> focused() const override { return focus_state; }
  void request_repaint() override {
    ++repaints;
    if (pacer != nullptr) pacer->repaint_at(pacer_now());
  }
  void request_repaint_after(std::chrono::milliseconds d) override {
    delayed_repaints.push_back(d);
    if (pacer != nullptr) pacer->repaint_at(pacer_now() + d);
  }
  void request_wake() override {
    // Without a pacer a wake counts as a repaint; with one it goes to the pacer alone and repaints
    // stays unchanged.
    if (pacer == nullptr) {
      request_repaint();
      return;
    }
    pacer->wake_at(pacer_now());
  }
  void request_wake_after(std::chrono::milliseconds d) override {
    delayed_repaints.push_back(d);
    if (pacer != nullptr) pacer->wake_at(pacer_now() + d);
  }
  TextureId load_rgba_texture(std::string_view name, const backend::RgbaImage& image) override {
    textures.emplace_back(name);
    if (keep_pixels) last_images[std::string(name)] = image;
    // Incremented before it is returned, so the first id is 1 and 0 is not handed out at the
    // start.
    return ++next_texture;
  }
  void release_texture(TextureId id) override { released.push_back(id); }
  FileDrop take_file_drop() override {
    // The exchange empties the list, so a drop is delivered once; files_hovering stays as the test
    // set it.
    FileDrop d{files_hovering, std::exchange(dropped_files, {})};
    return d;
  }

  std::vector<std::string> titles;
  int maximised = 0, unminimised = 0, focused_count = 0;
  bool fullscreen = false, closed = false;
  std::vector<Attention> attention;
  std::optional<bool> focus_state;
  // Atomic, so one thread can count while another reads; the other records are plain fields.
  std::atomic<int> repaints{0};
  std::vector<std::chrono::milliseconds> delayed_repaints;  // and wakes
  // When set, repaints and wakes go to a frame pacer at the test's time, as the real window's do.
  FramePacer* pacer = nullptr;
  // Must be set whenever pacer is, because the requests call it unchecked and an empty
  // std::function throws.
  std::function<FramePacer::Clock::time_point()> pacer_now;
  std::vector<std::string> textures;
  std::vector<TextureId> released;
  TextureId next_texture = 0;
  // The last pixels given for each name, while `keep_pixels` holds (tests that look at pictures).
  bool keep_pixels = false;
  std::unordered_map<std::string, backend::RgbaImage> last_images;
  bool files_hovering = false;
  std::vector<std::string> dropped_files;
};

}  // namespace ravik::gui::testing
