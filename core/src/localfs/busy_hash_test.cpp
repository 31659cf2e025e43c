/*
 * Checks the recent-write window, the owner-file lookup and both ways of computing a SHA-256. The
 * busy cases pass a fixed `now`, so their results do not depend on the clock. Each hash case goes
 * through hash_file and then, in pieces, through Sha256, and both must give the same text.
 */
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "localfs/busy.h"
#include "localfs/hash.h"
#include "platform/test_files.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using zorv::testing::TempFolder;
using zorv::testing::write_file;

TEST(Busy, RecentlyWrittenIsOneBoundedWindow) {
  constexpr int64_t now = 10'000'000;
  struct Case {
    int64_t mtime;
    bool want;
  };
  // The window's edge lies between 999 ms (inside) and 1000 ms (outside); a time only 1 ms ahead
  // is already outside.
  for (const Case& c :
       {Case{now, true}, Case{now - 999, true}, Case{now - 1000, false}, Case{now - 1500, false},
        Case{now + 1, false}, Case{now + 86'400'000, false}, Case{0, false}}) {
    EXPECT_EQ(recently_written(c.mtime, now), c.want) << c.mtime - now;
  }
  // The bound is a time in 2020 counted in milliseconds; a clock that returned seconds would fall
  // far below it.
  EXPECT_GT(now_ms(), 1'600'000'000'000);
}

TEST(Busy, Reasons) {
  // `old` lies 60 s back, well past the 1000 ms window, so in those cases only the owner files
  // decide.
  constexpr int64_t now = 10'000'000, old = now - 60'000;
  TempFolder pair;
  write_file(pair / "Report.docx");
  write_file(pair / "~$port.docx");
  write_file(pair / "sub/Notes.docx");
  write_file(pair / "sub/~$Notes.docx");
  write_file(pair / "ab");
  write_file(pair / "~$");  // "~$" and "ab" without two characters: not tested for ab
  write_file(pair / "\xc3\x89\xc3\x89x.txt");  // "ÉÉx.txt": two characters, four bytes
  // Cutting two bytes instead of two characters would look for "~$" followed by "Éx.txt" and miss
  // this file.
  write_file(pair / "~$x.txt");
  write_file(pair / "plain.txt");

  struct Case {
    const char* rel;
    int64_t mtime;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Report.docx", old, "open in Office"},
      {"sub/Notes.docx", old, "open in Office"},
      {"ab", old, std::nullopt},
      {"\xc3\x89\xc3\x89x.txt", old, "open in Office"},
      {"plain.txt", old, std::nullopt},
      {"plain.txt", now - 10, "still being written"},
      {"Report.docx", now - 10, "still being written"},
      {"plain.txt", now + 5'000, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(busy_reason(pair.path(), c.rel, c.mtime, now), c.want) << c.rel << " " << c.mtime;
  }
}

TEST(HashFile, KnownContent) {
  TempFolder t;
  std::string large(3 * (1 << 20) + 7, '\0');  // crosses the read buffer's size
  // i * 131 alone repeats every 256 bytes; the second term shifts that pattern at each 4096-byte
  // step.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 + (i >> 12));
  // The expected value comes from OpenSSL's one-shot call, so it does not depend on the read loop
  // or the piecewise class under test.
  auto digest = [](const std::string& data) {
    unsigned char md[32];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr), 1);
    std::string out;
    for (unsigned char b : md) {
      static const char* hex = "0123456789abcdef";
      out += hex[b >> 4];
      out += hex[b & 15];
    }
    return out;
  };
  const std::string exact(1 << 20, 'b');  // exactly one read buffer: the read-ahead sees the end

  struct Case {
    std::string content, want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {large, digest(large)},
      {exact, digest(exact)},
      // Around the small first buffer that spares small files the large one.
      {large.substr(0, 64 * 1024), digest(large.substr(0, 64 * 1024))},
      {large.substr(0, 64 * 1024 + 1), digest(large.substr(0, 64 * 1024 + 1))},
  };
  for (const Case& c : cases) {
    write_file(t / "f", c.content);
    auto h = hash_file(t / "f");
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(*h, c.want) << c.content.size();
    // The same piece by piece, after a start that was thrown away.
    Sha256 pieces;
    pieces.update("bytes of another reply");
    pieces.restart();
    // Pieces of 64 KiB + 1 byte split `large` into 48 updates, the last one shorter. Empty content
    // makes no update at all, so there hex() directly follows restart().
    for (size_t at = 0; at < c.content.size(); at += 65'537) {
      pieces.update(std::string_view(c.content).substr(at, 65'537));
    }
    EXPECT_EQ(pieces.hex(), c.want) << c.content.size();
  }
}

TEST(HashFile, RefusesWhatIsNoRegularFile) {
  TempFolder t;
  write_file(t / "file", "x");
  fs::create_directory(t / "dir");
  fs::create_symlink(t / "file", t / "link");
  zorv::testing::make_fifo(t / "fifo");  // reading it would block
  struct Case {
    const char* name;
    int err;
  };
  // The errno tells the refusals apart: the link must give ELOOP although its target is a readable
  // regular file.
  for (const Case& c :
       {Case{"dir", EISDIR}, Case{"link", ELOOP}, Case{"fifo", EINVAL}, Case{"missing", ENOENT}}) {
    auto h = hash_file(t / c.name);
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().os_code().value(), c.err) << c.name;
  }
}

}  // namespace
}  // namespace zorv
