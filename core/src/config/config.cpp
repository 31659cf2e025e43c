/*
 * Loads and saves the agent's configuration as JSON and makes the values a first sign-in needs.
 * Reading checks the encoding, then streams the text through records whose field callbacks write
 * straight into the configuration; the stream reader that met a fault also turns it into the final
 * error. Writing builds the whole text before it replaces the file. Ids and device names each have
 * a rule over given values and a thin function that feeds it random bytes or the system's
 * settings.
 */
#include "config/config.h"

#include <algorithm>
#include <array>

#include "config/json_stream.h"
#include "model/rel.h"
#include "model/text.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace zorv {
namespace {

using json::Fault;
using json::Read;
using json::StreamReader;
using Field = StreamReader::Field;

constexpr const char* kFileName = "config.json";

// The callback keeps a reference to `out` and a view of `expected`, so both must outlive the
// Field. `out` changes only after a successful read.
Field text_field(std::string_view key, bool required, std::string& out,
                 std::string_view expected = "a string") {
  return Field{key, required, [&out, expected](StreamReader& s) -> Read<void> {
                 Read<std::string> r = s.string(expected);
                 if (!r) return tl::unexpected(std::move(r).error());
                 out = std::move(*r);
                 return {};
               }};
}

// The key is optional: when it is missing the callback does not run and `out` keeps the value it
// had.
Field flag_field(std::string_view key, bool& out) {
  return Field{key, false, [&out](StreamReader& s) -> Read<void> {
                 Read<bool> r = s.boolean();
                 if (!r) return tl::unexpected(std::move(r).error());
                 out = *r;
                 return {};
               }};
}

// The word's position is cast to E, so EnumWords<E>::words must follow the order of the enum's
// values.
template <class E>
Field enum_field(std::string_view key, E& out) {
  return Field{key, false, [&out](StreamReader& s) -> Read<void> {
                 Read<size_t> r = s.variant(EnumWords<E>::words);
                 if (!r) return tl::unexpected(std::move(r).error());
                 out = static_cast<E>(*r);
                 return {};
               }};
}

Read<void> read_pair(StreamReader& s, PairConfig& pair) {
  std::string local;
  const Field fields[] = {
      text_field("id", true, pair.id),
      text_field("localPath", true, local, "path string"),
      text_field("remotePath", true, pair.remote_path),
      enum_field("mode", pair.mode),
      enum_field("firstSync", pair.first_sync),
      flag_field("paused", pair.paused),
  };
  Read<void> r = s.record("PairConfig", fields);
  // The path is read as a string first because text_field writes strings. This line also runs
  // after a failed record; read_agent then drops the pair.
  pair.local_path = std::move(local);
  return r;
}

Read<void> read_agent(StreamReader& s, AgentConfig& config) {
  const Field fields[] = {
      text_field("serverUrl", true, config.server_url),
      text_field("username", false, config.username),
      text_field("deviceId", true, config.device_id),
      text_field("deviceName", true, config.device_name),
      Field{"pairs", false,
            [&config](StreamReader& s) -> Read<void> {
              // Starts from an empty list, so the result holds only the pairs of this array.
              config.pairs.clear();
              return s.sequence([&config](StreamReader& s) -> Read<void> {
                PairConfig pair;
                Read<void> r = read_pair(s, pair);
                // A pair joins the list only once its whole record has been read; a fault is
                // handed back through the sequence to the caller.
                if (r) config.pairs.push_back(std::move(pair));
                return r;
              });
            }},
      flag_field("paused", config.paused),
      enum_field("order", config.order),
  };
  return s.record("AgentConfig", fields);
}

// Whether valid UTF-8 text is empty after trimming white space at both ends.
bool is_blank(std::string_view s) { return trim_unicode_space(s).empty(); }

}  // namespace

