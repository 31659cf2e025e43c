// Helpers of the transfer-job tests: a runtime for the jobs, a client of the suite's
// test server, files in a temporary pair folder, and readers of the server's record.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/client.h"
#include "engine/test_support.h"
#include "engine/transfers/job_runner.h"
#include "engine/transfers/transfer_job.h"
#include "harness/test_server.h"
#include "platform/fs.h"
#include "platform/test_files.h"
#include "runtime/runtime.h"

namespace zorv::engine::testing {

using zorv::testing::read_file;
using zorv::testing::write_file;

// Bytes that differ from position to position, so that a splice shows.
inline std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + i / 251) % 256);
  return s;
}

inline int64_t mtime_of(const std::filesystem::path& p) {
  Result<platform::FileAttrs> a = platform::stat_path(p, platform::Follow::No);
  if (!a) throw std::runtime_error("no file at " + p.string());
  return a->mtime_ms;
}

class JobsTest : public ServerSuite {
 protected:
  api::ApiClient client() {
    api::ApiClientOptions options;
    options.proxies = http::ProxySettings{};
    Result<api::ApiClient> c = api::new_api_client(server().url(), token_, std::move(options));
    if (!c) throw std::runtime_error(c.error().text());
    return std::move(*c);
  }

  // Runs the coroutine that make() gives on the jobs' runtime and waits for it.
  template <class F>
  auto run(F make) {
    return rt_.block_on(std::move(make));
  }

  JobOutput run_one(TransferJob job, uint64_t index = 0) {
    api::ApiClient api = client();
    return run([&]() { return run_job(env(), api, index, std::move(job)); });
  }

  JobEnv env() { return JobEnv::of(rt_); }
  const std::filesystem::path& folder() const { return dir_.path(); }

  // The fields of an upload of the local file `rel` into the server folder "/P".
  UploadFields upload_of(const std::string& rel) {
    std::filesystem::path p = folder() / rel;
    UploadFields f;
    f.local_path = p;
    f.parent_path = "/P";
    f.name = rel;
    f.sha256 = zorv::testing::sha256_hex(read_file(p));
    f.size = std::filesystem::file_size(p);
    f.mtime = mtime_of(p);
    return f;
  }

  // The requests the server saw whose path begins with `prefix`, in order.
  std::vector<zorv::testing::RecordedRequest> requests_under(const std::string& prefix) {
    std::vector<zorv::testing::RecordedRequest> out;
    for (zorv::testing::RecordedRequest& r : server().requests()) {
      if (r.path.starts_with(prefix)) out.push_back(std::move(r));
    }
    return out;
  }

  template <class T>
  static const T& result_as(const JobOutput& out) {
    const T* r = std::get_if<T>(&out.result);
    if (r == nullptr) {
      std::string what = "the job ended with result " + std::to_string(out.result.index());
      if (const auto* p = std::get_if<ItemProblem>(&out.result)) what += ": " + p->text;
      if (const auto* f = std::get_if<JobFailed>(&out.result)) what += ": " + f->error.text();
      throw std::runtime_error(what);
    }
    return *r;
  }

  // A session upload of the local file `rel` into "/P", with this fixture's progress
  // watches.
  SessionUploadJob session_of(const std::string& rel) {
    SessionUploadJob j;
    j.file = upload_of(rel);
    j.pair_id = "p1";
    j.rel = rel;
    j.progress = ProgressHandles{progress_.sender, transfer_.sender};
    j.command_waiting = runtime::make_shared_flag();
    return j;
  }

  runtime::Watch<std::optional<Progress>> progress_ =
      runtime::Watch<std::optional<Progress>>::make(std::nullopt);
  runtime::Watch<std::optional<TransferProgress>> transfer_ =
      runtime::Watch<std::optional<TransferProgress>>::make(std::nullopt);
  zorv::testing::TempDir dir_;
  // Last, so that it ends (and every task with it) before the rest goes.
  runtime::Runtime rt_;
};

}  // namespace zorv::engine::testing
