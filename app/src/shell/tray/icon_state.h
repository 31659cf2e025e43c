// The six looks of the tray icon. The tray model writes the wanted look; the icon
// animator reads it at every tick and paints it.
#pragma once

#include <cstdint>

namespace zorv::shell {

// One byte; the values are fixed (0..5).
enum class IconState : std::uint8_t {
  Idle = 0,       // engine starting or idle, or signed in with no engine status yet
  Syncing = 1,    // engine syncing: the logo spins
  Paused = 2,     // engine paused
  Attention = 3,  // engine needs the user
  Offline = 4,    // engine offline or failed while the account is still signed in
  SignedOut = 5,  // not signed in, or the engine reported the sign-in lost
};

inline constexpr IconState kIconStates[] = {IconState::Idle,    IconState::Syncing,
                                            IconState::Paused,  IconState::Attention,
                                            IconState::Offline, IconState::SignedOut};

}  // namespace zorv::shell
