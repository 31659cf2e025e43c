// config.json: reading, writing, and the configuration of a first sign-in.
//
// The file holds one AgentConfig as pretty JSON (two-space indents, the records' key
// order, every key written, no final newline). Reading is strict and reports the first
// broken rule with its line and column; see load_config. None of these functions logs,
// locks or starts a thread; two saves into one state folder must not overlap.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "model/config.h"
#include "model/error.h"

namespace zorv {

// Reads "config.json" in the state folder. Failures: the operating system's read error
// (a missing file: ENOENT in the std::error_code detail), "stream did not contain valid
// UTF-8", or a JSON failure "{reason} at line {line} column {column}" ("trailing
// characters", "duplicate field `{key}`", "missing field `{key}`", "invalid type:
// {found}, expected {expected}", "unknown variant `{word}`, expected {choices}",
// "expected value", ...), which carries a json::ReadError detail. Values are taken as
// read: nothing is trimmed or normalised.
Result<AgentConfig> load_config(const std::filesystem::path& state_folder);

// Reads the content of a config.json by the rules of load_config.
Result<AgentConfig> read_config_text(std::string_view text);

// The exact bytes of config.json for a configuration.
Result<std::string> config_file_text(const AgentConfig& config);

// Writes "config.json" in the state folder, creating the folder and its parents; the
// file is replaced whole and durably (see platform::replace_durably). A pair whose local path is
// not valid UTF-8 fails with "path contains invalid UTF-8 characters" and nothing is
// written; other failures are the operating system's errors.
Result<void> save_config(const AgentConfig& config, const std::filesystem::path& state_folder);

// The configuration of a first sign-in: the server address without trailing "/"
// characters, the user and device names unchanged, a fresh device id, no pairs, not
// paused, order "path".
AgentConfig new_agent_config(std::string_view server, std::string_view user,
                             std::string_view device_name);

// An independent copy, member by member.
AgentConfig clone_agent_config(const AgentConfig& config);

// A new id: the first 16 of the 32 lower-case hexadecimal digits of a random
// version-4 UUID (so its 13th character is always "4"). Ends the program when the
// system random source fails.
std::string new_id();
// The id new_id makes from these 16 random bytes.
std::string id_from_bytes(const uint8_t (&bytes)[16]);

// The name under which this computer is shown by default: COMPUTERNAME, else HOSTNAME,
// else the kernel's host name, else "My computer" (see choose_device_name).
std::string default_device_name();

// The rule of default_device_name over given values (nothing: not set). A variable that
// is not valid UTF-8 counts as not set. The first of COMPUTERNAME and HOSTNAME that is
// set is the value read: returned unchanged when it is not blank, else "My computer"
// (so a blank COMPUTERNAME wins over a HOSTNAME). Only when neither is set does the
// kernel's host name count, by the same blank test.
std::string choose_device_name(const std::optional<std::string>& computername,
                               const std::optional<std::string>& hostname,
                               const std::optional<std::string>& kernel_host);

}  // namespace zorv