Result<AgentConfig> load_config(const std::filesystem::path& state_folder) {
  ZORV_ASSIGN_OR_RETURN(std::string text,
                        platform::read_whole_file(state_folder / kFileName, platform::Follow::Yes));
  return read_config_text(text);
}

Result<AgentConfig> read_config_text(std::string_view text) {
  // The whole text is checked before any parsing, so this failure carries no line or column, even
  // when a JSON fault stands earlier in the text.
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  StreamReader s(text);
  AgentConfig config;
  Read<void> r = read_agent(s, config);
  // The check for trailing text runs only after a good record; otherwise it would overwrite the
  // first fault with a later one.
  if (r) r = s.end();
  if (!r) return fail(s.to_error(r.error()));
  return config;
}

Result<std::string> config_file_text(const AgentConfig& config) {
  ZORV_ASSIGN_OR_RETURN(nlohmann::ordered_json j, agent_config_json(config));
  return j.dump(2);
}

Result<void> save_config(const AgentConfig& config, const std::filesystem::path& state_folder) {
  std::error_code ec;
  // A folder that already exists is not an error here, so every save can make this call.
  std::filesystem::create_directories(state_folder, ec);
  if (ec) return fail(Error::from_code(ec));
  // A configuration that cannot be written as JSON fails here, before the existing file is
  // touched, though the folder may already have been created.
  ZORV_ASSIGN_OR_RETURN(std::string text, config_file_text(config));
  // Mode 0600 lets only the owner read and write the file.
  return platform::replace_durably(state_folder, kFileName, text, 0600);
}

// Removes all trailing slashes, so "host//" becomes "host" and "/" becomes empty. Members not set
// below keep the defaults of AgentConfig.
AgentConfig new_agent_config(std::string_view server, std::string_view user,
                             std::string_view device_name) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  AgentConfig c;
  c.server_url = std::string(server);
  c.username = std::string(user);
  c.device_id = new_id();
  c.device_name = std::string(device_name);
  return c;
}

AgentConfig clone_agent_config(const AgentConfig& config) { return config; }

std::string id_from_bytes(const uint8_t (&bytes)[16]) {
  std::array<uint8_t, 16> b;
  // Works on a copy, because the version and variant bits are set in place and the caller's bytes
  // must stay as they are.
  std::copy(std::begin(bytes), std::end(bytes), b.begin());
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Eight bytes give two digits each, high half first. Byte 6 supplies digits 13 and 14: 0xAB
  // becomes 0x4B above and prints as "4b".
  for (size_t i = 0; i < 8; ++i) {  // the first 16 hexadecimal digits
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

std::string new_id() {
  uint8_t bytes[16];
  platform::random_bytes(bytes);
  return id_from_bytes(bytes);
}

std::string choose_device_name(const std::optional<std::string>& computername,
                               const std::optional<std::string>& hostname,
                               const std::optional<std::string>& kernel_host) {
  auto usable = [](const std::optional<std::string>& v) { return v && is_valid_utf8(*v); };
  // The source is chosen by validity alone, before the blank test. With an invalid COMPUTERNAME, a
  // HOSTNAME of one space and a kernel name "box", HOSTNAME is chosen and the result is "My
  // computer".
  const std::optional<std::string>* read = usable(computername)  ? &computername
                                           : usable(hostname)    ? &hostname
                                           : usable(kernel_host) ? &kernel_host
                                                                 : nullptr;
  // is_blank needs valid UTF-8, which the choice above has ensured. It trims only a view, so " pc
  // " is returned with its spaces.
  if (read == nullptr || is_blank(**read)) return "My computer";
  return **read;
}

std::string default_device_name() {
  std::optional<std::string> computername = platform::env_var("COMPUTERNAME");
  std::optional<std::string> hostname = platform::env_var("HOSTNAME");
  // Linux shells rarely export HOSTNAME; the kernel's name stands in when neither is set.
  return choose_device_name(computername, hostname, platform::host_name());
}

}  // namespace zorv
