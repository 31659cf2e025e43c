// The two signature checks of an update download, each on one file of N MiB (256 by
// default) held in memory as the download is, measured beside baselines in the same run:
// Debian's `minisign -V` on the same file and signatures (the file in the page cache),
// `openssl dgst -shake256` on the file and OpenSSL's SHAKE256 over the same buffer (the
// one pass over the message that ML-DSA verification makes). The ML-DSA key pair and
// signature come from PQClean itself, the minisign ones from `minisign -G -W` and
// `minisign -S`. Prints a table (best of R rounds) and ratios. Nothing is asserted.
//
//   bench_update [--mib N] [--rounds R] [--dir D]
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <api.h>
}

#include "model/base64.h"
#include "platform/test_files.h"
#include "platform/test_process.h"
#include "update/minisign.h"
#include "update/pq_signature.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using namespace zorv::update;

// The best time of `rounds` calls of `fn`; a call that fails stops the benchmark.
double best_of(int rounds, const char* what, const std::function<bool()>& fn) {
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    if (!fn()) {
      std::fprintf(stderr, "%s failed\n", what);
      std::exit(1);
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

bool run(const std::vector<std::string>& argv) {
  auto r = zorv::testing::run_process(argv);
  if (r.exit_code != 0) std::fprintf(stderr, "%s: %s", argv[0].c_str(), r.err.c_str());
  return r.exit_code == 0;
}

// Base64 of the DER SubjectPublicKeyInfo of a raw ML-DSA-65 key, and a line end.
std::string pq_key_text(const Bytes& raw) {
  Bytes der = {0x30, 0x82, 0x07, 0xb2, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48,
               0x01, 0x65, 0x03, 0x04, 0x03, 0x12, 0x03, 0x82, 0x07, 0xa1, 0x00};
  der.insert(der.end(), raw.begin(), raw.end());
  return zorv::encode_base64(der) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 256;
  int rounds = 3;
  std::filesystem::path parent = zorv::testing::TempFolder::default_parent();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mib")) mib = std::stoul(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::stoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--dir")) parent = argv[i + 1];
  }
  zorv::testing::TempFolder dir(parent);
  const size_t size = mib << 20;
  Bytes data(size);
  std::mt19937_64 rng(7102);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  const std::string file = (dir / "installer").string();
  zorv::testing::write_file(file,
                            std::string_view(reinterpret_cast<const char*>(data.data()), size));

  // ML-DSA-65: a fresh key pair and a signature over the whole file.
  Bytes pk(PQCLEAN_MLDSA65_CLEAN_CRYPTO_PUBLICKEYBYTES),
      sk(PQCLEAN_MLDSA65_CLEAN_CRYPTO_SECRETKEYBYTES);
  Bytes sig(PQCLEAN_MLDSA65_CLEAN_CRYPTO_BYTES);
  size_t sig_len = 0;
  if (PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(pk.data(), sk.data()) != 0 ||
      PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature(sig.data(), &sig_len, data.data(), size,
                                                  sk.data()) != 0) {
    std::fprintf(stderr, "PQClean couldn't sign\n");
    return 1;
  }
  const std::string pq_key = pq_key_text(pk);
  const std::string pq_sig = zorv::encode_base64(sig);

  // minisign: a fresh key pair, the file signed prehashed ("ED") and legacy ("Ed").
  const std::string pub = (dir / "m.pub").string(), key = (dir / "m.key").string();
  if (!run({ZORV_MINISIGN, "-G", "-W", "-p", pub, "-s", key}) ||
      !run({ZORV_MINISIGN, "-S", "-s", key, "-m", file, "-x", file + ".ED", "-t",
            "version:0.12.0"}) ||
      !run({ZORV_MINISIGN, "-S", "-l", "-s", key, "-m", file, "-x", file + ".Ed", "-t",
            "version:0.12.0"})) {
    return 1;
  }
  const auto ms_key = read_minisign_public_key(zorv::testing::read_file(pub));
  if (!ms_key) return 1;
  const std::string ed = zorv::testing::read_file(file + ".ED");
  const std::string legacy = zorv::testing::read_file(file + ".Ed");

  struct Row {
    std::string name;
    double seconds;
  };
  std::vector<Row> rows;
  rows.push_back({"verify_pq_signature (ML-DSA-65)", best_of(rounds, "verify_pq_signature", [&] {
                    return verify_pq_signature(data, pq_sig, pq_key).has_value();
                  })});
  rows.push_back({"verify_minisign, prehashed ED", best_of(rounds, "verify_minisign ED", [&] {
                    return verify_minisign(data, ed, *ms_key).has_value();
                  })});
  rows.push_back({"verify_minisign, legacy Ed", best_of(rounds, "verify_minisign Ed", [&] {
                    return verify_minisign(data, legacy, *ms_key).has_value();
                  })});
  rows.push_back(
      {"minisign -V, prehashed ED (baseline)", best_of(rounds, "minisign -V", [&] {
         return run({ZORV_MINISIGN, "-V", "-q", "-p", pub, "-m", file, "-x", file + ".ED"});
       })});
  rows.push_back(
      {"minisign -V, legacy Ed (baseline)", best_of(rounds, "minisign -V legacy", [&] {
         return run({ZORV_MINISIGN, "-V", "-q", "-p", pub, "-m", file, "-x", file + ".Ed"});
       })});
  rows.push_back({"openssl dgst -shake256 (baseline)", best_of(rounds, "openssl dgst", [&] {
                    return run({ZORV_OPENSSL, "dgst", "-shake256", "-out", "/dev/null", file});
                  })});
  rows.push_back({"OpenSSL EVP SHAKE256, in memory (baseline)", best_of(rounds, "EVP", [&] {
                    unsigned char md[64];
                    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
                    const bool ok = EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr) == 1 &&
                                    EVP_DigestUpdate(ctx, data.data(), size) == 1 &&
                                    EVP_DigestFinalXOF(ctx, md, sizeof md) == 1;
                    EVP_MD_CTX_free(ctx);
                    return ok;
                  })});

  const double mb = static_cast<double>(size) / 1e6;
  const std::string title =
      "update checks of " + std::to_string(mib) + " MiB, best of " + std::to_string(rounds);
  std::printf("%-46s %8s %8s\n", title.c_str(), "s", "MB/s");
  for (const Row& r : rows)
    std::printf("%-46s %8.3f %8.0f\n", r.name.c_str(), r.seconds, mb / r.seconds);
  std::printf("ratio verify_pq_signature / openssl dgst -shake256: %.2f\n",
              rows[0].seconds / rows[5].seconds);
  std::printf("ratio verify_minisign ED / minisign -V ED: %.2f\n",
              rows[1].seconds / rows[3].seconds);
  std::printf("ratio verify_minisign Ed / minisign -V Ed: %.2f\n",
              rows[2].seconds / rows[4].seconds);
  return 0;
}
