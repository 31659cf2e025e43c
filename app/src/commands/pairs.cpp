// The folder-pair commands and the server-folder listing of the add-folder form.
//
// Local paths are compared twice: as written (lexically, links not followed) and as the
// disk resolves them (the real path of the part that exists). A symbolic link to, into
// or around a synced folder or the state folder would otherwise let two pairs, or a pair
// and the program's own settings, share one folder.
#include "commands/pairs.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "api/devices.h"
#include "api/listing.h"
#include "config/config.h"
#include "model/text.h"
#include "platform/writable.h"
#include "runtime/channel.h"
#include "supervisor/snapshot.h"
#include "supervisor/supervisor.h"

namespace zorv::commands {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kOwnSettings =
    "That folder holds Zorv Sync's own settings, so it can't be synced";
constexpr std::string_view kGone = "that folder isn't synced any more";

// The path the disk resolves `p` to, links followed as far as it exists; `p` itself
// when the disk can't tell.
fs::path real_form(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(p, ec);
  return ec ? p : real;
}

// The components that name something: repeated separators and "." left out.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const fs::path& piece : p) {
    std::string s = piece.string();
    if (!s.empty() && s != ".") out.push_back(std::move(s));
  }
  return out;
}

// Whether one of the paths is the other or lies inside it, component by component.
bool nested(const fs::path& a, const fs::path& b) {
  const std::vector<std::string> ca = components(a), cb = components(b);
  const size_t n = std::min(ca.size(), cb.size());
  return std::equal(ca.begin(), ca.begin() + n, cb.begin());
}

bool touches_state_folder(const fs::path& path, const fs::path& state_dir) {
  return nested(path, state_dir) || nested(real_form(path), real_form(state_dir));
}

