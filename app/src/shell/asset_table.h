// The page files embedded in the program at build time (app/tools/embed_assets) and how
// they are served: lookup with fallbacks, decompression, content types and the page's
// Content-Security-Policy. Pure code: no desktop library.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/error.h"

namespace zorv::shell {

// One embedded file: its absolute path ("/index.html"), its brotli-compressed bytes,
// the size of its content, and for an HTML file the hash sources of its inline scripts.
struct EmbeddedAsset {
  std::string_view path;
  std::span<const unsigned char> stored;
  std::size_t content_size = 0;
  std::span<const std::string_view> inline_script_hashes;
};

struct AssetTable {
  std::span<const EmbeddedAsset> assets;
  // 'sha256-…' of every embedded script file, in quotes.
  std::span<const std::string_view> script_hashes;

  const EmbeddedAsset* find(std::string_view path) const;
};

// The policy every HTML page is served with: the directives before the script sources and
// those after them. default-src does not reach base-uri, form-action or frame-ancestors,
// so they are named; the bridge is a message handler, not a connection, so the page may
// connect nowhere.
inline constexpr std::string_view kPolicyHead =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'none'";
inline constexpr std::string_view kPolicyTail =
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// A file as it is served.
struct ServedAsset {
  std::string path;  // the table entry that answered
  std::string content;
  std::string content_type;
  std::optional<std::string> policy;  // HTML only
};

// The table entry for a request path: the path itself, then with ".html" added, then with
// "/index.html" added, and when none of these is there "/index.html". Null only when the
// table has no "/index.html" either.
const EmbeddedAsset* resolve_asset(const AssetTable& table, std::string_view path);

// The content type of a path by its extension ("application/octet-stream" when unknown).
std::string content_type_for(std::string_view path);

// The Content-Security-Policy of an HTML entry: the head, "script-src 'self'" with the
// table's script hashes and the entry's inline script hashes, and the tail.
std::string page_policy(const AssetTable& table, const EmbeddedAsset& page);

// The brotli-decoded content of an entry; fails when the stored bytes do not decode to
// exactly content_size bytes.
Result<std::string> decompress(const EmbeddedAsset& asset);

// resolve_asset, decompress, the content type and for HTML the policy.
Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view path);

}  // namespace zorv::shell
