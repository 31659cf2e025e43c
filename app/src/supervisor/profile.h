// The signed-in user's picture and accent colour, fetched from the server's profile.
// The fetch itself is a member of the Supervisor (profile.cpp); these are its rules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/clock.h"

namespace zorv::supervisor {

// A window focus refreshes the profile when the last fetch started this long ago.
inline constexpr runtime::Millis kProfileRefreshInterval{60'000};

// The largest picture that is kept. It rides, as base64, in every snapshot the page and
// the tray get: a larger one is not cached, and the page shows no picture.
inline constexpr std::size_t kAvatarLimit = 1024 * 1024;

// "data:image/webp;base64," and the bytes in standard, padded base64. The server's
// pictures are WebP whatever it labels them.
std::string avatar_data_url(std::string_view bytes);

}  // namespace zorv::supervisor
