#include "gui/state/sdl_window.h"

#include <SDL.h>
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/voice/audio_device.h"
#include "gui/state/fonts.h"
#include "gui/state/keyboard_focus.h"
#include "gui/state/toolkit_text.h"
#include "i18n/i18n.h"

extern "C" {
int stbi_write_png(const char* filename, int w, int h, int comp, const void* data, int stride_in_bytes);
extern int stbi_write_force_png_filter;
}

namespace ravik::gui {

namespace {

// OpenGL 1.1 entry points taken through SDL, so one build serves GLX and EGL contexts alike.
using GlGenTextures = void (*)(int, unsigned*);
using GlDeleteTextures = void (*)(int, const unsigned*);
using GlBindTexture = void (*)(unsigned, unsigned);
using GlTexParameteri = void (*)(unsigned, unsigned, int);
using GlTexImage2D = void (*)(unsigned, int, int, int, int, int, unsigned, unsigned, const void*);
using GlTexSubImage2D = void (*)(unsigned, int, int, int, int, int, unsigned, unsigned, const void*);
using GlReadPixels = void (*)(int, int, int, int, unsigned, unsigned, void*);
using GlPixelStorei = void (*)(unsigned, int);
using GlViewport = void (*)(int, int, int, int);
using GlClearColor = void (*)(float, float, float, float);
using GlClear = void (*)(unsigned);
using GlReadBuffer = void (*)(unsigned);

constexpr unsigned kTexture2D = 0x0DE1, kMinFilter = 0x2801, kMagFilter = 0x2800, kLinear = 0x2601;
constexpr unsigned kRgba = 0x1908, kUnsignedByte = 0x1401, kColorBufferBit = 0x4000, kBack = 0x0405;
constexpr unsigned kPackAlignment = 0x0D05, kUnpackAlignment = 0x0CF5, kClampToEdge = 0x812F;
constexpr unsigned kWrapS = 0x2802, kWrapT = 0x2803;

template <class F>
F gl_fn(const char* name) {
  return reinterpret_cast<F>(SDL_GL_GetProcAddress(name));
}

}  // namespace

struct SdlWindow::Gl {
  GlGenTextures gen = gl_fn<GlGenTextures>("glGenTextures");
  GlDeleteTextures del = gl_fn<GlDeleteTextures>("glDeleteTextures");
  GlBindTexture bind = gl_fn<GlBindTexture>("glBindTexture");
  GlTexParameteri param = gl_fn<GlTexParameteri>("glTexParameteri");
  GlTexImage2D image = gl_fn<GlTexImage2D>("glTexImage2D");
  GlTexSubImage2D sub_image = gl_fn<GlTexSubImage2D>("glTexSubImage2D");
  GlReadPixels read = gl_fn<GlReadPixels>("glReadPixels");
  GlPixelStorei store = gl_fn<GlPixelStorei>("glPixelStorei");
  GlViewport viewport = gl_fn<GlViewport>("glViewport");
  GlClearColor clear_color = gl_fn<GlClearColor>("glClearColor");
  GlClear clear = gl_fn<GlClear>("glClear");
  GlReadBuffer read_buffer = gl_fn<GlReadBuffer>("glReadBuffer");
  struct Named {
    TextureId id;
    std::uint32_t width, height;
  };
  std::unordered_map<std::string, Named> by_name;
};

namespace {

// Only the subsystems the window starts: SDL counts each one's users, and the voice layer keeps
// audio running for the whole process, so a window that quit all of SDL would stop its playback.
constexpr Uint32 kWindowSubsystems = SDL_INIT_VIDEO | SDL_INIT_TIMER | SDL_INIT_EVENTS;

// SDL's own state (its D-Bus connection among it) goes only with SDL_Quit, once nothing uses SDL.
void quit_window_subsystems() {
  SDL_QuitSubSystem(kWindowSubsystems);
  if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
}

}  // namespace

Result<std::shared_ptr<SdlWindow>> SdlWindow::open(const WindowOptions& options) {
  if (SDL_InitSubSystem(kWindowSubsystems) != 0) {
    return fail(fmt::format("SDL: {}", SDL_GetError()));
  }
  // With neither X11 nor Wayland to talk to, SDL settles on a driver that shows nothing: the
  // program would run on unseen. Such a driver serves only when asked for by name (render tests).
  const char* driver = SDL_GetCurrentVideoDriver();
  const char* asked = SDL_getenv("SDL_VIDEODRIVER");
  if (driver != nullptr && (asked == nullptr || *asked == '\0') &&
      (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0)) {
    quit_window_subsystems();
    return fail("окно не открылось: нет дисплея (не заданы ни DISPLAY для X11, ни WAYLAND_DISPLAY для Wayland)");
  }
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, SDL_GL_CONTEXT_FORWARD_COMPATIBLE_FLAG);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  if (options.hidden) flags |= SDL_WINDOW_HIDDEN;
  SDL_Window* w = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, options.width,
                                   options.height, flags);
  if (w == nullptr) {
    std::string e = SDL_GetError();
    quit_window_subsystems();
    return fail(fmt::format("SDL window: {}", e));
  }
  if (options.icon) {
    SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(
        const_cast<std::uint8_t*>(options.icon->pixels.data()), static_cast<int>(options.icon->width),
        static_cast<int>(options.icon->height), 32, static_cast<int>(options.icon->width * 4), SDL_PIXELFORMAT_RGBA32);
    if (icon != nullptr) {
      SDL_SetWindowIcon(w, icon);
      SDL_FreeSurface(icon);
    }
  }
  SDL_GLContext ctx = SDL_GL_CreateContext(w);
  if (ctx == nullptr) {
    std::string e = SDL_GetError();
    SDL_DestroyWindow(w);
    quit_window_subsystems();
    return fail(fmt::format("OpenGL: {}", e));
  }
  SDL_GL_MakeCurrent(w, ctx);
  voice::keep_sdl_thread_state();
  SDL_GL_SetSwapInterval(1);
  SDL_SetWindowMinimumSize(w, options.min_width, options.min_height);

  std::shared_ptr<SdlWindow> self(new SdlWindow());
  self->window_ = w;
  self->gl_context_ = ctx;
  self->gl_ = std::make_unique<Gl>();
  self->repaint_event_ = SDL_RegisterEvents(2);
  self->wake_event_ = self->repaint_event_ + 1;

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Nothing of the interface survives a restart.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  // A blinking caret would want a frame every 0.4 s.
  io.ConfigInputTextCursorBlink = false;
  ImGui_ImplSDL2_InitForOpenGL(w, ctx);
  ImGui_ImplOpenGL3_Init("#version 150");
  map_toolkit_clipboard(ImGui::GetIO());
  return self;
}

