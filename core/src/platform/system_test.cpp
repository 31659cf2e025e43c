#include "platform/system.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

namespace zorv::platform {
namespace {

TEST(RandomBytes, FillsTheWholeBuffer) {
  // More than getrandom hands out in one call from some sources.
  std::vector<uint8_t> a(4096), b(4096);
  random_bytes(a);
  random_bytes(b);
  EXPECT_NE(a, b);
  // The tail is filled too: 64 zero bytes at the end by chance are 2^-512.
  EXPECT_FALSE(std::all_of(a.end() - 64, a.end(), [](uint8_t x) { return x == 0; }));
}

TEST(ThreadName, TheSystemKeepsFifteenBytesTheProgramTheWholeName) {
  struct Case {
    std::string name;
    std::string os_name;
  };
  const Case cases[] = {
      {"zorv-http", "zorv-http"},
      {"zorv-sync-engine", "zorv-sync-engin"},
      // "é" takes bytes 15 and 16: it is left out whole, not cut in half.
      {"abcdefghijklmn\xc3\xa9", "abcdefghijklmn"},
  };
  for (const Case& c : cases) {
    std::string os_name, own_name;
    std::thread([&] {
      set_thread_name(c.name);
      std::array<char, 64> buf{};
      pthread_getname_np(pthread_self(), buf.data(), buf.size());
      os_name = buf.data();
      own_name = thread_name();
    }).join();
    EXPECT_EQ(os_name, c.os_name);
    EXPECT_EQ(own_name, c.name);
  }
}

}  // namespace
}  // namespace zorv::platform
