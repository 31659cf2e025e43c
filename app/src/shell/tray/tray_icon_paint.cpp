#include "shell/tray/tray_icon_paint.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zorv::shell {
namespace {

struct Rgb {
  float r, g, b;
};

constexpr Rgb rgb255(int r, int g, int b) {
  return {static_cast<float>(r) / 255, static_cast<float>(g) / 255, static_cast<float>(b) / 255};
}

constexpr Rgb kWhite{1, 1, 1};

struct Stops {
  Rgb s0, s1, s2;
};

constexpr Stops kBlue{rgb255(143, 211, 255), rgb255(47, 134, 255), rgb255(10, 63, 191)};
constexpr Stops kGrey{rgb255(221, 227, 236), rgb255(141, 151, 168), rgb255(86, 96, 111)};

Rgb mix(Rgb a, Rgb b, float f) {
  return {a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f};
}

// Two linear ramps: stop 0 to 1 over the first half of t, stop 1 to 2 over the second.
Rgb gradient_at(const Stops& g, float t) {
  if (t < 0.5f) return mix(g.s0, g.s1, 2 * t);
  return mix(g.s1, g.s2, 2 * (t - 0.5f));
}

constexpr float kSampleOffsets[4] = {0.125f, 0.375f, 0.625f, 0.875f};

// Calls fn(x, y, coverage) for each pixel of the square around (cx, cy) with half side
// `extent` that has at least one of its 4 × 4 samples inside: coverage is the share of
// samples for which inside(sx, sy) holds. Pixels farther out cannot be covered.
template <class Inside, class Fn>
void for_covered(float cx, float cy, float extent, Inside inside, Fn fn) {
  int x0 = std::max(0, static_cast<int>(std::floor(cx - extent)));
  int x1 = std::min(kIconSide - 1, static_cast<int>(std::floor(cx + extent)));
  int y0 = std::max(0, static_cast<int>(std::floor(cy - extent)));
  int y1 = std::min(kIconSide - 1, static_cast<int>(std::floor(cy + extent)));
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      int hits = 0;
      for (float oy : kSampleOffsets) {
        for (float ox : kSampleOffsets) {
          if (inside(static_cast<float>(x) + ox, static_cast<float>(y) + oy)) ++hits;
        }
      }
      if (hits > 0) fn(x, y, static_cast<float>(hits) / 16);
    }
  }
}

// Premultiplied "over" with an opaque colour at strength m.
void blend(float* p, Rgb c, float m) {
  m = std::clamp(m, 0.0f, 1.0f);
  p[0] = p[0] * (1 - m) + m * c.r;
  p[1] = p[1] * (1 - m) + m * c.g;
  p[2] = p[2] * (1 - m) + m * c.b;
  p[3] = p[3] * (1 - m) + m;
}

float distance(float x0, float y0, float x1, float y1) {
  float dx = x1 - x0;
  float dy = y1 - y0;
  return std::sqrt(dx * dx + dy * dy);
}

struct Bubble {
  float cx, cy, r, a;
};

// Body, rim and highlight of one bubble.
void draw_bubble(IconCanvas& canvas, const Bubble& b, const Stops& stops) {
  const float cx = b.cx, cy = b.cy, r = b.r, a = b.a;
  const float lit_x = cx - 0.35f * r, lit_y = cy - 0.4f * r;
  for_covered(
      cx, cy, r, [&](float sx, float sy) { return distance(cx, cy, sx, sy) <= r; },
      [&](int x, int y, float coverage) {
        float px = static_cast<float>(x) + 0.5f, py = static_cast<float>(y) + 0.5f;
        float t = std::clamp(distance(lit_x, lit_y, px, py) / (1.6f * r), 0.0f, 1.0f);
        blend(canvas.at(x, y), gradient_at(stops, t), coverage * 0.97f * a);
      });

  const float inner = r - std::max(0.14f * r, 0.9f);
  for_covered(
      cx, cy, r,
      [&](float sx, float sy) {
        float d = distance(cx, cy, sx, sy);
        return inner <= d && d <= r;
      },
      [&](int x, int y, float coverage) {
        float px = static_cast<float>(x) + 0.5f, py = static_cast<float>(y) + 0.5f;
        float lean = ((px - cx) + (py - cy)) / (2 * r);
        blend(canvas.at(x, y), kWhite, (0.85f - (lean * 0.5f + 0.5f) * 0.5f) * a * coverage);
      });

  // An ellipse 0.84r long and 0.4r wide whose long axis rises 28° to the right.
  const float hx = cx - 0.3f * r, hy = cy - 0.5f * r;
  for_covered(
      hx, hy, 0.42f * r,
      [&](float sx, float sy) {
        float dx = sx - hx, dy = sy - hy;
        float u = (dx * 0.88294756f - dy * 0.46947157f) / (0.42f * r);
        float v = (dx * 0.46947157f + dy * 0.88294756f) / (0.2f * r);
        return u * u + v * v <= 1;
      },
      [&](int x, int y, float coverage) { blend(canvas.at(x, y), kWhite, coverage * 0.8f * a); });
}

