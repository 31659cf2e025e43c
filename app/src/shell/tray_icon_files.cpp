/*
 * Turns a picture into a PNG file and the file into a path for the tray: show() encodes, writes
 * and hands on, and the first step that fails ends the call with its error.
 */
#include "shell/tray_icon_files.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "config/os.h"

namespace zorv::shell {

IconFileSink::IconFileSink(std::filesystem::path folder, UseFile use)
    : folder_(std::move(folder)), use_(std::move(use)) {}

Result<void> IconFileSink::show(const IconImage& image) {
  ZORV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> png, encoder_.encode(image));
  const std::string name = kTrayIconFileNames[next_];
  std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());
  if (auto written = os::replace_file(folder_, name, bytes); !written) {
    return fail(std::move(written).error().wrap("could not write the tray picture " + name));
  }
  // Flips between 0 and 1 before use_ runs, so even when use_ fails the next picture takes the
  // other name.
  next_ = 1 - next_;
  return use_(folder_ / name);
}

Result<std::filesystem::path> tray_icon_folder() {
  std::optional<std::string> dir = os::env("XDG_RUNTIME_DIR");
  // The empty test must come before front(), which is undefined on an empty string.
  if (!dir || dir->empty() || dir->front() != '/') {
    return fail("no folder for the tray pictures: XDG_RUNTIME_DIR is not an absolute path");
  }
  return std::filesystem::path(*dir);
}

}  // namespace zorv::shell
