#include "shell/tray/tray_icon_pixmap.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zorv::shell {
namespace {

// Each pixel's bytes go from R, G, B, A to A, R, G, B, in place: a transparent pixel, an
// opaque one, a half-transparent one and one with four different bytes, at the first, a
// middle and the last pixel of the picture.
TEST(TrayIconPixmap, ReordersEachPixelToAlphaRedGreenBlue) {
  struct Case {
    std::size_t pixel;
    std::uint8_t rgba[4];
    std::uint8_t argb[4];
  };
  const Case cases[] = {
      {0, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {1, {255, 255, 255, 255}, {255, 255, 255, 255}},
      {517, {47, 134, 255, 128}, {128, 47, 134, 255}},
      {32 * 32 - 1, {1, 2, 3, 4}, {4, 1, 2, 3}},
  };
  IconImage image;
  image.rgba.assign(32 * 32 * 4, 9);
  for (const Case& c : cases) std::copy(c.rgba, c.rgba + 4, &image.rgba[c.pixel * 4]);
  const std::vector<std::uint8_t> argb = argb32_pixels(image);
  ASSERT_EQ(argb.size(), image.rgba.size());
  for (const Case& c : cases) {
    EXPECT_EQ(std::vector<std::uint8_t>(&argb[c.pixel * 4], &argb[c.pixel * 4 + 4]),
              std::vector<std::uint8_t>(c.argb, c.argb + 4))
        << c.pixel;
  }
  // Every other pixel keeps its (equal) bytes.
  EXPECT_EQ(argb[2 * 4 + 1], 9);
}

}  // namespace
}  // namespace zorv::shell
