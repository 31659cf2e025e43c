/*
 * Looks for a render node in a device folder and, when there is none, switches WebKit's page
 * painting to the CPU through an environment variable.
 */
#include "shell/page_rendering.h"

#include <stdlib.h>

#include <string_view>
#include <system_error>

namespace zorv::shell {

bool has_render_node(const std::filesystem::path& dri) {
  // A missing or unreadable folder sets `ec`, which ends the loop, so it counts as no GPU.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (std::string_view(it->path().filename().native()).starts_with("renderD")) return true;
  }
  return false;
}

PageRendering choose_page_rendering(const std::filesystem::path& dri) {
  PageRendering rendering;
  rendering.software = !has_render_node(dri);
  if (rendering.software) setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  return rendering;
}

}  // namespace zorv::shell
