#include "shell/tray/tray_icon_paint.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace zorv::shell {
namespace {

std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", md[i]);
    out += hex;
  }
  return out;
}

IconImage frame(float small_phase, float large_phase, IconGradient gradient) {
  IconCanvas canvas;
  paint_tray_icon_frame(canvas, small_phase, large_phase, gradient);
  return unpremultiply_rgba(std::move(canvas));
}

struct Rgba {
  int r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rgba& p) {
  return os << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
}

Rgba pixel(const IconImage& image, int x, int y) {
  const std::uint8_t* p = &image.rgba[(y * IconImage::side + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Any change to a picture shows here. The pictures were looked at when these were taken.
TEST(TrayIconPaint, PicturesAreUnchanged) {
  struct Case {
    const char* name;
    IconImage image;
    const char* sha256;
  };
  const Case cases[] = {
      {"Idle", paint_tray_icon(IconState::Idle, 0),
       "db1b52c393ff49314f1dd5fb0d8138b68b92e6c26c3310d35cde491b6a63a8f0"},
      {"Syncing", paint_tray_icon(IconState::Syncing, 0),
       "1afd5848a46a29ed86f7ce7a16073328dd4f95401b502293c5655ab3babd026b"},
      {"Paused", paint_tray_icon(IconState::Paused, 0),
       "a4c020c76bab03bccf3bb63d529e0d413956fafb1c14454f548674807c5d1ad2"},
      {"Attention", paint_tray_icon(IconState::Attention, 0),
       "ea9800f50cd831d1c88eb42981a5773dba62ee532591fd86042c932cac00d5a7"},
      {"Offline", paint_tray_icon(IconState::Offline, 0),
       "55186b6d6b900c5d567aee3e0e0eb7f29272bdebc4665a6f3bda3f8fe5831598"},
      {"SignedOut", paint_tray_icon(IconState::SignedOut, 0),
       "bd86cf222fdaa1986d88f2b9afd833fa505858adab34593ed849ce6872edc27f"},
      {"Syncing frame 3", paint_tray_icon(IconState::Syncing, 3),
       "0a9ae74199cc85efa7b4381afa39d1e8f4de2cbf868ac92a90d97a5191d6846b"},
      {"Syncing frame 8", paint_tray_icon(IconState::Syncing, 8),
       "d2f34aa6294e88392b8b7c27d76f60bee8301c0592e242643e4f206333886a9a"},
      {"quarter turn, small behind", frame(0.05f, 0.3f, IconGradient::Blue),
       "2362e2b8118a0c2b9813d3848862908c0b4253566c1e200be872019e09b8a336"},
      {"grey, small in front", frame(0.0f, 0.5f, IconGradient::Grey),
       "7650ea8cfacfe4db2ae96edb4032d3dafb816a44ce08992286f8cf63db0d4f0e"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.image.rgba.size(), 32u * 32u * 4u) << c.name;
    EXPECT_EQ(sha256_hex(c.image.rgba), c.sha256) << c.name;
  }
}

enum class Look { Exact, Blue, Grey };

struct Spot {
  IconState state;
  int x, y;
  Look look;
  Rgba exact = {};
};

bool looks(const Rgba& p, const Spot& spot) {
  switch (spot.look) {
    case Look::Exact:
      return p == spot.exact;
    case Look::Blue:  // the opaque body of the blue logo
      return p.a >= 240 && p.b > p.r + 100;
    case Look::Grey:  // the opaque body of the grey logo
      return p.a >= 240 && std::abs(p.r - p.g) < 30 && std::abs(p.b - p.r) < 40;
  }
  return false;
}

TEST(TrayIconPaint, SpotChecks) {
  constexpr Rgba kClear{0, 0, 0, 0}, kWhite{255, 255, 255, 255};
  constexpr Rgba kRed{239, 68, 68, 255}, kSlate{100, 116, 139, 255}, kAmber{245, 158, 11, 255};
  const Spot spots[] = {
      // The lower left of the large bubble's body; a corner no bubble reaches.
      {IconState::Idle, 9, 24, Look::Blue},
      {IconState::Idle, 0, 0, Look::Exact, kClear},
      {IconState::Idle, 16, 24, Look::Blue},
      // SignedOut: the grey logo, a gap around the badge, a red disc with a white cross.
      {IconState::SignedOut, 9, 24, Look::Grey},
      {IconState::SignedOut, 16, 24, Look::Exact, kClear},  // gap, over the large bubble
      {IconState::SignedOut, 24, 19, Look::Exact, kRed},    // above the cross
      {IconState::SignedOut, 24, 21, Look::Exact, kRed},    // between two arms
      {IconState::SignedOut, 24, 24, Look::Exact, kWhite},  // the crossing
      {IconState::SignedOut, 22, 22, Look::Exact, kWhite},  // arm to the upper left
      {IconState::SignedOut, 26, 22, Look::Exact, kWhite},  // arm to the upper right
      {IconState::SignedOut, 0, 0, Look::Exact, kClear},
      // Offline: the same badge on the blue logo.
      {IconState::Offline, 9, 24, Look::Blue},
      {IconState::Offline, 24, 19, Look::Exact, kRed},
      {IconState::Offline, 24, 24, Look::Exact, kWhite},
      // Paused: grey logo, slate disc, two upright bars at dx = ±2.
      {IconState::Paused, 9, 24, Look::Grey},
      {IconState::Paused, 22, 24, Look::Exact, kWhite},
      {IconState::Paused, 26, 24, Look::Exact, kWhite},
      {IconState::Paused, 24, 24, Look::Exact, kSlate},
      {IconState::Paused, 22, 19, Look::Exact, kSlate},  // above the bar
      // Attention: blue logo, amber disc, the stroke and the dot of an exclamation mark.
      {IconState::Attention, 9, 24, Look::Blue},
      {IconState::Attention, 24, 22, Look::Exact, kWhite},
      {IconState::Attention, 24, 27, Look::Exact, kWhite},
      {IconState::Attention, 24, 19, Look::Exact, kAmber},  // above the stroke
      {IconState::Attention, 21, 24, Look::Exact, kAmber},
  };
  for (const Spot& s : spots) {
    Rgba p = pixel(paint_tray_icon(s.state, 0), s.x, s.y);
    EXPECT_TRUE(looks(p, s)) << "state " << int(s.state) << " at (" << s.x << ", " << s.y << ") is "
                             << p;
  }
}

// How far the pixel's samples lie from the badge's centre: nearest and farthest.
std::pair<float, float> badge_distances(int x, int y) {
  float dx = std::abs(static_cast<float>(x) + 0.5f - 24.5f);
  float dy = std::abs(static_cast<float>(y) + 0.5f - 24.5f);
  float near_x = std::max(0.0f, dx - 0.375f), near_y = std::max(0.0f, dy - 0.375f);
  return {std::hypot(near_x, near_y), std::hypot(dx + 0.375f, dy + 0.375f)};
}

TEST(TrayIconPaint, BadgesChangeOnlyTheirCornerAndShareTheirShape) {
  struct Pair {
    IconState a, b;
    bool inside;  // compare the badge's full disc (true) or all beyond its gap (false)
  };
  const Pair pairs[] = {
      {IconState::Idle, IconState::Offline, false},
      {IconState::Idle, IconState::Attention, false},
      {IconState::Paused, IconState::SignedOut, false},
      {IconState::Offline, IconState::SignedOut, true},
  };
  IconImage idle = paint_tray_icon(IconState::Idle, 0);
  for (const Pair& p : pairs) {
    IconImage a = paint_tray_icon(p.a, 0), b = paint_tray_icon(p.b, 0);
    int compared = 0, differing = 0;
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        auto [nearest, farthest] = badge_distances(x, y);
        bool same = pixel(a, x, y) == pixel(b, x, y);
        if (p.inside ? farthest <= 7.0f : nearest > 8.4f) {
          ++compared;
          EXPECT_TRUE(same) << int(p.a) << " vs " << int(p.b) << " at " << x << ", " << y;
        } else if (!same) {
          ++differing;
        }
      }
    }
    EXPECT_GT(compared, 100);
    if (!p.inside) {
      EXPECT_GT(differing, 50) << int(p.a) << " vs " << int(p.b);
    }
  }
  // The static Syncing picture is the blue logo with its small bubble half a turn back.
  EXPECT_NE(paint_tray_icon(IconState::Syncing, 0), idle);
  EXPECT_EQ(paint_tray_icon(IconState::Syncing, 0), frame(-0.5f, 0.0f, IconGradient::Blue));
  EXPECT_EQ(idle, frame(0.0f, 0.0f, IconGradient::Blue));
}

TEST(TrayIconPaint, UnpremultiplyRoundsHalvesAwayFromZeroAndClamps) {
  // A value whose scaled form is exactly 126.5 in f32: nearest-even rounding would give 126.
  const float half_up = 126.5f / 255;
  ASSERT_EQ(half_up * 255, 126.5f);
  struct Case {
    float r, g, b, a;
    Rgba out;
  };
  const Case cases[] = {
      {0.5f, 0.3f, 0.2f, 0.0f, {0, 0, 0, 0}},         // no alpha: no colour, whatever was there
      {-1.0f, 7.0f, 0.5f, 0.0f, {0, 0, 0, 0}},        //
      {0.25f, 0.5f, 0.0f, 0.5f, {128, 255, 0, 128}},  // 127.5 rounds up; colour over alpha clamps
      {half_up, 1.0f, 0.0f, 1.0f, {127, 255, 0, 255}},
      {0.1f, -0.2f, 0.0f, 2.0f, {13, 0, 0, 255}},  // 0.05 of 255; alpha above 1 clamps
      {0.0f, 0.0f, 0.0f, 1.0f, {0, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    IconCanvas canvas;
    float* p = canvas.at(5, 7);
    p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    IconImage image = unpremultiply_rgba(std::move(canvas));
    EXPECT_EQ(pixel(image, 5, 7), c.out) << c.r << " " << c.g << " " << c.b << " " << c.a;
    EXPECT_EQ(pixel(image, 6, 7), (Rgba{0, 0, 0, 0}));
  }
}

TEST(TrayIconPaint, TransparentPixelsCarryNoColour) {
  for (IconState state : kIconStates) {
    IconImage image = paint_tray_icon(state, 0);
    int clear = 0;
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        Rgba p = pixel(image, x, y);
        if (p.a == 0) {
          ++clear;
          EXPECT_EQ(p, (Rgba{0, 0, 0, 0})) << int(state) << " at " << x << ", " << y;
        }
      }
    }
    EXPECT_GT(clear, 50) << int(state);
  }
}

}  // namespace
}  // namespace zorv::shell
