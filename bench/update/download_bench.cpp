// The install flow's download of one N MiB installer (256 by default) from the test
// server over loopback, with the real supervisor and stand-in engines: the installer is
// held whole in memory, as both signature checks need it. Prints the peak resident memory
// the flow added (the process's high-water mark reset just before it) beside the bound
// 1.1 × size + 32 MiB, and the time of the flow (download, minisign check, ML-DSA-65
// check, which is made to fail so that nothing is installed). Nothing is asserted.
//
//   bench_update_download [--mib N]
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "model/base64.h"
#include "platform/test_files.h"
#include "platform/test_process.h"
#include "supervisor/testing/harness.h"
#include "update/updater.h"

namespace {

using Clock = std::chrono::steady_clock;

// VmHWM or VmRSS of this process, in KiB.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
  }
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 256;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mib")) mib = std::stoul(argv[i + 1]);
  }
  const size_t size = mib << 20;
  zorv::testing::TestServer server;
  zorv::supervisor::testing::SupervisorHarness h;
  server.add_user("alice", "pw");
  h.sign_in(zorv::supervisor::testing::test_config(server.url()), server.issue_token("alice"));

  zorv::testing::TempFolder dir;
  const std::string file = (dir / "installer").string();
  {
    std::string data(size, '\0');
    std::mt19937_64 rng(7102);
    for (size_t i = 0; i + 8 <= size; i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(&data[i], &v, 8);
    }
    zorv::testing::write_file(file, data);
    auto signed_ok = zorv::testing::run_process({ZORV_MINISIGN, "-S", "-s",
                                                 ZORV_UPDATE_TEST_KEYS "/minisign-test.key", "-m",
                                                 file, "-t", "version:0.12.0"});
    if (signed_ok.exit_code != 0) {
      std::fprintf(stderr, "minisign -S: %s\n", signed_ok.err.c_str());
      return 1;
    }
    server.put_installer("inst", data);
  }
  const std::string minisig = zorv::testing::read_file(file + ".minisig");
  const std::vector<std::uint8_t> zeros(3309, 0);
  nlohmann::json release = {
      {"version", "0.12.0"},
      {"platforms",
       {{"linux-x86_64",
         {{"url", server.url() + "/downloads/inst"},
          {"signature",
           zorv::encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(minisig.data()),
                                         minisig.size()))}}}}},
      // Well formed, but not a signature of the file: the flow ends after both checks.
      {"pqSignature", zorv::encode_base64(zeros)}};
  server.set_update(release.dump());

  zorv::update::UpdaterOptions options;
  reset_peak();
  const long before = status_kib("VmRSS:");
  const auto start = Clock::now();
  zorv::Result<void> r =
      h.run([&] { return zorv::update::install_offered_update(h.supervisor(), options); });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long peak = status_kib("VmHWM:");
  const std::string text = r ? "installed?" : r.error().text();
  if (text !=
      "checking the update: the download isn't signed with Zorv's post-quantum update "
      "key") {
    std::fprintf(stderr, "the flow ended otherwise: %s\n", text.c_str());
    return 1;
  }
  const double added_mib = static_cast<double>(peak - before) / 1024.0;
  const double bound_mib = 1.1 * static_cast<double>(mib) + 32.0;
  std::printf("install flow, %zu MiB download + both checks: %.2f s (%.0f MB/s)\n", mib, seconds,
              static_cast<double>(size) / 1e6 / seconds);
  std::printf("peak resident memory added by the flow: %.1f MiB (bound %.1f MiB, ratio %.2f)\n",
              added_mib, bound_mib, added_mib / bound_mib);
  std::printf("ratio peak added / download size: %.3f\n", added_mib / static_cast<double>(mib));
  return 0;
}
