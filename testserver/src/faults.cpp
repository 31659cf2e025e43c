/*
 * Keeps two things apart, each under its own lock: the fault rules, which take() matches against a
 * request, and the log of requests, which is filled in as answers proceed. A fault may name a
 * hold, and wait_released() blocks its thread until release() gives that name or clear() drops
 * everything.
 */
#include "faults.h"

#include <algorithm>

namespace zorv::testserver {

// The whole rule is read before the lock is taken, so a value of the wrong type throws without
// leaving half a rule behind. By default a rule fits any method and path and works once.
void Faults::add(const nlohmann::json& j) {
  Rule r;
  r.method = j.value("method", "");
  r.path = j.value("path", "*");
  if (j.contains("params")) {
    for (auto& [k, v] : j["params"].items()) r.params.emplace(k, v.get<std::string>());
  }
  r.skip = j.value("skip", 0);
  r.times = j.value("times", 1);
  FaultAction& a = r.action;
  if (j.contains("status")) a.status = j["status"].get<int>();
  a.body = j.value("body", "");
  a.content_type = j.value("contentType", "application/json");
  if (j.contains("headers")) {
    for (auto& [k, v] : j["headers"].items()) a.headers.emplace_back(k, v.get<std::string>());
  }
  a.delay_ms = j.value("delayMs", 0);
  if (j.contains("cutAfter")) a.cut_after = j["cutAfter"].get<size_t>();
  a.slow_chunk = j.value("slowChunk", size_t{0});
  a.slow_interval_ms = j.value("slowIntervalMs", 0);
  a.redirects = j.value("redirects", 0);
  a.redirect_status = j.value("redirectStatus", 302);
  if (j.contains("contentRange")) a.content_range = j["contentRange"].get<std::string>();
  if (j.contains("extraEntries")) a.extra_entries = j["extraEntries"];
  a.drop_entries = j.value("dropEntries", false);
  if (j.contains("declaredLength")) a.declared_length = j["declaredLength"].get<size_t>();
  a.hold = j.value("hold", "");
  std::lock_guard<std::mutex> l(mu_);
  rules_.push_back(std::move(r));
}

void Faults::clear() {
  {
    std::lock_guard<std::mutex> l(mu_);
    rules_.clear();
    released_.clear();
    ++clears_;
  }
  released_cv_.notify_all();
}

void Faults::wait_released(const std::string& name) {
  std::unique_lock<std::mutex> l(mu_);
  // clear() empties released_, so a waiter couldn't see it by name; the changed count is what lets
  // it go.
  const uint64_t clears = clears_;
  released_cv_.wait(l, [&] { return clears_ != clears || released_.contains(name); });
}

void Faults::release(const std::string& name) {
  {
    std::lock_guard<std::mutex> l(mu_);
    released_.insert(name);
  }
  released_cv_.notify_all();
}

// Rules are tried in the order they were added, and the first that fits and has no skips left is
// used. With skip 1 and times 2, the first matching request passes on to later rules, the second
// and third get the fault, and the third removes the rule. A times of 0 never runs out.
std::optional<FaultAction> Faults::take(const std::string& method, const std::string& path,
                                        const std::multimap<std::string, std::string>& params) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    Rule& r = *it;
    if (!r.method.empty() && r.method != method) continue;
    bool match = r.path == "*" ||
                 (r.path.ends_with('*') ? path.starts_with(r.path.substr(0, r.path.size() - 1))
                                        : path == r.path);
    // Each parameter of the rule must occur with its value, among repeats if need be; other
    // parameters of the request don't matter.
    for (const auto& [k, v] : r.params) {
      auto [first, last] = params.equal_range(k);
      match = match && std::any_of(first, last, [&](const auto& p) { return p.second == v; });
    }
    if (!match) continue;
    if (r.skip > 0) {
      --r.skip;
      continue;
    }
    // Copied first, because erasing the rule ends the life of what `r` refers to.
    FaultAction a = r.action;
    if (r.times > 0 && --r.times == 0) rules_.erase(it);
    return a;
  }
  return std::nullopt;
}

int64_t RequestLog::add(Recorded r) {
  std::lock_guard<std::mutex> l(mu_);
  r.seq = next_++;
  records_.push_back(std::move(r));
  return records_.back().seq;
}

// Records are kept in the order of their numbers, which have no gaps since the last
// clear(): a streamed answer that reports its bytes after every event finds its record
// at once instead of walking past every request made since it began.
Recorded* RequestLog::find(int64_t seq) {
  // Call with mu_ held, and use the pointer only while it is. clear() doesn't restart the
  // numbering, so with records 8 to 10 left, 9 gives index 1, while a late report for 5, cleared
  // before, gives null.
  if (records_.empty() || seq < records_.front().seq) return nullptr;
  const auto at = static_cast<size_t>(seq - records_.front().seq);
  return at < records_.size() ? &records_[at] : nullptr;
}

void RequestLog::answered(int64_t seq, int status, bool complete) {
  std::lock_guard<std::mutex> l(mu_);
  if (Recorded* r = find(seq)) {
    r->status = status;
    // Only an open record is completed, so an "aborted" set by ended() stays. Without `complete`
    // the record stays open until ended() is called.
    if (complete && r->ended == "open") r->ended = "complete";
  }
}

void RequestLog::ended(int64_t seq, bool complete, uint64_t bytes_sent) {
  std::lock_guard<std::mutex> l(mu_);
  if (Recorded* r = find(seq)) {
    r->ended = complete ? "complete" : "aborted";
    r->bytes_sent = bytes_sent;
  }
}

// Updates the count while the answer is still running; the state isn't touched.
void RequestLog::sent(int64_t seq, uint64_t bytes_sent) {
  std::lock_guard<std::mutex> l(mu_);
  if (Recorded* r = find(seq)) r->bytes_sent = bytes_sent;
}

nlohmann::json RequestLog::dump() const {
  std::lock_guard<std::mutex> l(mu_);
  nlohmann::json out = nlohmann::json::array();
  for (const Recorded& r : records_) {
    nlohmann::json headers = nlohmann::json::array();
    // Pairs in a list, not an object, which would lose repeated header names.
    for (const auto& [k, v] : r.headers) headers.push_back({k, v});
    out.push_back({{"seq", r.seq},
                   {"method", r.method},
                   {"path", r.path},
                   {"query", r.query},
                   {"headers", headers},
                   {"bodySize", r.body_size},
                   {"body", r.body},
                   {"auth", r.auth},
                   {"status", r.status},
                   {"ended", r.ended},
                   {"bytesSent", r.bytes_sent},
                   {"peerPort", r.peer_port}});
  }
  return out;
}

void RequestLog::clear() {
  std::lock_guard<std::mutex> l(mu_);
  records_.clear();
}

}  // namespace zorv::testserver
