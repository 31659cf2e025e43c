// The tray icon's pictures, drawn by the program itself: a logo of two shaded bubbles at
// 32 × 32 pixels, with a round badge in the lower right corner for the states that need
// one. Pure code: float pixels in, RGBA bytes out.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "shell/tray/icon_state.h"

namespace zorv::shell {

inline constexpr int kIconSide = 32;

// Premultiplied float pixels, row by row from the top left: red, green, blue, alpha per
// pixel, all 0 (transparent) at start. Coordinates are pixels, x to the right and y down;
// pixel (x, y) covers [x, x+1) × [y, y+1).
struct IconCanvas {
  static constexpr int side = kIconSide;
  // 16 KiB: kept on the heap so that canvases are cheap to move.
  std::unique_ptr<std::array<float, side* side* 4>> px =
      std::make_unique<std::array<float, side * side * 4>>();

  float* at(int x, int y) { return px->data() + (y * side + x) * 4; }
  const float* at(int x, int y) const { return px->data() + (y * side + x) * 4; }
};

// A 32 × 32 picture as the tray takes it: R, G, B, A bytes per pixel, not premultiplied.
struct IconImage {
  static constexpr int side = kIconSide;
  std::vector<std::uint8_t> rgba;  // side × side × 4 bytes

  bool operator==(const IconImage&) const = default;
};

// The colour ramps of the logo.
enum class IconGradient { Blue, Grey };

// Draws the logo with its small and large bubble at the given phases (in turns) over the
// canvas. Phase 0 is the rest position, the small bubble above the large one.
void paint_tray_icon_frame(IconCanvas& canvas, float small_phase, float large_phase,
                           IconGradient gradient);

// The static icon of `state`. For Syncing, frame n shows the bubbles at phases n/12 − 0.5
// (small) and n/12 (large); the other states ignore n.
IconImage paint_tray_icon(IconState state, int n);

// Turns the canvas into bytes, consuming it: colour divided by alpha (0 where alpha is 0),
// every value clamped to [0, 1], scaled to 255 and rounded to the nearest, halves away from
// zero.
IconImage unpremultiply_rgba(IconCanvas canvas);

}  // namespace zorv::shell
