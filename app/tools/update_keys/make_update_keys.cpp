// Build-time tool: writes the source that defines update_keys() from two key files, after
// checking their form, or one that holds no keys.
//
//   make_update_keys --out FILE [--minisign PUBKEY_FILE --pq PQ_KEY_FILE]
//
// The minisign file is a public-key file as `minisign -G` writes it; the post-quantum
// file is base64 of the DER SubjectPublicKeyInfo of an ML-DSA-65 key without padding
// and one LF (2,633 bytes). A key file of another form stops the build. FILE is only
// rewritten when its content changes.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "model/base64.h"
#include "update/der.h"
#include "update/minisign.h"

namespace {

using namespace zorv::update;

bool read_whole(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The error in a post-quantum key text, or "" when it has the form.
std::string pq_key_error(const std::string& text) {
  constexpr size_t kChars = (kMlDsa65SpkiBytes / 3) * 4;  // 2,632: 1,974 bytes need no "="
  if (text.size() != kChars + 1 || text.back() != '\n') {
    return "it must be " + std::to_string(kChars) + " base64 characters and one LF, " +
           std::to_string(text.size()) + " bytes in all";
  }
  auto der = zorv::decode_base64(std::string_view(text).substr(0, kChars));
  if (!der) return "it isn't base64";
  if (!ml_dsa65_public_key(*der)) return "it isn't the SubjectPublicKeyInfo of an ML-DSA-65 key";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const char* out_path = nullptr;
  const char* minisign_path = nullptr;
  const char* pq_path = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--out")) out_path = argv[i + 1];
    if (!std::strcmp(argv[i], "--minisign")) minisign_path = argv[i + 1];
    if (!std::strcmp(argv[i], "--pq")) pq_path = argv[i + 1];
  }
  if (out_path == nullptr || (minisign_path == nullptr) != (pq_path == nullptr)) {
    std::fprintf(stderr, "usage: make_update_keys --out FILE [--minisign FILE --pq FILE]\n");
    return 2;
  }

  std::string body = "  return std::nullopt;\n";
  if (minisign_path != nullptr) {
    std::string minisign_file, pq_text;
    if (!read_whole(minisign_path, minisign_file) || !read_whole(pq_path, pq_text)) {
      std::fprintf(stderr, "make_update_keys: cannot read %s or %s\n", minisign_path, pq_path);
      return 1;
    }
    auto key = read_minisign_public_key(minisign_file);
    if (!key) {
      std::fprintf(stderr, "make_update_keys: %s: %s\n", minisign_path, key.error().text().c_str());
      return 1;
    }
    if (std::string e = pq_key_error(pq_text); !e.empty()) {
      std::fprintf(stderr, "make_update_keys: %s: %s\n", pq_path, e.c_str());
      return 1;
    }
    const std::string minisign_b64 = zorv::encode_base64(
        {reinterpret_cast<const std::uint8_t*>(minisign_file.data()), minisign_file.size()});
    pq_text.pop_back();  // written below as the escape \n
    body = "  // minisign key id " + minisign_key_id_text(key->key_id) +
           "\n"
           "  return UpdateKeys{\n"
           "      \"" +
           minisign_b64 +
           "\",\n"
           "      \"" +
           pq_text + "\\n\"};\n";
  }
  const std::string source =
      "// Written by make_update_keys at build time; not to be edited.\n"
      "#include \"update/keys.h\"\n\n"
      "namespace zorv::update {\n\n"
      "std::optional<UpdateKeys> update_keys() {\n" +
      body + "}\n\n}  // namespace zorv::update\n";

  std::string old;
  if (read_whole(out_path, old) && old == source) return 0;
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out << source;
  return out ? 0 : 1;
}
