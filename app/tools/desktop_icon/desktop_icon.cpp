// Build-time tool: writes the program's icon for the desktop's icon theme, the logo as
// a 32 × 32 PNG, to the file named by its one argument.
#include <cstdio>
#include <fstream>

#include "shell/tray/tray_icon_paint.h"
#include "shell/tray/tray_icon_png.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: desktop_icon OUTPUT.png\n");
    return 2;
  }
  auto png =
      zorv::shell::encode_icon_png(zorv::shell::paint_tray_icon(zorv::shell::IconState::Idle, 0));
  if (!png) {
    std::fprintf(stderr, "desktop_icon: %s\n", png.error().text().c_str());
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  return out.good() ? 0 : 1;
}