SdlWindow::~SdlWindow() {
  // Its thread asks this window for repaints.
  accessibility_.reset();
  for (auto& [name, t] : gl_->by_name) {
    auto id = static_cast<unsigned>(t.id);
    gl_->del(1, &id);
  }
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext();
  SDL_GL_DeleteContext(gl_context_);
  SDL_DestroyWindow(window_);
  quit_window_subsystems();
}

void SdlWindow::set_title(std::string_view title) { SDL_SetWindowTitle(window_, std::string(title).c_str()); }
void SdlWindow::maximise() { SDL_MaximizeWindow(window_); }
void SdlWindow::unminimise() { SDL_RestoreWindow(window_); }
void SdlWindow::focus() { SDL_RaiseWindow(window_); }
void SdlWindow::set_fullscreen(bool on) { SDL_SetWindowFullscreen(window_, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0); }
void SdlWindow::close() { quit_ = true; }

void SdlWindow::request_attention(Attention level) {
  SDL_FlashWindow(window_, level == Attention::Critical ? SDL_FLASH_UNTIL_FOCUSED : SDL_FLASH_BRIEFLY);
}

std::optional<bool> SdlWindow::focused() const {
  return (SDL_GetWindowFlags(window_) & SDL_WINDOW_INPUT_FOCUS) != 0;
}

void SdlWindow::request_repaint() {
  // One event in the queue is enough however many threads ask.
  if (repaint_pushed_.exchange(true)) return;
  SDL_Event e{};
  e.type = repaint_event_;
  if (SDL_PushEvent(&e) != 1) repaint_pushed_ = false;
}

