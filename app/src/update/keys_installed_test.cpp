// The program as built and as `cmake --install` puts it in place holds none of the test
// keys, in any form they could be compiled in; the program the tests use holds them.
#include <string.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/base64.h"
#include "platform/test_files.h"
#include "platform/test_process.h"
#include "update/der.h"
#include "update/minisign.h"

namespace zorv::update {
namespace {

namespace fs = std::filesystem;
using zorv::testing::read_file;

struct Needle {
  std::string what;
  std::string bytes;
};

std::string text_of(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// Each test key as the build tool writes it, and as raw bytes.
std::vector<Needle> test_key_needles() {
  const fs::path dir = ZORV_UPDATE_TEST_KEYS;
  const std::string pub = read_file(dir / "minisign-test.pub");
  const std::string key_line = pub.substr(pub.find('\n') + 1, 56);
  const std::string pq_text = read_file(dir / "pq-test.pub").substr(0, 2632);
  std::vector<Needle> out;
  out.push_back({"the minisign key file in base64",
                 encode_base64({reinterpret_cast<const std::uint8_t*>(pub.data()), pub.size()})});
  out.push_back({"the minisign key line", key_line});
  Result<MinisignPublicKey> key = read_minisign_public_key(pub);
  if (key) out.push_back({"the Ed25519 key", text_of(key->key)});
  out.push_back({"the post-quantum key text", pq_text});
  if (auto der = decode_base64(pq_text)) {
    if (auto raw = ml_dsa65_public_key(*der)) out.push_back({"the ML-DSA-65 key", text_of(*raw)});
  }
  return out;
}

// A whole program file at once: read_file's character-wise copy takes many seconds for
// the size of a sanitized build.
std::string read_program(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return in ? bytes : std::string();
}

bool holds(const std::string& file, const std::string& needle) {
  return ::memmem(file.data(), file.size(), needle.data(), needle.size()) != nullptr;
}

TEST(InstalledProgram, TheNeedlesAreWhole) {
  const std::vector<Needle> needles = test_key_needles();
  ASSERT_EQ(needles.size(), 5u);
  EXPECT_EQ(needles[1].bytes.size(), 56u);
  EXPECT_EQ(needles[2].bytes.size(), 32u);
  EXPECT_EQ(needles[4].bytes.size(), 1952u);
}

// The search finds the keys where they are: the program built with the test keys.
TEST(InstalledProgram, TheTestProgramHoldsTheTestKeys) {
  const std::string program = read_program(ZORV_TEST_KEYS_PROGRAM);
  ASSERT_FALSE(program.empty());
  const std::vector<Needle> needles = test_key_needles();
  EXPECT_TRUE(holds(program, needles[0].bytes)) << needles[0].what;
  EXPECT_TRUE(holds(program, needles[3].bytes)) << needles[3].what;
}

TEST(InstalledProgram, HoldsNoTestKey) {
  zorv::testing::TempFolder prefix;
  zorv::testing::ProcessResult r = zorv::testing::run_process(
      {ZORV_CMAKE, "--install", ZORV_BUILD_DIR, "--prefix", prefix.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(prefix.path())) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  ASSERT_TRUE(std::find(files.begin(), files.end(), prefix / "bin" / "zorv-sync") != files.end())
      << "zorv-sync wasn't installed";
  files.push_back(ZORV_PROGRAM);
  const std::vector<Needle> needles = test_key_needles();
  for (const fs::path& f : files) {
    const std::string bytes = read_program(f);
    ASSERT_FALSE(bytes.empty()) << f;
    for (const Needle& n : needles) EXPECT_FALSE(holds(bytes, n.bytes)) << f << ": " << n.what;
  }
}

}  // namespace
}  // namespace zorv::update
