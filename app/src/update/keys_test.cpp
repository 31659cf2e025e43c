// The test keys that test executables link, and the tool that compiles keys in.
#include "update/keys.h"

#include <gtest/gtest.h>

#include "model/base64.h"
#include "platform/test_process.h"
#include "update/minisign.h"
#include "update/test_support.h"

namespace zorv::update {
namespace {

using zorv::testing::read_file;

TEST(UpdateKeys, TestBuildsHoldTheCommittedTestKeys) {
  auto keys = require_update_keys();
  ASSERT_TRUE(keys) << keys.error().text();
  // The key texts exactly, the post-quantum one with its line end.
  EXPECT_EQ(keys->pq_public_key, read_file(testing::test_keys() / "pq-test.pub"));
  // 2,632 base64 characters and one LF. The characters stand for 1,974 bytes: the 1,952-byte key
  // and 22 bytes of DER around it.
  EXPECT_EQ(keys->pq_public_key.size(), 2633u);
  const std::string pub = read_file(testing::test_keys() / "minisign-test.pub");
  EXPECT_EQ(keys->minisign_public_key, encode_base64(testing::bytes_of(pub)));
  auto key = read_minisign_public_key_base64(keys->minisign_public_key);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->key, read_minisign_public_key(pub)->key);
}

TEST(UpdateKeys, TheToolRefusesKeyFilesOfAnotherForm) {
  zorv::testing::TempFolder dir;
  const std::string ms = (testing::test_keys() / "minisign-test.pub").string();
  const std::string pq = (testing::test_keys() / "pq-test.pub").string();
  const std::string pq_text = read_file(pq);
  const std::string pq_raw = testing::text_of(*decode_base64(pq_text.substr(0, 2632)));
  // Gives back the path of the file it writes. Each case needs a name of its own, because all the
  // files are written while the array is built, before the tool runs for the first time.
  auto write = [&](const char* name, const std::string& text) {
    zorv::testing::write_file(dir / name, text);
    return (dir / name).string();
  };
  // An ML-DSA-44 identifier in an otherwise well-formed text.
  std::string other_set = pq_raw;
  // The last byte of the algorithm identifier. The length stays the same, so the identifier is the
  // one thing that can give this key away.
  other_set[16] = 0x11;
  struct Case {
    const char* what;
    std::string minisign, pq;
    bool ok;
  };
  // Apart from the swapped pair, each refused case spoils one file and leaves the other good, so
  // the refusal can be put down to that file.
  const Case cases[] = {
      {"the test keys", ms, pq, true},
      {"no line end", ms, write("a", pq_text.substr(0, 2632)), false},
      {"two line ends", ms, write("b", pq_text + "\n"), false},
      {"not base64", ms, write("c", "-" + pq_text.substr(1)), false},
      {"another parameter set", ms, write("d", encode_base64(testing::bytes_of(other_set)) + "\n"),
       false},
      {"a minisign secret key", (testing::test_keys() / "minisign-test.key").string(), pq, false},
      {"the keys swapped", pq, ms, false},
  };
  for (const Case& c : cases) {
    auto r =
        zorv::testing::run_process({ZORV_MAKE_UPDATE_KEYS, "--out", (dir / "keys.cpp").string(),
                                    "--minisign", c.minisign, "--pq", c.pq});
    EXPECT_EQ(r.exit_code == 0, c.ok) << c.what << ": " << r.err;
    if (!c.ok) {
      // The tool's own prefix must be in its error output: a non-zero exit code alone would also
      // come from a crash or a failed start.
      EXPECT_NE(r.err.find("make_update_keys: "), std::string::npos) << c.what;
    }
  }
}

}  // namespace
}  // namespace zorv::update
