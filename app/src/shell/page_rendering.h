#pragma once

// How the page's web processes paint on this machine.
//
// Without a GPU, WebKit composites the page's layers and paints them with Mesa's software
// OpenGL (llvmpipe), which compiles shaders again and again as the page changes: while a
// large sync ran, the page then cost three to four times the program's own CPU. Painted on
// the CPU, without compositing, it costs about a third of that. A machine with a GPU keeps
// WebKit's own choice.

#include <filesystem>

namespace zorv::shell {

struct PageRendering {
  // No GPU render node: the page is painted on the CPU and not composited.
  bool software = false;
};

// Whether `dri` (/dev/dri) holds a DRM render node ("renderD128" …), the device through
// which WebKit's GPU painting and compositing reach a GPU.
bool has_render_node(const std::filesystem::path& dri);

// Decides for this machine from `dri`. Without a render node it also sets
// WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 for the web processes started later, unless the
// variable is already set (a user's own choice stands). It changes the environment, so
// it must run before any other thread starts.
PageRendering choose_page_rendering(const std::filesystem::path& dri = "/dev/dri");

}  // namespace zorv::shell
