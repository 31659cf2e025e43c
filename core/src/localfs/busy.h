// Whether a local file may be read now: not while it is still being written, nor
// while an Office program holds it open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorv {

// The precise wall clock in ms since 1970-01-01 UTC (0 before 1970).
int64_t now_ms();

// How long after its last write a file counts as still being written.
inline constexpr int64_t kRecentWriteMs = 1000;

// The one age rule of the scan's deferral and the busy check: the last write lies at
// most kRecentWriteMs in the past, that is 0 <= now - mtime < kRecentWriteMs. A time in
// the future (a skewed clock, a time copied from the server) does not count, so such a
// file is never held back for ever.
bool recently_written(int64_t mtime_ms, int64_t now);

// "still being written" when the file was written recently, "open in Office" when an
// Office owner file lies beside it ("~$" and the name, or, for names of three or more
// characters, "~$" and the name without its first two characters), else nothing.
// `mtime_ms` is the last-write time the caller read without following links.
std::optional<std::string> busy_reason(const std::filesystem::path& pair_folder,
                                       std::string_view rel, int64_t mtime_ms,
                                       int64_t now = now_ms());

}  // namespace zorv
