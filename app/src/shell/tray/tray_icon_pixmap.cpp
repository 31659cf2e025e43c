/*
 * Copies a picture into a new buffer, moving each pixel's alpha byte ahead of its colours.
 */
#include "shell/tray/tray_icon_pixmap.h"

namespace zorv::shell {

std::vector<std::uint8_t> argb32_pixels(const IconImage& image) {
  std::vector<std::uint8_t> out(image.rgba.size());
  // Testing i + 3 skips an empty picture without unsigned wrap-around; bytes of a trailing partial
  // pixel stay zero.
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 3];
    out[i + 1] = image.rgba[i];
    out[i + 2] = image.rgba[i + 1];
    out[i + 3] = image.rgba[i + 2];
  }
  return out;
}

}  // namespace zorv::shell
