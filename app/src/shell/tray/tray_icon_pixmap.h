// Tray pictures as a StatusNotifierItem host takes them in memory (its IconPixmap
// property): 32-bit ARGB pixels, row by row from the top left, each pixel's four bytes in
// network byte order (alpha, red, green, blue), not premultiplied.
#pragma once

#include <cstdint>
#include <vector>

#include "shell/tray/tray_icon_paint.h"

namespace zorv::shell {

// The picture's pixels reordered from R, G, B, A to A, R, G, B: side × side × 4 bytes.
std::vector<std::uint8_t> argb32_pixels(const IconImage& image);

}  // namespace zorv::shell