// Where a bubble at phase p stands, and how large and opaque it looks: the bubbles orbit a
// vertical axis, smaller and fainter at the back.
struct Orbit {
  float swing, z, k, a;
};

Orbit orbit(float p) {
  float theta = 2 * std::numbers::pi_v<float> * p;
  float z = 0.24f * std::cos(theta);
  float k = 1.96f / (2.2f - z);
  float a = z < 0 ? 1 + z * 0.32f / 0.24f : 1;
  return {7.2f * std::sin(theta) * k, z, k, a};
}

// The badge's shapes, centred at (24.5, 24.5).
constexpr float kBadgeCentre = 24.5f;

struct Badge {
  Rgb colour;
  bool (*glyph)(float dx, float dy);
};

bool pause_bars(float dx, float dy) {
  return std::abs(dy) <= 3.6f && (std::abs(dx + 2) <= 1.1f || std::abs(dx - 2) <= 1.1f);
}

bool exclamation_mark(float dx, float dy) {
  return (std::abs(dx) <= 1.15f && -4.4f <= dy && dy <= 1) || distance(0, 3.2f, dx, dy) <= 1.25f;
}

bool cross(float dx, float dy) {
  return std::abs(dx) <= 3.4f && std::abs(dy) <= 3.4f &&
         (std::abs(dx + dy) * 0.70710677f <= 1.1f || std::abs(dx - dy) * 0.70710677f <= 1.1f);
}

void draw_badge(IconCanvas& canvas, const Badge& badge) {
  const float c = kBadgeCentre;
  auto disc = [c](float radius) {
    return [c, radius](float sx, float sy) { return distance(c, c, sx, sy) <= radius; };
  };
  // A transparent gap around the badge parts it from the logo.
  for_covered(c, c, 8.4f, disc(8.4f), [&](int x, int y, float coverage) {
    float* p = canvas.at(x, y);
    for (int i = 0; i < 4; ++i) p[i] *= 1 - coverage;
  });
  for_covered(c, c, 7.0f, disc(7.0f), [&](int x, int y, float coverage) {
    blend(canvas.at(x, y), badge.colour, coverage);
  });
  for_covered(
      c, c, 7.0f, [&](float sx, float sy) { return badge.glyph(sx - c, sy - c); },
      [&](int x, int y, float coverage) { blend(canvas.at(x, y), kWhite, coverage); });
}

}  // namespace

void paint_tray_icon_frame(IconCanvas& canvas, float small_phase, float large_phase,
                           IconGradient gradient) {
  const Stops& stops = gradient == IconGradient::Grey ? kGrey : kBlue;
  Orbit s = orbit(small_phase);
  Orbit l = orbit(large_phase);
  Bubble small{15.4f + s.swing, 16 - 7.5f * s.k, 7.5f * s.k, s.a};
  Bubble large{16 + l.swing, 16 + 5.7f * l.k, 9.3f * l.k, l.a};
  // The bubble nearer the viewer goes on top; at equal depth the large one does.
  if (s.z - l.z > 0.08f) {
    draw_bubble(canvas, large, stops);
    draw_bubble(canvas, small, stops);
  } else {
    draw_bubble(canvas, small, stops);
    draw_bubble(canvas, large, stops);
  }
}

IconImage paint_tray_icon(IconState state, int n) {
  IconCanvas canvas;
  bool grey = state == IconState::Paused || state == IconState::SignedOut;
  IconGradient gradient = grey ? IconGradient::Grey : IconGradient::Blue;
  if (state == IconState::Syncing) {
    float f = static_cast<float>(n) / 12;
    paint_tray_icon_frame(canvas, f - 0.5f, f, gradient);
    return unpremultiply_rgba(std::move(canvas));
  }
  paint_tray_icon_frame(canvas, 0, 0, gradient);
  switch (state) {
    case IconState::Paused:
      draw_badge(canvas, {rgb255(100, 116, 139), pause_bars});
      break;
    case IconState::Attention:
      draw_badge(canvas, {rgb255(245, 158, 11), exclamation_mark});
      break;
    case IconState::Offline:
    case IconState::SignedOut:
      draw_badge(canvas, {rgb255(239, 68, 68), cross});
      break;
    case IconState::Idle:
    case IconState::Syncing:
      break;
  }
  return unpremultiply_rgba(std::move(canvas));
}

IconImage unpremultiply_rgba(IconCanvas canvas) {
  auto byte = [](float v) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255));
  };
  IconImage out;
  out.rgba.resize(static_cast<std::size_t>(kIconSide) * kIconSide * 4);
  const float* p = canvas.px->data();
  for (std::size_t i = 0; i < out.rgba.size(); i += 4) {
    float alpha = p[i + 3];
    for (std::size_t c = 0; c < 3; ++c) out.rgba[i + c] = byte(alpha > 0 ? p[i + c] / alpha : 0);
    out.rgba[i + 3] = byte(alpha);
  }
  return out;
}

}  // namespace zorv::shell
