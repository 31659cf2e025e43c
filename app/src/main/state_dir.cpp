/*
 * Picks the state folder from environment values, then creates it and closes it to other users.
 * The choice is pure path arithmetic on the values passed in, so it touches no disk; only the
 * preparation step changes anything, and it can be run again on an existing folder.
 */
#include "main/state_dir.h"

#include <system_error>

#include "platform/system.h"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFolderName = "Zorv Sync";

fs::path chosen(const StateDirEnv& e) {
  if (e.zorv_sync_state) return fs::path(*e.zorv_sync_state);
  if (e.xdg_data_home && fs::path(*e.xdg_data_home).is_absolute()) {
    return fs::path(*e.xdg_data_home) / kFolderName;
  }
  if (e.home) return fs::path(*e.home) / ".local" / "share" / kFolderName;
  return fs::path(kFolderName);
}

}  // namespace

fs::path choose_state_dir(const StateDirEnv& e) {
  fs::path dir = chosen(e);
  // If the current folder could not be read, it arrives here empty and a relative choice stays
  // relative.
  if (dir.is_absolute() || e.current_folder.empty()) return dir;
  // With /work/here, "../state/" becomes "/work/state/", and the step below drops the trailing
  // slash.
  dir = (e.current_folder / dir).lexically_normal();
  // "/a/b/" (from "" or "."): the folder itself, without the empty last piece.
  if (dir.has_relative_path() && !dir.has_filename()) dir = dir.parent_path();
  return dir;
}

fs::path state_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return choose_state_dir({platform::env_var("ZORV_SYNC_STATE"), platform::env_var("XDG_DATA_HOME"),
                           platform::env_var("HOME"), ec ? fs::path() : std::move(cwd)});
}

Result<void> prepare_state_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_code(ec, "creating " + dir.string()));
  // The folder is closed before its files, so other users can't reach them by path during the
  // walk.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail(Error::from_code(ec, "making " + dir.string() + " private"));
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // The link's own type is read, because the permissions call below would follow it and change
    // its target.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (st.type() != fs::file_type::regular) continue;
    // A file already closed to others keeps its mode, so 0400 stays 0400.
    if ((st.permissions() & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none) {
      continue;
    }
    fs::permissions(it->path(), fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, ec);
    if (ec) return fail(Error::from_code(ec, "making " + it->path().string() + " private"));
  }
  // Catches failures to open the folder, step through it or read an entry's status, which all end
  // the loop early.
  if (ec) return fail(Error::from_code(ec, "reading " + dir.string()));
  return {};
}

}  // namespace zorv::app
