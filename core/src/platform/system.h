// Clock and machine services of the operating system (system_linux.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/error.h"

namespace zorv::platform {

// The precise wall clock in ms since 1970-01-01 UTC; 0 for a time before 1970.
int64_t realtime_ms();

// The number of processors this process may run on; 0 when the OS does not say.
unsigned processor_count();

// The absolute path of a folder with every link, "." and ".." resolved.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Fills `out` from the system's random source. A failing source cannot be worked
// around: the program ends.
void random_bytes(std::span<uint8_t> out);

// Names the calling thread. The system keeps the first 15 bytes (cut so that no UTF-8
// character is split), which is what `top` and debuggers show; the whole name stays
// the program's own, for thread_name().
void set_thread_name(std::string_view name);
// The whole name given to the calling thread by set_thread_name; empty when none was.
const std::string& thread_name();
// The same (its first 63 bytes) for a signal handler: async-signal-safe, "" when none.
const char* thread_name_in_signal();

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> env_var(const char* name);

// The kernel's host name, or nothing when it cannot be read.
std::optional<std::string> host_name();

// Sets the C library's heap for a program that moves files through buffers of a few MiB
// (the pieces of a large download, several alive at once): blocks up to 32 MiB come from
// the heap rather than from mappings of their own, and up to 128 MiB of free heap stay
// with the process. By default glibc maps large blocks afresh until one has been freed,
// and gives the free top of the heap back to the system once it passes twice the largest
// block freed; each piece then cost the page faults of its bytes again (on a virtual
// machine that hands free memory back to its host, the host's faults too): a 1 GiB
// download took 1.7-2.8 s where it takes 1.3-1.5 s so. Called once, at the program's start.
void keep_freed_heap();

// Gives the free memory of the C library's heap back to the system (the free top of each
// heap and the free pages inside it), whatever keep_freed_heap keeps: for the moments the
// program goes idle, when nothing will soon use it again. Costs a walk of the free lists.
void give_back_freed_heap();

}  // namespace zorv::platform
