#include "shell/tray/tray_icon_png.h"

#include <png.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/test_files.h"

namespace zorv::shell {
namespace {

struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

Decoded decode(const std::vector<std::uint8_t>& file) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  Decoded out;
  if (!png_image_begin_read_from_memory(&png, file.data(), file.size())) return out;
  png.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr)) return out;
  out.width = static_cast<int>(png.width);
  out.height = static_cast<int>(png.height);
  out.rgba = std::move(pixels);
  return out;
}

// The picture `scale` times larger, each pixel a square, as a PNG file for looking at.
void write_enlarged(const IconImage& image, int scale, const std::filesystem::path& file) {
  const int side = IconImage::side * scale;
  std::vector<std::uint8_t> big(static_cast<std::size_t>(side) * side * 4);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const std::uint8_t* from = &image.rgba[((y / scale) * IconImage::side + x / scale) * 4];
      std::copy(from, from + 4, &big[(static_cast<std::size_t>(y) * side + x) * 4]);
    }
  }
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(side);
  png.height = static_cast<png_uint_32>(side);
  png.format = PNG_FORMAT_RGBA;
  ASSERT_TRUE(png_image_write_to_file(&png, file.c_str(), 0, big.data(), 0, nullptr)) << file;
}

void write_bytes(const std::vector<std::uint8_t>& bytes, const std::filesystem::path& file) {
  testing::write_file(file,
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A reader that is not our writer (libpng) gets every picture back exactly, also when one
// encoder writes many pictures in a row.
TEST(TrayIconPng, FilesGiveThePicturesBackExactly) {
  // Written beside the test binary for a person to look at: the files themselves, and 8
  // times larger.
  const std::filesystem::path gallery = "tray-icon-pictures";
  std::filesystem::create_directories(gallery);
  const char* names[] = {"idle", "syncing", "paused", "attention", "offline", "signed-out"};
  IconPngEncoder encoder;
  auto check = [&](const IconImage& image, const std::string& name) {
    Result<std::vector<std::uint8_t>> file = encoder.encode(image);
    ASSERT_TRUE(file) << file.error().text();
    Decoded back = decode(*file);
    EXPECT_EQ(back.width, 32) << name;
    EXPECT_EQ(back.height, 32) << name;
    EXPECT_EQ(back.rgba, image.rgba) << name;
    // No state is left over from the picture before.
    EXPECT_EQ(*file, encode_icon_png(image).value()) << name;
    write_bytes(*file, gallery / (name + "-32.png"));
    write_enlarged(image, 8, gallery / (name + ".png"));
  };
  for (IconState state : kIconStates) check(paint_tray_icon(state, 0), names[int(state)]);
  for (int n = 0; n < 12; ++n) {
    check(paint_tray_icon(IconState::Syncing, n), "frame-" + std::to_string(n));
  }
}

TEST(TrayIconPng, RefusesAPictureOfTheWrongSize) {
  for (std::size_t size :
       {std::size_t{0}, std::size_t{32 * 32 * 3}, std::size_t{32 * 32 * 4 + 4}}) {
    IconImage image;
    image.rgba.assign(size, 0);
    EXPECT_FALSE(encode_icon_png(image)) << size;
  }
}

}  // namespace
}  // namespace zorv::shell
