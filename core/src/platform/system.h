// Clock and machine services of the operating system (system_linux.cpp).
#pragma once

#include <cstdint>
#include <filesystem>

#include "model/error.h"

namespace zorv::platform {

// The precise wall clock in ms since 1970-01-01 UTC; 0 for a time before 1970.
int64_t realtime_ms();

// The number of processors this process may run on; 0 when the OS does not say.
unsigned processor_count();

// The absolute path of a folder with every link, "." and ".." resolved.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

}  // namespace zorv::platform