// The folder that holds `p`, or nothing for the root.
std::optional<fs::path> parent_of(fs::path p) {
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();  // "/a/b/"
  if (!p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

// The system, and the server's own path rules, would read a path only up to a NUL:
// another folder than the one named.
Result<void> refuse_nul(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return {};
  return fail(Error::from_code(std::make_error_code(std::errc::invalid_argument)).message());
}

struct LocalFolder {
  fs::path path;        // absolute, lexically normal
  bool create = false;  // missing, in an existing folder: made once the checks pass
};

// The checks of the local side that need no configuration. A two-way pair writes what
// the server brings into its folder, so a folder that takes no new file is refused
// (a backup pair only reads its folder).
Result<LocalFolder> check_local_folder(std::string_view given, Mode mode,
                                       const fs::path& state_dir) {
  const std::string_view trimmed = trim_unicode_space(given);
  if (trimmed.empty()) return fail("cannot make an empty path absolute");
  ZORV_TRY(refuse_nul(trimmed));
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(std::string(trimmed)), ec);
  if (ec) return fail(Error::from_code(ec).message());
  LocalFolder out{absolute.lexically_normal()};
  const fs::file_status st = fs::status(out.path, ec);
  if (fs::exists(st)) {
    if (!fs::is_directory(st)) return fail(out.path.string() + " isn't a folder");
  } else {
    const std::optional<fs::path> parent = parent_of(out.path);
    if (!parent) return fail(out.path.string() + " doesn't exist");
    if (!fs::is_directory(*parent, ec)) return fail(parent->string() + " doesn't exist");
    out.create = true;
  }
  if (touches_state_folder(out.path, state_dir)) return fail(std::string(kOwnSettings));
  // A missing folder is made in a folder that must take it: that failure has its own text.
  if (!out.create && mode == Mode::TwoWay) {
    if (Result<void> writable = platform::check_can_create_in(out.path); !writable) {
      return fail("Zorv Sync can't write in " + out.path.string() + ": " +
                  writable.error().message());
    }
  }
  return out;
}

// The first configured pair that the new one overlaps decides the failure.
Result<void> check_overlaps(const AgentConfig& c, const fs::path& local,
                            const std::string& remote) {
  const fs::path real = real_form(local);
  for (const PairConfig& pair : c.pairs) {
    if (local_paths_overlap(pair.local_path, local) ||
        local_paths_overlap(real_form(pair.local_path), real)) {
      if (local_path_key(pair.local_path) == local_path_key(local)) {
        return fail(local.string() + " is already synced");
      }
      return fail(local.string() + " is already synced, or is inside or around " +
                  pair.local_path.string());
    }
    if (remote_paths_overlap(pair.remote_path, remote)) {
      return fail(remote + " overlaps " + pair.remote_path + " on the server, which " +
                  pair.local_path.string() + " already syncs to");
    }
  }
  return {};
}

PairConfig* find_pair(AgentConfig& c, const std::string& id) {
  auto it =
      std::find_if(c.pairs.begin(), c.pairs.end(), [&](const PairConfig& p) { return p.id == id; });
  return it == c.pairs.end() ? nullptr : &*it;
}

Task<Result<void>> apply_change(Supervisor& s, ConfigEdit edit) {
  runtime::Semaphore::Permit permit = co_await s.op_lock().acquire();
  AgentConfig next;
  {
    supervisor::StateGuard state = s.lock_state();
    if (!state->config) co_return fail("not signed in");
    next = clone_agent_config(*state->config);
    if (Result<void> edited = edit(next); !edited) co_return fail(edited.error().message());
  }
  // Saved and queued while op_lock is held, so that the engine gets configurations in the
  // order config.json got them.
  engine::EngineCommand command = engine::command::Configure{clone_agent_config(next)};
  co_return co_await s.commit_config(std::move(next), std::move(command));
}

// The failure text of a listing. The device token is the only credential a listing
// sends, so a 401 says the server no longer accepts it.
std::string listing_error_text(const Error& e, const std::string& address) {
  const api::ApiError* a = api::api_error(e);
  if (a == nullptr || a->kind != api::ApiError::Kind::Http) {
    return "Can't reach " + address + ". Check the address and your connection.";
  }
  if (a->status == 401) return "Zorv Sync was signed out. Sign in again.";
  if (a->code == "invalid_code") {
    return "That code is wrong. Use the newest code from your app, or a recovery code.";
  }
  if (a->code == "two_factor_required") {
    return "two_factor_required: Enter the code from your authenticator app";
  }
  return e.message();
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// Sorts by the Unicode lower-case forms, byte by byte; equal forms keep their order.
template <class T, class Text>
void sort_by_lower_case(std::vector<T>& items, Text text) {
  std::vector<std::pair<std::string, T>> keyed;
  keyed.reserve(items.size());
  for (T& item : items) keyed.emplace_back(unicode_lower(text(item)), std::move(item));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  items.clear();
  for (auto& [key, item] : keyed) items.push_back(std::move(item));
}

// The names of the other computers that sync `path`, sorted, exact repeats after
// sorting dropped.
std::vector<std::string> computers_syncing(const std::vector<api::SyncDevice>& devices,
                                           const std::string& own_id, const std::string& path) {
  std::vector<std::string> names;
  for (const api::SyncDevice& d : devices) {
    if (d.id == own_id) continue;
    if (std::any_of(d.pairs.begin(), d.pairs.end(), [&](const api::SyncDevicePair& p) {
          return ascii_iequal(p.remote_path, path);
        })) {
      names.push_back(d.name);
    }
  }
  sort_by_lower_case(names, [](const std::string& n) { return n; });
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

using DeviceList = Result<std::vector<api::SyncDevice>>;

Task<void> fetch_devices(api::ApiClient api, runtime::Sender<DeviceList> done) {
  DeviceList devices = co_await api::list_devices(std::move(api));
  done.try_send(std::move(devices));
}

}  // namespace

Result<std::string> normalize_remote_path(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '/' && text[i] != '\\') continue;
    const std::string_view piece = trim_unicode_space(text.substr(start, i - start));
    if (!piece.empty() && piece != ".") pieces.push_back(piece);
    start = i + 1;
  }
  if (pieces.empty()) return fail("Choose a folder in Computer, e.g. /Documents");
  if (std::find(pieces.begin(), pieces.end(), "..") != pieces.end()) {
    return fail("A server folder can't contain \"..\"");
  }
  std::string out;
  for (std::string_view piece : pieces) {
    out += '/';
    out += piece;
  }
  return out;
}

std::string local_path_key(const fs::path& path) {
  std::string key;
  for (const std::string& piece : components(path)) {
    if (piece == "/") continue;  // the root's own component
    key += '/';
    key += piece;
  }
  return key.empty() ? "/" : key;
}

bool local_paths_overlap(const fs::path& a, const fs::path& b) { return nested(a, b); }

bool remote_paths_overlap(std::string_view a, std::string_view b) {
  const std::string ka = unicode_lower(a), kb = unicode_lower(b);
  return ka == kb || ka.starts_with(kb + '/') || kb.starts_with(ka + '/');
}

Reply snapshot_reply(Supervisor& s) {
  Result<Json> j = supervisor::snapshot_json(s.build_snapshot());
  if (!j) return fail(j.error());
  return std::move(*j);
}

Task<Reply> change_config(Supervisor& s, ConfigEdit edit) {
  Result<void> changed = co_await apply_change(s, std::move(edit));
  if (!changed) co_return fail(changed.error());
  // Built once op_lock is free again.
  co_return snapshot_reply(s);
}

