// The application context: the window "main" as start-up creates it, the page's origin,
// and a context that cannot be built.
#include <gtest/gtest.h>

#include "shell/app_context.h"

// Must return the same object on every call, since a test below compares its address with the one
// kept in the context.
const zorv::shell::AssetTable& fixture_assets();

namespace zorv::shell {
namespace {

TEST(AppContextTest, TheWindowMainIsDescribedHiddenAndCentred) {
  Result<AppContext> c = build_app_context(fixture_assets());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->product_name, "Zorv Sync");
  EXPECT_EQ(c->identifier, "io.travolix.zorv.sync");
  // Comes from ZORV_VERSION, so this literal has to change with the program's version.
  EXPECT_EQ(c->version, "0.11.1");
  EXPECT_EQ(c->window.label, "main");
  EXPECT_EQ(c->window.title, "Zorv Sync");
  EXPECT_EQ(c->window.url, "index.html");
  EXPECT_EQ(c->window.width, 840);
  EXPECT_EQ(c->window.height, 620);
  EXPECT_EQ(c->window.min_width, 640);
  EXPECT_EQ(c->window.min_height, 480);
  EXPECT_TRUE(c->window.center);
  EXPECT_FALSE(c->window.visible);
  EXPECT_EQ(c->assets, &fixture_assets());
  // The logo at 32 × 32: transparent in the corner, opaque in the middle.
  ASSERT_EQ(c->window_icon.size(), 32u * 32u * 4u);
  // Byte 3 is the alpha of the first pixel, top left.
  EXPECT_EQ(c->window_icon[3], 0);
  // Row 16, column 16 is pixel 528, whose alpha is byte 528 × 4 + 3 = 2,115.
  EXPECT_GT(c->window_icon[(16 * 32 + 16) * 4 + 3], 200);
}

TEST(AppContextTest, APageWithoutIndexHtmlCannotBeBuilt) {
  // The table holds only a span over this array, so the array must live as long as the table.
  const EmbeddedAsset only[] = {*fixture_assets().find("/about.html")};
  const AssetTable no_index{{only, 1}, {}};
  Result<AppContext> c = build_app_context(no_index);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "the embedded page has no /index.html");
}

TEST(AppContextTest, OnlyTheAppsOwnAddressesAreItsOrigin) {
  struct Case {
    const char* uri;
    bool app;
  };
  // The query and fragment play no part. The hosts "app.evil", "app@evil" and "app:80" share the
  // origin's text but go on with something other than a slash, and the empty address is shorter
  // than the origin.
  const Case cases[] = {
      {"zorv://app", true},
      {"zorv://app/", true},
      {"zorv://app/index.html", true},
      {"zorv://app/assets/x.js?v=1#top", true},
      {"zorv://apps/index.html", false},
      {"zorv://app.evil/index.html", false},
      {"zorv://app@evil/index.html", false},
      {"zorv://app:80/index.html", false},
      {"zorv://other/index.html", false},
      {"https://app/index.html", false},
      {"http://ipc.localhost/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_app_uri(c.uri), c.app) << c.uri;
}

}  // namespace
}  // namespace zorv::shell
