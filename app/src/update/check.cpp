// The update checks: build_updater, the request, and the check's outcome in the
// supervisor.
#include <algorithm>

#include "api/http.h"
#include "logging/log.h"
#include "runtime/blocking.h"
#include "supervisor/supervisor.h"
#include "update/installer.h"
#include "update/release.h"
#include "update/semver.h"
#include "update/updater.h"
#include "zorv/version.h"

namespace zorv::update {

using supervisor::PendingUpdate;
using supervisor::Supervisor;
namespace us = supervisor::update_state;

namespace {

// The updater's own agent, not the program's.
constexpr const char* kUserAgent = "zorv-sync-updater/" ZORV_VERSION;

// The request's version, the comparison in fetch_update and the tidying of old installers all ask
// here, so they agree on which version is running even when the options override it.
std::string running(const UpdaterOptions& o) {
  return o.running_version.empty() ? std::string(kVersion) : o.running_version;
}

// RFC 7230 field-value characters: visible ASCII, blanks and tabs, and bytes above 0x7F.
bool valid_header_value(std::string_view v) {
  // The cast matters where char is signed: the byte 0xC3 would otherwise be -61, fall below 0x20
  // and be refused like a control character.
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

}  // namespace

// Connection settings come from the supervisor's API options and the request timeout from the
// updater's. Explicit proxy settings win; the environment is read only when there are none.
Result<http::Client> updater_http_client(Supervisor& s, const UpdaterOptions& o) {
  api::ApiClientOptions api = s.api_options();
  http::ClientOptions co;
  co.user_agent = kUserAgent;
  co.connect_timeout = api.connect_timeout;
  co.request_timeout = o.request_timeout;
  co.extra_ca_file = api.ca_file;
  co.proxies = api.proxies ? *api.proxies : http::ProxySettings::from_environment();
  co.follow_redirects = false;  // open_guarded follows them, keeping the token home
  return http::Client::create(std::move(co));
}

Result<UpdateClient> build_updater(Supervisor& s, const UpdaterOptions& o) {
  std::optional<supervisor::Session> session = s.session();
  if (!session) return fail(std::string(kNotSignedIn));
  std::string endpoint = session->server_url + "/api/v1/sync/app/update?platform=" + o.platform +
                         "&version=" + running(o) + "&updateKey=" + std::string(kUpdateKey);
  std::optional<Origin> origin = origin_of(endpoint);
  if (!origin) return fail("the update address " + endpoint + " isn't an http or https address");
  // A line break or other control character in the token would spoil the Authorization header, so
  // the build fails here, before a client exists or a request is sent.
  if (!valid_header_value(session->token)) return fail("failed to parse header value");
  Result<http::Client> client = updater_http_client(s, o);
  if (!client) return fail(std::move(client).error());
  return UpdateClient{std::move(*client),
                      session->server_url,
                      std::move(*origin),
                      std::move(endpoint),
                      {{"Authorization", "Bearer " + session->token}},
                      o.request_timeout};
}

// Three results: an error, an empty optional when nothing newer is offered, or the update to keep.
// Both references must outlive the co_await, as this coroutine goes on reading them after it has
// been suspended.
runtime::Task<Result<std::optional<PendingUpdate>>> fetch_update(const UpdateClient& client,
                                                                 const UpdaterOptions& o) {
  http::Request req("GET", client.endpoint);
  for (const auto& [name, value] : client.headers) req.header(name, value);
  req.header("Accept", "application/json");
  req.timeout = client.timeout;
  Result<http::Stream> stream = co_await open_guarded(client.http, std::move(req), client.server);
  if (!stream) co_return fail(std::move(stream).error());
  const int status = stream->status();
  // Must come before the range test below: 204 is a success too, and its empty body would then be
  // parsed as a release record and fail.
  if (status == 204) co_return std::optional<PendingUpdate>();
  if (status < 200 || status > 299) {
    co_return fail(Error("Could not fetch a valid release JSON from the remote")
                       .caused_by(Error("the server answered " + status_text(status))));
  }
  Result<std::string> body = co_await stream->read_all();
  if (!body) co_return fail(std::move(body).error());
  Result<ReleaseRecord> rec = read_release(*body, o.platform);
  if (!rec) co_return fail(std::move(rec).error());
  // When the running version can't be parsed there is nothing to compare with, and whatever valid
  // release the server names is offered.
  std::optional<Semver> current = parse_semver(running(o));
  if (current && compare_semver(rec->semver, *current) <= 0) {
    co_return std::optional<PendingUpdate>();
  }
  PendingUpdate u;
  u.version = rec->version;
  u.notes = rec->notes;
  u.download_url = rec->url;
  u.signature = rec->signature;
  // The answer is kept whole, so fields of the record that aren't copied above stay available to
  // whoever takes the update. The move comes after the last read of the body.
  u.raw_json = std::move(*body);
  u.server_url = client.server_url;
  u.headers = client.headers;
  u.timeout = client.timeout;
  co_return u;
}

ShellUpdater::ShellUpdater(Supervisor& s, UpdaterOptions o) : s_(s), o_(std::move(o)) {}

runtime::Task<void> ShellUpdater::check_for_update(bool user_started) {
  if (!s_.begin_update_check(user_started)) co_return;
  // Only a starting value: both branches of the build_updater test below replace it before it is
  // read.
  Result<std::optional<PendingUpdate>> found = fail("");
  if (!o_.keys) {
    // Whatever the server offers, this build would refuse to install it: every check,
    // the background ones too, ends in saying so instead of announcing it.
    const std::string text(kNoUpdateKeys);
    logging::logger(logging::kUpdateTarget).warn("update check failed: {}", text);
    supervisor::UpdateState failed = us::Failed{text, us::UpdateStep::Check};
    // The outer optional says whether to write the slot, the inner one what to write. Empty
    // outside leaves the slot alone; set outside and empty inside, as for an up-to-date answer,
    // clears it.
    std::optional<std::optional<PendingUpdate>> slot_unchanged;
    co_await s_.settle_update_check(std::move(failed), std::move(slot_unchanged));
    co_return;
  }
  if (Result<UpdateClient> client = build_updater(s_, o_)) {
    found = co_await fetch_update(*client, o_);
  } else {
    found = fail(std::move(client).error());
  }
  if (!found) {
    const std::string text = found.error().text();
    logging::logger(logging::kUpdateTarget).warn("update check failed: {}", text);
    // A background failure ends with the log line: an update offered earlier stays both announced
    // and pending.
    if (user_started) {
      // Arguments of a coroutine call are built as named values first: g++ 12 destroys
      // temporaries of a co_await expression too early.
      supervisor::UpdateState failed = us::Failed{text, us::UpdateStep::Check};
      std::optional<std::optional<PendingUpdate>> slot_unchanged;
      co_await s_.settle_update_check(std::move(failed), std::move(slot_unchanged));
    }
    co_return;
  }
  if (!*found) {
    // A wall clock set before 1970 gives a negative time, which is stored as 0.
    supervisor::UpdateState up_to_date = us::UpToDate{std::max<int64_t>(0, s_.clock().wall_ms())};
    std::optional<std::optional<PendingUpdate>> empty_slot{std::optional<PendingUpdate>()};
    co_await s_.settle_update_check(std::move(up_to_date), std::move(empty_slot));
    co_return;
  }
  // Copied before the move into the slot below, since the notification still needs it afterwards.
  const std::string version = (*found)->version;
  supervisor::UpdateState available = us::Available{version, (*found)->notes};
  std::optional<std::optional<PendingUpdate>> slot{std::move(*found)};
  const bool written = co_await s_.settle_update_check(std::move(available), std::move(slot));
  // The order counts: the version is marked as notified only when a background check's result was
  // really written. A manual check, or one whose result was turned away, leaves the announcement
  // for a later round.
  if (!written || user_started || !s_.mark_update_notified(version)) co_return;
  if (shell::Notifier* n = s_.notifier()) {
    // The notification server may be slow to answer: off the workers. A failure is
    // ignored.
    auto show = [n, &version] {
      (void)n->notify("Zorv Sync " + version + " is available",
                      "Choose Update in Zorv Sync (or its tray menu) to install it.");
    };
    // The lambda refers to the local version string; awaiting the blocking call keeps this frame,
    // and so the string, alive until it returns.
    co_await runtime::run_blocking(s_.shell_runtime().blocking_pool(), show);
  }
}

runtime::Task<void> ShellUpdater::run_update_checks() {
  // The installer that started this version, and older ones, are done with.
  auto tidy = [this] {
    return remove_old_installers(s_.state_dir(), running(o_),
                                 o_.executable.empty() ? current_executable() : o_.executable);
  };
  // Files that can't be removed are only logged, and the rounds start regardless.
  for (const Error& e : co_await runtime::run_blocking(s_.shell_runtime().blocking_pool(), tidy)) {
    logging::logger(logging::kUpdateTarget).warn("old installers stay: {}", e.text());
  }
  co_await s_.clock().sleep_for(o_.first_check_delay);
  while (true) {
    // Asked anew in each round, so a later sign-in is picked up without a restart. The temporary
    // from lock_state() ends with the condition and isn't held during the check.
    if (s_.lock_state()->signed_in()) {
      co_await check_for_update(false);
      s_.refresh_profile();
    }
    // The sleep starts once the check has ended, so a slow check pushes the next round back and
    // two rounds of this loop can't overlap.
    co_await s_.clock().sleep_for(o_.check_interval);
  }
}

runtime::Task<Result<void>> ShellUpdater::install_update() {
  co_return co_await install_offered_update(s_, o_);
}

}  // namespace zorv::update
