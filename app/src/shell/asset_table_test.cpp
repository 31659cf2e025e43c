// The embedded table of a fixture folder (testdata/assets, embedded at build time by the
// same tool as the program's page): lookup with its fallbacks, content, types and policy.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "shell/asset_table.h"

const zorv::shell::AssetTable& fixture_assets();

namespace zorv::shell {
namespace {

// Read in binary so that the comparison is byte for byte. A file that can't be opened gives an
// empty string, not an error.
std::string source_file(const std::string& rel) {
  std::ifstream in(std::string(ZORV_ASSET_FIXTURE) + rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha256_source(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  // The 32 bytes of the digest become 44 characters and a terminating zero, which fit in 64 and
  // let the buffer be read as a C string.
  unsigned char b64[64];
  EVP_EncodeBlock(b64, d, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

TEST(AssetTableTest, PathsResolveWithTheirFallbacks) {
  struct Case {
    const char* request;
    const char* served;
  };
  // The empty path and "/" reach "/index.html" as the directory candidate, before the final
  // fallback is needed; the unknown paths get there only through that fallback.
  const Case cases[] = {
      {"/index.html", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/about", "/about.html"},           // ".html" added
      {"/nested", "/nested/index.html"},   // "/index.html" added
      {"/nested/", "/nested/index.html"},  //
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/settings/deep/route", "/index.html"},  // unknown: the page
      {"/assets/missing.js", "/index.html"},
      {"/ASSETS/app.js", "/index.html"},  // letter case counts
  };
  for (const Case& c : cases) {
    const EmbeddedAsset* a = resolve_asset(fixture_assets(), c.request);
    ASSERT_NE(a, nullptr) << c.request;
    EXPECT_EQ(a->path, c.served) << c.request;
  }
}

TEST(AssetTableTest, ServedContentIsTheSourceFileWithItsType) {
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {{"/index.html", "text/html"},
                        {"/assets/app.js", "text/javascript"},
                        {"/assets/app.css", "text/css"},
                        {"/data.json", "application/json"}};
  for (const Case& c : cases) {
    Result<ServedAsset> served = serve_asset(fixture_assets(), c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->content, source_file(c.path)) << c.path;
    EXPECT_EQ(served->content_type, c.type) << c.path;
    EXPECT_EQ(served->policy.has_value(), std::string(c.type) == "text/html") << c.path;
    const EmbeddedAsset* a = fixture_assets().find(c.path);
    // Compression can make a tiny file slightly larger, so up to 15 bytes of growth are accepted.
    EXPECT_LT(a->stored.size(), a->content_size + 16) << "stored compressed: " << c.path;
  }
}

TEST(AssetTableTest, PagePolicyHoldsTheHashesOfTheEmbeddedScripts) {
  const std::string html = source_file("/index.html");
  // A browser hashes the exact text between the script tags, so the line breaks in the second
  // script count.
  const std::string inline_one = "window.inlineOne = 1;";
  const std::string inline_two = "\nwindow.inlineTwo = 2;\n";
  // Checks the fixture itself first: if its line breaks had changed, the policy comparison below
  // would fail for a less obvious reason.
  ASSERT_NE(html.find(inline_two), std::string::npos);
  Result<ServedAsset> page = serve_asset(fixture_assets(), "/");
  ASSERT_TRUE(page);
  // The order matters to this comparison: the table's script hashes come first, then the page's
  // inline ones as the entry lists them.
  EXPECT_EQ(*page->policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src 'none'; script-src 'self' " +
                sha256_source(source_file("/assets/app.js")) + " " + sha256_source(inline_one) +
                " " + sha256_source(inline_two) +
                "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  // 8 characters for the opening quote and "sha256-", 44 for the hash and 1 for the closing quote.
  EXPECT_EQ(sha256_source("x").size(), 53u);
  // A page without inline scripts gets the bundle's hash alone.
  Result<ServedAsset> about = serve_asset(fixture_assets(), "/about.html");
  ASSERT_TRUE(about);
  // The search text runs on into "; object-src", so it matches only if no further hash follows.
  EXPECT_NE(about->policy->find("; script-src 'self' " +
                                sha256_source(source_file("/assets/app.js")) + "; object-src"),
            std::string::npos);
}

TEST(AssetTableTest, DamagedOrMissingPagesFail) {
  const unsigned char junk[] = {1, 2, 3, 4};
  const EmbeddedAsset damaged{"/index.html", {junk, sizeof junk}, 10, {}};
  EXPECT_FALSE(decompress(damaged));
  // The right bytes with a wrong size fail too.
  EmbeddedAsset wrong_size = *fixture_assets().find("/about.html");
  // The buffer gets one byte more than this reduced size, which is exactly the real content.
  // Decoding therefore succeeds, and only the size comparison in decompress can reject it. The
  // entry is a copy, so the fixture table stays as it was.
  wrong_size.content_size -= 1;
  EXPECT_FALSE(decompress(wrong_size));
  const EmbeddedAsset only[] = {*fixture_assets().find("/about.html")};
  const AssetTable no_index{{only, 1}, {}};
  // None of "/x", "/x.html" and "/x/index.html" is there, and neither is the last resort
  // "/index.html".
  EXPECT_EQ(resolve_asset(no_index, "/x"), nullptr);
  EXPECT_FALSE(serve_asset(no_index, "/x"));
  // A table without "/index.html" still serves what it holds: "/about" finds "/about.html" before
  // the last resort is tried.
  EXPECT_TRUE(serve_asset(no_index, "/about"));
}

}  // namespace
}  // namespace zorv::shell
