// The install flow: the offered update downloaded, checked twice and handed to the
// installer.
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "logging/log.h"
#include "model/json_read.h"
#include "runtime/blocking.h"
#include "supervisor/supervisor.h"
#include "update/installer.h"
#include "update/minisign.h"
#include "update/pq_signature.h"
#include "update/semver.h"
#include "update/updater.h"

namespace zorv::update {

using supervisor::PendingUpdate;
using supervisor::Supervisor;
namespace us = supervisor::update_state;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Gives the install's claim back when the run ends, however it ends.
struct Claim {
  Supervisor& s;
  ~Claim() { s.release_install_claim(); }
};

std::string size_text(uint64_t bytes) {
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// The whole body of the download, with "downloading" states: the first chunk at once,
// then at most one per report interval.
runtime::Task<Result<Bytes>> fetch_file(Supervisor& s, const UpdaterOptions& o,
                                        const PendingUpdate& u) {
  std::optional<Origin> server = origin_of(u.server_url);
  if (!server) co_return fail("the server address " + u.server_url + " isn't http or https");
  Result<http::Client> client = updater_http_client(s, o);
  if (!client) co_return fail(std::move(client).error());
  http::Request req("GET", u.download_url);
  for (const auto& [name, value] : u.headers) req.header(name, value);
  if (!req.find_header("Accept")) req.header("Accept", "application/octet-stream");
  // The bytes as sent: the size limit and the progress count what arrives.
  req.header("Accept-Encoding", "identity");
  // Both bounds: the check's time-out over the whole request, from connecting to the last
  // byte, so that a host dripping bytes can't keep the install claimed; and the stall
  // limit, which ends a silent one sooner.
  req.timeout = u.timeout;
  req.idle_limit = o.stall_limit;
  Result<http::Stream> stream = co_await open_guarded(*client, std::move(req), *server);
  if (!stream) co_return fail(std::move(stream).error());
  const int status = stream->status();
  if (status < 200 || status > 299) {
    co_return fail("Download request failed with status: `" + status_text(status) + "`");
  }
  const std::string too_large = "the update is larger than " + size_text(o.max_download);
  std::optional<uint64_t> total;
  if (const std::string* cl = stream->head().header("Content-Length")) {
    total = read_content_length(*cl);
  }
  if (total && *total > o.max_download) co_return fail(too_large);
  Bytes buffer;
  if (total) buffer.reserve(*total);
  runtime::Clock& clock = s.clock();
  runtime::Millis reported = clock.now() - runtime::Millis(1000);
  uint64_t done = 0;
  while (true) {
    Result<std::string> chunk = co_await stream->read_some();
    if (!chunk) co_return fail(std::move(chunk).error());
    if (chunk->empty()) break;
    done += chunk->size();
    if (done > o.max_download) co_return fail(too_large);
    if (const runtime::Millis now = clock.now(); now - reported >= kDownloadReportInterval) {
      reported = now;
      s.set_update_state(us::Downloading{u.version, done, total});
    }
    buffer.insert(buffer.end(), chunk->begin(), chunk->end());
  }
  co_return buffer;
}

// The minisign signature over the file, and the version it signs: the offered one, and
// above the oldest the release key may sign.
Result<void> check_minisign(const Bytes& file, const PendingUpdate& u, const UpdateKeys& keys) {
  Result<MinisignPublicKey> key = read_minisign_public_key_base64(keys.minisign_public_key);
  if (!key) return fail(std::move(key).error());
  Result<std::string> minisig = read_minisig_base64(u.signature);
  if (!minisig) return fail(std::move(minisig).error());
  Result<MinisignVerified> ok = verify_minisign(file, *minisig, *key);
  if (!ok) return fail(std::move(ok).error());
  Result<std::string> signed_v = signed_version(ok->trusted_comment);
  if (!signed_v) return fail(std::move(signed_v).error());
  std::optional<Semver> v = parse_semver(*signed_v);
  if (!v) return fail("the signed version " + *signed_v + " isn't a semantic version");
  if (*signed_v != u.version) {
    return fail("the signed version " + *signed_v + " isn't the offered version " + u.version);
  }
  if (compare_semver(*v, *parse_semver(kOldestSignedVersion)) <= 0) {
    return fail("the signed version " + *signed_v + " isn't above " +
                std::string(kOldestSignedVersion));
  }
  return {};
}

// The "pqSignature" text of the release, or kNoPqSignature.
Result<std::string> pq_signature_of(const std::string& raw_json) {
  Result<json::Value> v = json::parse(raw_json);
  if (!v || v->type != json::Value::Type::Object) return fail(std::string(kNoPqSignature));
  const json::Value* sig = v->find("pqSignature");
  if (sig == nullptr || sig->type != json::Value::Type::String) {
    return fail(std::string(kNoPqSignature));
  }
  return sig->text;
}

void end_process(pid_t) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  ::_exit(0);
}

// Steps from the "downloading" state to the installer's start. `op` holds the operation
// lock from the engine's stop on, so that nothing starts an engine before the installer
// runs; the caller keeps it over its failure handling.
runtime::Task<Result<void>> download_and_install(Supervisor& s, const UpdaterOptions& o,
                                                 PendingUpdate u,
                                                 std::optional<runtime::Semaphore::Permit>& op) {
  if (!parse_semver(u.version)) {
    co_return fail("the offered version \"" + u.version + "\" isn't a semantic version");
  }
  if (!o.keys) co_return fail(std::string(kNoUpdateKeys));
  const std::string version = u.version;
  s.set_update_state(us::Downloading{version, 0, std::nullopt});
  Result<Bytes> file = co_await fetch_file(s, o, u);
  if (file) {
    if (Result<void> signed_ok = check_minisign(*file, u, *o.keys); !signed_ok) {
      file = fail(std::move(signed_ok).error());
    }
  }
  if (!file) co_return fail(std::move(file).error().wrap("downloading the update"));
  Result<std::string> pq = pq_signature_of(u.raw_json);
  if (!pq) co_return fail(std::move(pq).error());
  if (Result<void> ok = verify_pq_signature(*file, *pq, o.keys->pq_public_key); !ok) {
    co_return fail(std::move(ok).error().wrap("checking the update"));
  }

  s.set_update_state(us::Installing{version});
  logging::logger(logging::kUpdateTarget).info("installing Zorv Sync {}", version);
  op = co_await s.op_lock().acquire();
  co_await s.stop_engine();
  auto write = [&s, &version, &file] { return write_installer(s.state_dir(), version, *file); };
  Result<std::filesystem::path> installer =
      co_await runtime::run_blocking(s.shell_runtime().blocking_pool(), write);
  if (!installer) co_return fail(std::move(installer).error().wrap("starting the installer"));
  file->clear();
  file->shrink_to_fit();
  if (o.hooks.release_instance_lock) o.hooks.release_instance_lock();
  Result<pid_t> pid =
      start_installer(*installer, o.executable.empty() ? current_executable() : o.executable);
  if (!pid) {
    if (o.hooks.retake_instance_lock) {
      if (Result<void> back = o.hooks.retake_instance_lock(); !back) {
        logging::logger(logging::kUpdateTarget)
            .error("can't take the single-instance lock back: {}", back.error().text());
      }
    }
    remove_installer(*installer);
    co_return fail(std::move(pid).error().wrap("starting the installer"));
  }
  (o.hooks.exit_process ? o.hooks.exit_process : end_process)(*pid);
  co_return Result<void>{};
}

}  // namespace

runtime::Task<Result<void>> install_offered_update(Supervisor& s, const UpdaterOptions& o) {
  if (!s.claim_install()) co_return Result<void>{};
  Claim claim{s};
  std::optional<PendingUpdate> update = co_await s.take_pending_update();
  if (!update) {
    Result<UpdateClient> client = build_updater(s, o);
    if (!client) co_return fail(std::move(client).error());
    Result<std::optional<PendingUpdate>> found = co_await fetch_update(*client, o);
    if (!found) co_return fail(std::move(found).error());
    if (!*found) co_return fail(std::string(kAlreadyUpToDate));
    update = std::move(**found);
  }
  std::optional<runtime::Semaphore::Permit> op;
  Result<void> done = co_await download_and_install(s, o, std::move(*update), op);
  if (done) co_return done;
  const std::string text = done.error().text();
  logging::logger(logging::kUpdateTarget).error("update failed: {}", text);
  s.set_update_state(us::Failed{text, us::UpdateStep::Install});
  auto restart = [&s] { s.restart_engine(); };
  co_await runtime::run_blocking(s.shell_runtime().blocking_pool(), restart);
  co_return done;
}

}  // namespace zorv::update
