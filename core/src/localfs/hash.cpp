/*
 * Computes SHA-256 with OpenSSL in two ways that share one hex form: hash_file streams a file,
 * while Sha256 takes bytes from its caller. Sha256 carries its state in ok_: a failed step clears
 * it, later updates are then skipped, and hex() gives nothing until restart() succeeds.
 */
#include "localfs/hash.h"

#include <openssl/evp.h>

#include <memory>

#include "platform/fs.h"

namespace zorv {

namespace {
constexpr size_t kBufferSize = 1 << 20;
constexpr size_t kSmallBufferSize = 64 * 1024;

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
}  // namespace

static std::string hex_of(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

Result<std::string> hash_file(const std::filesystem::path& path) {
  ZORV_ASSIGN_OR_RETURN(platform::ReadFile file,
                        platform::ReadFile::open(path, platform::Follow::No));
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return fail("cannot start SHA-256");
  }
  // Most files are small: they are read into this buffer, and only a file that fills it
  // takes the large one (never cleared: only bytes read are hashed).
  unsigned char small[kSmallBufferSize];
  std::unique_ptr<unsigned char[]> large;
  unsigned char* buf = small;
  size_t room = sizeof small;
  for (;;) {
    ZORV_ASSIGN_OR_RETURN(size_t n, file.read(buf, room));
    // An empty file ends here on the first read and gets the hash of no bytes.
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf, n) != 1) return fail("SHA-256 failed");
    // `!large` makes the switch happen once; without it each full 1 MiB read would allocate
    // another buffer.
    if (!large && n == room) {
      large.reset(new unsigned char[kBufferSize]);
      buf = large.get();
      room = kBufferSize;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return fail("SHA-256 failed");
  return hex_of(digest, len);
}

struct Sha256::Ctx {
  std::unique_ptr<EVP_MD_CTX, CtxFree> md{EVP_MD_CTX_new()};
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) { restart(); }
Sha256::~Sha256() = default;

void Sha256::restart() {
  // The context is null when its allocation failed; ok_ is then false, which keeps update() and
  // hex() from using it.
  ok_ = ctx_->md && EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) == 1;
}

void Sha256::update(std::string_view bytes) {
  if (ok_) ok_ = EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size()) == 1;
}

std::optional<std::string> Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_->md.get(), digest, &len) != 1) return std::nullopt;
  // Finalising ends the computation, so update() and hex() do nothing more until restart() sets up
  // the context again.
  ok_ = false;
  return hex_of(digest, len);
}

}  // namespace zorv