void SdlWindow::request_wake() {
  if (wake_pushed_.exchange(true)) return;
  SDL_Event e{};
  e.type = wake_event_;
  if (SDL_PushEvent(&e) != 1) wake_pushed_ = false;
}

void SdlWindow::request_repaint_after(std::chrono::milliseconds delay) {
  pacer_.repaint_at(std::chrono::steady_clock::now() + delay);
}

void SdlWindow::request_wake_after(std::chrono::milliseconds delay) {
  pacer_.wake_at(std::chrono::steady_clock::now() + delay);
}

TextureId SdlWindow::load_rgba_texture(std::string_view name, const backend::RgbaImage& image) {
  std::string key(name);
  auto& g = *gl_;
  g.store(kUnpackAlignment, 1);
  if (auto it = g.by_name.find(key); it != g.by_name.end()) {
    if (it->second.width == image.width && it->second.height == image.height) {
      g.bind(kTexture2D, static_cast<unsigned>(it->second.id));
      g.sub_image(kTexture2D, 0, 0, 0, static_cast<int>(image.width), static_cast<int>(image.height), kRgba,
                  kUnsignedByte, image.pixels.data());
      return it->second.id;
    }
    auto old = static_cast<unsigned>(it->second.id);
    g.del(1, &old);
    g.by_name.erase(it);
  }
  unsigned id = 0;
  g.gen(1, &id);
  g.bind(kTexture2D, id);
  g.param(kTexture2D, kMinFilter, static_cast<int>(kLinear));
  g.param(kTexture2D, kMagFilter, static_cast<int>(kLinear));
  g.param(kTexture2D, kWrapS, static_cast<int>(kClampToEdge));
  g.param(kTexture2D, kWrapT, static_cast<int>(kClampToEdge));
  g.image(kTexture2D, 0, static_cast<int>(kRgba), static_cast<int>(image.width), static_cast<int>(image.height), 0,
          kRgba, kUnsignedByte, image.pixels.data());
  g.by_name[key] = {id, image.width, image.height};
  return id;
}

void SdlWindow::release_texture(TextureId id) {
  for (auto it = gl_->by_name.begin(); it != gl_->by_name.end(); ++it) {
    if (it->second.id != id) continue;
    auto gl_id = static_cast<unsigned>(id);
    gl_->del(1, &gl_id);
    gl_->by_name.erase(it);
    return;
  }
}

FileDrop SdlWindow::take_file_drop() {
  FileDrop drop;
  drop.dropped = std::exchange(dropped_, {});
  return drop;
}

bool SdlWindow::poll() {
  SDL_Event e;
  bool any = false;
  while (SDL_PollEvent(&e) != 0) {
    if (e.type == repaint_event_) {
      repaint_pushed_ = false;
      any = true;
      continue;
    }
    if (e.type == wake_event_) {
      // Not a frame yet: the loop takes in what came and draws only if that changed something.
      wake_pushed_ = false;
      pacer_.wake_at(std::chrono::steady_clock::now());
      continue;
    }
    if (e.type == SDL_TEXTINPUT) {
      // The back end would hand the toolkit characters above U+FFFF it cannot hold.
      add_toolkit_input(ImGui::GetIO(), e.text.text);
    } else if (e.type == SDL_KEYDOWN && e.key.keysym.sym == SDLK_TAB &&
               (e.key.keysym.mod & (KMOD_CTRL | KMOD_ALT | KMOD_GUI)) == 0) {
      // Tab walks every control; the toolkit's own Tab would walk only the text fields.
      keyboard_focus_tab((e.key.keysym.mod & KMOD_SHIFT) != 0 ? -1 : 1);
    } else {
      if (e.type == SDL_MOUSEBUTTONDOWN) keyboard_focus_pointer();
      ImGui_ImplSDL2_ProcessEvent(&e);
    }
    if (e.type == SDL_DROPFILE && e.drop.file != nullptr) {
      dropped_.emplace_back(e.drop.file);
      SDL_free(e.drop.file);
    }
    if (e.type == SDL_QUIT ||
        (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE &&
         e.window.windowID == SDL_GetWindowID(window_))) {
      quit_ = true;
    }
    pacer_.input();
    any = true;
  }
  return any;
}

