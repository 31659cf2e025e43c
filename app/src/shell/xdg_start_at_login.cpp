/*
 * Turns starting at login on and off through one desktop entry in the autostart folder under the
 * user's configuration directory. The factory fixes that directory and the program's path, and
 * checking, writing and removing all derive the same file location from them. Enabling writes a
 * complete entry whose Exec line is escaped in two layers. Checking looks at the file on disk
 * again each time and takes an entry that says Hidden=true as off.
 */
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/file_io.h"
#include "shell/linux_plugins.h"

namespace zorv::shell {

namespace {

constexpr const char* kEntryName = "io.travolix.zorv.sync.desktop";

// The program as one quoted argument of an Exec line, then escaped as a desktop entry
// string: a path with spaces, quotes, '$', '%' or backslashes reaches exec as it stands.
std::string exec_argument(const std::string& program) {
  std::string quoted = "\"";
  for (char c : program) {
    // First layer, the Exec quoting: a$b becomes "a\$b", and 100% becomes "100%%" because a single
    // % would begin a field code.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // Second layer, the string escaping. It must run after the quoting, since it also doubles the
  // backslashes added there: "a\$b" ends as "a\\$b", and one literal backslash ends as four.
  std::string escaped;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\r':
        escaped += "\\r";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string trimmed(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// Whether the entry's main group says Hidden=true.
bool says_hidden(std::istream& in) {
  bool main_group = false;
  for (std::string line; std::getline(in, line);) {
    const std::string t = trimmed(line);
    if (t.starts_with('[')) {
      // Any other group header switches this off again, so a Hidden key in an action group doesn't
      // count.
      main_group = t == "[Desktop Entry]";
      continue;
    }
    const size_t eq = t.find('=');
    if (!main_group || eq == std::string::npos) continue;
    if (trimmed(t.substr(0, eq)) == "Hidden" && trimmed(t.substr(eq + 1)) == "true") return true;
  }
  return false;
}

std::filesystem::path user_config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored, as if unset.
  if (xdg != nullptr && std::filesystem::path(xdg).is_absolute()) return xdg;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".config";
}

std::filesystem::path this_program() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An empty path stands for failure; enable() refuses it, so no entry with an empty command is
  // written.
  return ec ? std::filesystem::path() : p;
}

}  // namespace

XdgStartAtLogin XdgStartAtLogin::for_this_program() {
  return XdgStartAtLogin(user_config_dir(), this_program());
}

std::filesystem::path XdgStartAtLogin::entry_path() const {
  return config_dir_ / "autostart" / kEntryName;
}

std::string XdgStartAtLogin::entry_text() const {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Zorv Sync\n"
         "Exec=" +
         exec_argument(program_.string()) +
         " --background\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<bool> XdgStartAtLogin::is_enabled() {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(entry_path(), ec);
  // Tested before ec, which may also be set for a missing file. A missing entry means off, not an
  // error.
  if (st.type() == std::filesystem::file_type::not_found) return false;
  if (ec) return fail("can't read " + entry_path().string() + ": " + ec.message());
  std::ifstream in(entry_path(), std::ios::binary);
  if (!in) return fail("can't read " + entry_path().string());
  return !says_hidden(in);
}

Result<void> XdgStartAtLogin::enable() {
  if (program_.empty()) return fail("can't find the program's own file");
  const std::filesystem::path folder = entry_path().parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("can't create " + folder.string() + ": " + ec.message());
  // The whole file is replaced, so an earlier Hidden=true goes too.
  return platform::replace_durably(folder, kEntryName, entry_text());
}

Result<void> XdgStartAtLogin::disable() {
  std::error_code ec;
  std::filesystem::remove(entry_path(), ec);
  // An entry or folder that isn't there already counts as disabled, so a repeated call succeeds.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return fail("can't remove " + entry_path().string() + ": " + ec.message());
  }
  return {};
}

}  // namespace zorv::shell
