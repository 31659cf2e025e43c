#include "shell/tray/tray_icon_png.h"

#include <zlib.h>

#include <array>
#include <cstring>
#include <string>

namespace zorv::shell {
namespace {

constexpr std::size_t kRowBytes = IconImage::side * 4;
// Each row of the image data starts with its filter type; 0 is "none".
constexpr std::size_t kRawBytes = IconImage::side * (1 + kRowBytes);

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Appends one chunk: length, type, data, and the CRC-32 of type and data.
void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::uint8_t* data,
               std::size_t size) {
  put_u32(out, static_cast<std::uint32_t>(size));
  std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (size > 0) out.insert(out.end(), data, data + size);
  uLong crc = crc32(0, out.data() + start, static_cast<uInt>(size + 4));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

struct IconPngEncoder::Deflater {
  z_stream z{};
  int init = Z_OK;
  std::array<std::uint8_t, kRawBytes> raw{};

  // The fastest level: a frame is about 1.5 KiB at any level, and the file lives 80 ms.
  // An 8 KiB window covers the 4 KiB of image data.
  Deflater() { init = deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 13, 8, Z_DEFAULT_STRATEGY); }
  ~Deflater() {
    if (init == Z_OK) deflateEnd(&z);
  }
};

IconPngEncoder::IconPngEncoder() : deflater_(std::make_unique<Deflater>()) {}
IconPngEncoder::~IconPngEncoder() = default;

Result<std::vector<std::uint8_t>> IconPngEncoder::encode(const IconImage& image) {
  if (image.rgba.size() != static_cast<std::size_t>(IconImage::side) * kRowBytes) {
    return fail("a tray picture must be 32 by 32 RGBA pixels");
  }
  Deflater& d = *deflater_;
  if (d.init != Z_OK)
    return fail("could not set up the PNG compressor (zlib error " + std::to_string(d.init) + ")");
  for (std::size_t y = 0; y < IconImage::side; ++y) {
    d.raw[y * (1 + kRowBytes)] = 0;
    std::memcpy(&d.raw[y * (1 + kRowBytes) + 1], &image.rgba[y * kRowBytes], kRowBytes);
  }
  deflateReset(&d.z);
  std::vector<std::uint8_t> idat(deflateBound(&d.z, kRawBytes));
  d.z.next_in = d.raw.data();
  d.z.avail_in = static_cast<uInt>(d.raw.size());
  d.z.next_out = idat.data();
  d.z.avail_out = static_cast<uInt>(idat.size());
  if (int rc = deflate(&d.z, Z_FINISH); rc != Z_STREAM_END) {
    return fail("could not compress the tray picture (zlib error " + std::to_string(rc) + ")");
  }
  idat.resize(d.z.total_out);

  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Width, height, 8 bits per channel, colour type 6 (RGBA), deflate, filters of method 0,
  // no interlacing.
  static constexpr std::uint8_t kHeader[13] = {
      0, 0, 0, IconImage::side, 0, 0, 0, IconImage::side, 8, 6, 0, 0, 0};
  std::vector<std::uint8_t> out(std::begin(kSignature), std::end(kSignature));
  out.reserve(sizeof kSignature + 3 * 12 + sizeof kHeader + idat.size());
  put_chunk(out, "IHDR", kHeader, sizeof kHeader);
  put_chunk(out, "IDAT", idat.data(), idat.size());
  put_chunk(out, "IEND", nullptr, 0);
  return out;
}

Result<std::vector<std::uint8_t>> encode_icon_png(const IconImage& image) {
  return IconPngEncoder().encode(image);
}

}  // namespace zorv::shell
