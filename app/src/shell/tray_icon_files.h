// Tray pictures as files, for trays that take an icon only as a name or a path.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "model/error.h"
#include "shell/tray_icon_animator.h"
#include "shell/tray_icon_png.h"

namespace zorv::shell {

// The two names the pictures alternate between.
inline constexpr const char* kTrayIconFileNames[2] = {"zorv-sync-tray-a.png",
                                                      "zorv-sync-tray-b.png"};

// Writes each picture as a 32 × 32 PNG file in `folder`, alternating between the two names,
// and then hands the file's path to `use` (the tray points its icon at it). Hosts of tray
// icons may cache a picture by its name, so consecutive pictures never share one. A file is
// written beside its name and moved over it, so a host never reads half a picture. After a
// failed write the same name is tried again.
class IconFileSink final : public IconSink {
 public:
  using UseFile = std::function<Result<void>(const std::filesystem::path& file)>;

  IconFileSink(std::filesystem::path folder, UseFile use);

  Result<void> show(const IconImage& image) override;

 private:
  std::filesystem::path folder_;
  UseFile use_;
  IconPngEncoder encoder_;
  int next_ = 0;
};

// The folder for the picture files: $XDG_RUNTIME_DIR, which is private to the user and
// lives in memory. An error when it is not set to an absolute path.
Result<std::filesystem::path> tray_icon_folder();

}  // namespace zorv::shell
