/*
 * Finds the reason to leave a file alone for now. The age of the last write is tested first and
 * needs no disk access; only then are owner files looked up beside the item. A rel that local_path
 * refuses gives no reason.
 */
#include "localfs/busy.h"

#include "model/rel.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace zorv {

int64_t now_ms() { return platform::realtime_ms(); }

bool recently_written(int64_t mtime_ms, int64_t now) {
  if (mtime_ms > now) return false;
  return now - mtime_ms < kRecentWriteMs;  // no overflow: both are ms since 1970, >= 0
}

namespace {

// The byte offset just past the first `n` characters of UTF-8 text, or nothing when
// it has fewer.
std::optional<size_t> skip_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n; ++k) {
    if (i >= s.size()) return std::nullopt;
    // Takes the lead byte, then its continuation bytes (10xxxxxx): the two-byte "É" (C3 89) moves
    // i by 2.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

bool item_exists(const std::filesystem::path& folder, std::string_view name) {
  return platform::stat_path(folder / std::string(name), platform::Follow::Yes).has_value();
}

}  // namespace

std::optional<std::string> busy_reason(const std::filesystem::path& pair_folder,
                                       std::string_view rel, int64_t mtime_ms, int64_t now) {
  if (recently_written(mtime_ms, now)) return "still being written";
  std::optional<std::filesystem::path> folder = local_path(pair_folder, parent_rel(rel));
  if (!folder) return std::nullopt;
  std::string_view name = name_of_rel(rel);
  if (item_exists(*folder, "~$" + std::string(name))) return "open in Office";
  if (skip_chars(name, 3)) {
    // Three characters guarantee that two can be skipped, so the dereference holds: "Report.docx"
    // loses "Re" and "~$port.docx" is looked for.
    std::string_view rest = name.substr(*skip_chars(name, 2));
    if (item_exists(*folder, "~$" + std::string(rest))) return "open in Office";
  }
  return std::nullopt;
}

}  // namespace zorv
