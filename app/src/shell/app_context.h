// The application context: the configuration compiled into the program (identity, the
// one window "main", the page's security policy and the embedded page files). Built
// once at start-up and read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/error.h"
#include "shell/asset_table.h"

namespace zorv::shell {

inline constexpr std::string_view kProductName = "Zorv Sync";
inline constexpr std::string_view kIdentifier = "io.travolix.zorv.sync";
// The page's origin; every page request and every bridge call comes from below it.
inline constexpr std::string_view kAppOrigin = "zorv://app";
inline constexpr std::string_view kAppScheme = "zorv";

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Zorv Sync";
  int width = 840;  // inner size in logical pixels
  int height = 620;
  int min_width = 640;
  int min_height = 480;
  bool center = true;
  bool visible = false;  // created hidden; start-up decides whether to show it
};

struct AppContext {
  std::string product_name{kProductName};
  std::string identifier{kIdentifier};
  std::string version;
  WindowConfig window;
  // The window's icon, the logo at 32 × 32 pixels: R, G, B, A bytes a pixel, rows from
  // the top (4,096 bytes).
  std::vector<std::uint8_t> window_icon;
  const AssetTable* assets = nullptr;
};

// The context with `assets` as its page files. Fails when the page has no "/index.html".
Result<AppContext> make_app_context(const AssetTable& assets);

// make_app_context on a thread of its own with an 8 MiB stack, waited for. Fails when the
// thread cannot be started or the construction fails.
Result<AppContext> build_app_context(const AssetTable& assets);

// Whether `uri` is the page's origin or below it ("zorv://app" or "zorv://app/…").
bool is_app_uri(std::string_view uri);

}  // namespace zorv::shell
