// The page zorv-sync embeds, against the folder it was built from: every file is there
// with its content, each script's hash source is the one openssl computes for the file,
// the served page names exactly these hashes, and the table's brotli bytes are printed
// as a figure and kept under 100 KB.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "shell/asset_table.h"

const zorv::shell::AssetTable& page_assets();

namespace zorv::shell {
namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a shell prints for `command`.
std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

TEST(PageAssetsTest, TheTableIsTheBuiltFolderWithTheHashesOfItsScripts) {
  const AssetTable& table = page_assets();
  const fs::path folder = ZORV_PAGE_FOLDER;
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) ++files;
  }
  ASSERT_EQ(table.assets.size(), files);
  std::vector<std::string> expected_hashes;
  size_t stored = 0;
  size_t content = 0;
  for (const EmbeddedAsset& asset : table.assets) {
    SCOPED_TRACE(asset.path);
    const fs::path file = folder / fs::path(asset.path).relative_path();
    Result<std::string> decoded = decompress(asset);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, file_text(file));
    stored += asset.stored.size();
    content += asset.content_size;
    if (!asset.path.ends_with(".js")) continue;
    std::string digest =
        shell_output("openssl dgst -sha256 -binary '" + file.string() + "' | base64 -w0");
    ASSERT_EQ(digest.size(), 44u);
    expected_hashes.push_back("'sha256-" + digest + "'");
  }
  ASSERT_FALSE(expected_hashes.empty());
  std::vector<std::string> hashes(table.script_hashes.begin(), table.script_hashes.end());
  std::ranges::sort(hashes);
  std::ranges::sort(expected_hashes);
  EXPECT_EQ(hashes, expected_hashes);
  Result<ServedAsset> page = serve_asset(table, "/index.html");
  ASSERT_TRUE(page);
  std::string sources;
  for (const std::string& h : expected_hashes) sources += " " + h;
  EXPECT_NE(page->policy->find("; script-src 'self'" + sources + "; "), std::string::npos)
      << *page->policy;

  std::printf("| embedded page | %zu files | %zu B content | %zu B brotli |\n", files, content,
              stored);
  RecordProperty("brotli_bytes", static_cast<int>(stored));
  EXPECT_LE(stored, 100u * 1024u);
}

}  // namespace
}  // namespace zorv::shell
