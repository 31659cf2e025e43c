// The cost of one animation frame of the tray icon, measured in its parts: painting the
// logo at the phases of a running spin and turning it into bytes, and painting it together
// with the ARGB32 pixels the tray hands to its host (the goal: a median of at most 1 ms).
// Beside them, the frame as a PNG file, as a tray that takes its icon as a file needs it:
// encoding with the program's encoder, painting and encoding together, and libpng's
// one-call writer on the same pictures (which sets up a new compressor for every file).
// Each runs in 20 repetitions, reported as mean, median and spread; the tray's share of
// one core at 25 frames a second is median / 40 ms.
//
//   bench_tray_icon [--benchmark_filter=...] [other Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <png.h>

#include "shell/tray/tray_icon_paint.h"
#include "shell/tray/tray_icon_pixmap.h"
#include "shell/tray/tray_icon_png.h"
#include "shell/tray/tray_icon_spin.h"

namespace {

using namespace zorv::shell;

// A spin that keeps going, so that successive frames show the logo at ever new phases.
struct Motion {
  IconSpin spin;
  Motion() { set_icon_spin_syncing(spin, true); }
  const IconSpin& next() {
    advance_icon_spin(spin, 0.04f);
    return spin;
  }
};

IconImage paint(const IconSpin& s) {
  IconCanvas canvas;
  paint_tray_icon_frame(canvas, s.small_phase, s.large_phase, IconGradient::Blue);
  return unpremultiply_rgba(std::move(canvas));
}

std::vector<IconImage> some_frames() {
  Motion motion;
  std::vector<IconImage> frames;
  for (int i = 0; i < 64; ++i) frames.push_back(paint(motion.next()));
  return frames;
}

void BM_PaintFrame(benchmark::State& state) {
  Motion motion;
  for (auto _ : state) {
    IconImage image = paint(motion.next());
    benchmark::DoNotOptimize(image.rgba.data());
  }
}

void BM_EncodePng(benchmark::State& state) {
  std::vector<IconImage> frames = some_frames();
  IconPngEncoder encoder;
  std::size_t i = 0;
  for (auto _ : state) {
    auto file = encoder.encode(frames[i++ % frames.size()]);
    benchmark::DoNotOptimize(file->data());
  }
}

void BM_EncodePngLibpngBaseline(benchmark::State& state) {
  std::vector<IconImage> frames = some_frames();
  std::vector<std::uint8_t> out(16384);
  std::size_t i = 0;
  for (auto _ : state) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = png.height = IconImage::side;
    png.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = out.size();
    const IconImage& image = frames[i++ % frames.size()];
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr)) {
      state.SkipWithError("libpng failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_PaintFrameAndEncodePng(benchmark::State& state) {
  Motion motion;
  IconPngEncoder encoder;
  for (auto _ : state) {
    auto file = encoder.encode(paint(motion.next()));
    benchmark::DoNotOptimize(file->data());
  }
}

void BM_PaintFrameAsPixmap(benchmark::State& state) {
  Motion motion;
  for (auto _ : state) {
    std::vector<std::uint8_t> argb = argb32_pixels(paint(motion.next()));
    benchmark::DoNotOptimize(argb.data());
  }
}

void configure(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMicrosecond)->Repetitions(20)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_PaintFrame)->Apply(configure);
BENCHMARK(BM_EncodePng)->Apply(configure);
BENCHMARK(BM_EncodePngLibpngBaseline)->Apply(configure);
BENCHMARK(BM_PaintFrameAndEncodePng)->Apply(configure);
BENCHMARK(BM_PaintFrameAsPixmap)->Apply(configure);

}  // namespace

BENCHMARK_MAIN();