Task<Reply> CommandBodies::add_pair(AppHandle&, Supervisor& s, AddPairArgs args) {
  ZORV_CO_ASSIGN_OR_RETURN(const LocalFolder local,
                           check_local_folder(args.local, args.mode, s.state_dir()));
  ZORV_CO_TRY(refuse_nul(args.remote));
  ZORV_CO_ASSIGN_OR_RETURN(const std::string remote, normalize_remote_path(args.remote));
  ConfigEdit edit = [&](AgentConfig& c) -> Result<void> {
    ZORV_TRY(check_overlaps(c, local.path, remote));
    if (local.create) {
      std::error_code ec;
      fs::create_directory(local.path, ec);
      if (ec) return fail("can't create " + local.path.string());
    }
    PairConfig pair;
    pair.id = new_id();
    pair.local_path = local.path;
    pair.remote_path = remote;
    pair.mode = args.mode;
    pair.first_sync = args.first_sync;
    c.pairs.push_back(std::move(pair));
    return {};
  };
  co_return co_await change_config(s, std::move(edit));
}

Task<Reply> CommandBodies::update_pair(AppHandle&, Supervisor& s, UpdatePairArgs args) {
  ConfigEdit edit = [&](AgentConfig& c) -> Result<void> {
    PairConfig* pair = find_pair(c, args.id);
    if (pair == nullptr) return fail(std::string(kGone));
    if (args.mode) pair->mode = *args.mode;
    if (args.paused) pair->paused = *args.paused;
    return {};
  };
  co_return co_await change_config(s, std::move(edit));
}

Task<Reply> CommandBodies::remove_pair(AppHandle&, Supervisor& s, std::string id) {
  ConfigEdit edit = [&](AgentConfig& c) -> Result<void> {
    if (std::erase_if(c.pairs, [&](const PairConfig& p) { return p.id == id; }) == 0) {
      return fail(std::string(kGone));
    }
    return {};
  };
  co_return co_await change_config(s, std::move(edit));
}

Task<Reply> CommandBodies::reconnect_pair(AppHandle&, Supervisor& s, std::string id) {
  ConfigEdit edit = [&](AgentConfig& c) -> Result<void> {
    PairConfig* pair = find_pair(c, id);
    if (pair == nullptr) return fail(std::string(kGone));
    // A new id: the engine forgets everything it stored under the old one.
    pair->id = new_id();
    pair->first_sync = FirstSync::ComputerWins;
    return {};
  };
  co_return co_await change_config(s, std::move(edit));
}

Task<Reply> CommandBodies::list_remote(Supervisor& s, std::string path) {
  std::string address, own_id, token;
  {
    supervisor::StateGuard state = s.lock_state();
    if (!state->signed_in()) co_return fail("not signed in");
    address = state->config->server_url;
    own_id = state->config->device_id;
    token = *state->token;
  }
  ZORV_CO_TRY(refuse_nul(path));
  // A path the rule refuses lists the root instead.
  Result<std::string> normal = normalize_remote_path(path);
  const std::string folder = normal ? std::move(*normal) : std::string("/");
  Result<api::ApiClient> client = api::new_api_client(address, token);
  if (!client) co_return fail(client.error().message());

  // Both requests at once: the devices in a task of their own on this strand.
  runtime::Channel<DeviceList> devices_done = runtime::Channel<DeviceList>::make(1);
  // Named, as every class-type value in a co_await expression here: g++ 12 destroys
  // such temporaries twice.
  const runtime::Executor strand = co_await runtime::asio::this_coro::executor;
  runtime::asio::co_spawn(strand, fetch_devices(*client, std::move(devices_done.sender)),
                          runtime::asio::detached);
  api::ApiClient lister = *client;
  Result<std::vector<Entry>> listing = co_await api::list_folder(std::move(lister), folder);
  std::optional<DeviceList> devices = co_await devices_done.receiver.receive();
  if (!listing) {
    if (!api::is_status(listing.error(), 404)) {
      co_return fail(listing_error_text(listing.error(), address));
    }
    listing = std::vector<Entry>{};
  }
  // A failed devices request only leaves the computers out.
  const std::vector<api::SyncDevice> none;
  const std::vector<api::SyncDevice>& known = (devices && *devices) ? **devices : none;

  std::vector<supervisor::RemoteFolder> folders;
  for (Entry& e : *listing) {
    if (e.kind != EntryKind::Dir || e.name.starts_with('.')) continue;
    std::vector<std::string> names = computers_syncing(known, own_id, e.path);
    folders.push_back({std::move(e.name), std::move(e.path), std::move(names)});
  }
  sort_by_lower_case(folders, [](const supervisor::RemoteFolder& f) { return f.name; });
  Json reply = Json::array();
  for (const supervisor::RemoteFolder& f : folders) reply.push_back(remote_folder_json(f));
  co_return reply;
}

}  // namespace zorv::commands
