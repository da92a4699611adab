/*
 * Looks up the icon among the embedded resources, decodes it with stb_image and returns the pixels
 * only when both sides equal kWindowIconSize.
 */
#include "gui/state/window_icon.h"

#include <span>

#include "base/embedded.h"

extern "C" unsigned char* stbi_load_from_memory(const unsigned char* buffer, int len, int* x, int* y, int* comp,
                                                int req_comp);
extern "C" void stbi_image_free(void* data);

namespace ravik::embedded {
std::span<const EmbeddedFile> gui_resources();
}  // namespace ravik::embedded

namespace ravik::gui {

Result<backend::RgbaImage> builtin_window_icon() {
  std::string_view png;
  for (const auto& f : embedded::gui_resources()) {
    if (f.name == "icon.png") png = f.data;
  }
  int width = 0, height = 0, comp = 0;
  // A missing resource leaves the view empty and so ends in the decode error below. The last
  // argument forces four channels whatever the PNG holds, which the copy relies on: 256 x 256 x 4
  // = 262144 bytes.
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                            static_cast<int>(png.size()), &width, &height, &comp, 4);
  if (px == nullptr) return fail("the built-in icon does not decode");
  backend::RgbaImage icon;
  icon.width = static_cast<std::uint32_t>(width);
  icon.height = static_cast<std::uint32_t>(height);
  icon.pixels.assign(px, px + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  // Freed after the copy and before the size check, so both returns below leave nothing allocated.
  stbi_image_free(px);
  if (icon.width != kWindowIconSize || icon.height != kWindowIconSize) return fail("the built-in icon is not 256 x 256");
  return icon;
}

}  // namespace ravik::gui