bool SdlWindow::wait_for_frame(const std::function<bool()>& take_in) {
  FramePacer::Platform platform{
      [] { return std::chrono::steady_clock::now(); },
      [this] { return poll(); },
      [](std::optional<std::chrono::steady_clock::time_point> until) {
        // Waits without taking the event; the poll handles it in order.
        if (!until) {
          SDL_WaitEvent(nullptr);
          return;
        }
        // Rounded up: a timeout rounded down wakes early and spins.
        auto left = std::chrono::duration<double, std::milli>(*until - std::chrono::steady_clock::now()).count();
        SDL_WaitEventTimeout(nullptr, std::max(0, static_cast<int>(std::ceil(left))));
      }};
  return pacer_.wait(platform, take_in, [this] { return quit_; });
}

void SdlWindow::start_accessibility() {
  if (!accessibility_) accessibility_ = AccessibilityBridge::start([this] { request_repaint(); });
}

std::optional<AccessibilityFrame> SdlWindow::accessibility_frame() {
  // No reader, no tree: the widgets describe nothing where accessibility is off.
  if (!accessibility_ || !accessibility_->registered()) return std::nullopt;
  int x = 0, y = 0;
  SDL_GetWindowPosition(window_, &x, &y);
  const char* title = SDL_GetWindowTitle(window_);
  return std::optional<AccessibilityFrame>(std::in_place, *accessibility_, title != nullptr ? title : "", x, y,
                                           focused().value_or(false), [this] { request_repaint(); });
}

void SdlWindow::begin_frame() {
  // Before the first frame the back end makes the texture itself.
  bool made = ImGui::GetIO().Fonts->TexID != nullptr;
  if (sync_font_atlas(*ImGui::GetIO().Fonts) && made) {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
  }
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplSDL2_NewFrame();
  // The back end reads the pointer from X's global state, which SDL refreshes only on raw input
  // events; a pointer moved by XTest (remote desktops, input tools) sends none, so hover would
  // wait for the next click. While the pointer is over this window, its motion events have left
  // its place in SDL's own state, which is always current.
  if (SDL_GetMouseFocus() == window_) {
    int x = 0, y = 0;
    SDL_GetMouseState(&x, &y);
    ImGui::GetIO().MousePos = ImVec2(static_cast<float>(x), static_cast<float>(y));
  }
  if (input_override) input_override(ImGui::GetIO());
  ImGui::NewFrame();
  if (keyboard_focus_begin_frame()) request_repaint();
}

void SdlWindow::end_frame(const std::function<void()>& before_swap) {
  ImGui::Render();
  ImGuiIO& io = ImGui::GetIO();
  gl_->viewport(0, 0, static_cast<int>(io.DisplaySize.x * io.DisplayFramebufferScale.x),
                static_cast<int>(io.DisplaySize.y * io.DisplayFramebufferScale.y));
  ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  gl_->clear_color(bg.x, bg.y, bg.z, 1.0F);
  gl_->clear(kColorBufferBit);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  if (before_swap) before_swap();
  SDL_GL_SwapWindow(window_);
  ++frames_;
  // Characters first drawn in this frame get their glyphs before the next one, which is due now.
  if (font_atlas_behind(*io.Fonts)) pacer_.one_more_frame();
}

Result<void> SdlWindow::save_png(const std::filesystem::path& path) {
  int w = 0, h = 0;
  SDL_GL_GetDrawableSize(window_, &w, &h);
  if (w <= 0 || h <= 0) return fail("empty drawable");
  std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  gl_->read_buffer(kBack);
  gl_->store(kPackAlignment, 1);
  gl_->read(0, 0, w, h, kRgba, kUnsignedByte, pixels.data());
  // OpenGL rows run bottom to top; a negative stride writes them the other way round.
  const unsigned char* last_row = pixels.data() + static_cast<std::size_t>(h - 1) * static_cast<std::size_t>(w) * 4;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // Rows left unfiltered: for flat interface colours the file comes out smaller, and the writer
  // no longer tries each of the five filters on every row, which took most of its time.
  static const bool unfiltered = [] {
    stbi_write_force_png_filter = 0;
    return true;
  }();
  (void)unfiltered;
  if (stbi_write_png(path.c_str(), w, h, 4, last_row, -w * 4) == 0) return fail("PNG not written");
  return {};
}

}  // namespace ravik::gui
