// PNG files of the icon's pictures: the program's icon for the desktop's icon theme is
// written with it at build time (app/tools/desktop_icon).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "model/error.h"
#include "shell/tray/tray_icon_paint.h"

namespace zorv::shell {

// Writes pictures as PNG files: 32 × 32, 8-bit RGBA, not interlaced, the bytes stored as
// they are (a reader gets the picture back exactly). The encoder keeps its compressor from
// one picture to the next: setting up a compressor costs some 200 KiB of memory, which a
// fresh one for each of 25 frames a second would take and give back every time. Not for
// use from two threads at once.
class IconPngEncoder {
 public:
  IconPngEncoder();
  ~IconPngEncoder();
  IconPngEncoder(const IconPngEncoder&) = delete;
  IconPngEncoder& operator=(const IconPngEncoder&) = delete;

  Result<std::vector<std::uint8_t>> encode(const IconImage& image);

 private:
  struct Deflater;
  std::unique_ptr<Deflater> deflater_;
};

// One picture with an encoder of its own.
Result<std::vector<std::uint8_t>> encode_icon_png(const IconImage& image);

}  // namespace zorv::shell
