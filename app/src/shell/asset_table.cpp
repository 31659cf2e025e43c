/*
 * Turns a request path into a file ready to serve. serve_asset first resolves the path to a table
 * entry, then decompresses it, and takes the content type and policy from that entry rather than
 * from the request. The tables are only read, and each served file owns copies of its data.
 */
#include "shell/asset_table.h"

#include <algorithm>
#include <array>
#include <utility>

#include <brotli/decode.h>

namespace zorv::shell {

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  // The table is sorted by path (the embedding tool writes it so).
  auto it = std::lower_bound(assets.begin(), assets.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  // lower_bound gives the first entry not below `path`, which may be a later one, so equality is
  // checked too.
  return it != assets.end() && it->path == path ? &*it : nullptr;
}

const EmbeddedAsset* resolve_asset(const AssetTable& table, std::string_view path) {
  const std::string p(path);
  // Both "/nested" and "/nested/" give "/nested/", and an empty path gives "/", which leads to
  // "/index.html".
  const std::string dir = !p.empty() && p.back() == '/' ? p : p + "/";
  for (const std::string& candidate : {p, p + ".html", dir + "index.html"}) {
    if (const EmbeddedAsset* a = table.find(candidate)) return a;
  }
  // An unknown path gets the page, not an error, and so does a missing script.
  return table.find("/index.html");
}

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  // The size is compared first, because the unsigned subtraction would wrap for a path shorter
  // than the tail.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool is_html(std::string_view path) { return ends_with(path, ".html") || ends_with(path, ".htm"); }

}  // namespace

std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
  }};
  // Each extension includes its dot, so no two of them match the same path and their order doesn't
  // matter. Letter case counts.
  for (const auto& [ext, type] : types) {
    if (ends_with(path, ext)) return std::string(type);
  }
  return "application/octet-stream";
}

std::string page_policy(const AssetTable& table, const EmbeddedAsset& page) {
  std::string policy(kPolicyHead);
  policy += "; script-src 'self'";
  // The hashes already carry their quotes and go in as they are.
  for (std::string_view h : table.script_hashes) policy.append(" ").append(h);
  for (std::string_view h : page.inline_script_hashes) policy.append(" ").append(h);
  policy.append("; ").append(kPolicyTail);
  return policy;
}

Result<std::string> decompress(const EmbeddedAsset& asset) {
  // One spare byte tells a longer content from an exact fit.
  std::string out(asset.content_size + 1, '\0');
  // Capacity on the way in, decoded length on the way out. For a content_size of 10 the buffer has
  // 11 bytes, so a content of 11 decodes but fails the comparison below.
  size_t size = out.size();
  const BrotliDecoderResult r = BrotliDecoderDecompress(
      asset.stored.size(), asset.stored.data(), &size, reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != asset.content_size) {
    return fail("the embedded file " + std::string(asset.path) + " is damaged");
  }
  out.resize(size);
  return out;
}

Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view path) {
  const EmbeddedAsset* asset = resolve_asset(table, path);
  if (asset == nullptr) return fail("the page has no file " + std::string(path));
  Result<std::string> content = decompress(*asset);
  if (!content) return fail(content.error());
  // A request for "/about" has no extension; the entry's path "/about.html" is what gives
  // "text/html".
  ServedAsset served{std::string(asset->path), std::move(*content), content_type_for(asset->path),
                     std::nullopt};
  if (is_html(asset->path)) served.policy = page_policy(table, *asset);
  return served;
}

}  // namespace zorv::shell
