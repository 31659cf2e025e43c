// The sign-in and sign-out commands (bodies in account.cpp) and the two texts of the
// sign-in screen: the server address as the user typed it, and a failed login.
#pragma once

#include <string>
#include <string_view>

#include "commands/bodies.h"

namespace zorv::commands {

// The address of what the user typed: white space trimmed, every trailing "/" removed,
// and "https://" put in front unless it begins with exactly "http://" or "https://".
// Nothing left: "Enter your Zorv server's address".
Result<std::string> normalize_server_address(std::string_view typed);

// The sentence the sign-in screen shows for a failed login at `address`. A two-factor
// account asked for its code gets a text that begins with "two_factor_required", which
// the screen recognises.
std::string sign_in_error_text(const Error& login_error, std::string_view address);

}  // namespace zorv::commands
