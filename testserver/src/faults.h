// Fault switches and the record of requests.
//
// A fault rule, as tests send it (every key optional):
//   {"method": "GET", "path": "/api/v1/files/content" | "/api/v1/files*" | "*",
//    "params": {"path": "/P/docs"},   only requests with these query parameters
//    "skip": 0,            let this many matching requests pass first
//    "times": 1,           apply to this many (-1: every one)
//    "status": 500, "body": "...", "contentType": "application/json",
//                          answer at once with this status and body
//    "headers": {"ETag": "..."},      set on the answer (a normal one too)
//    "delayMs": 0,         wait before answering
//    "cutAfter": 100,      send this many body bytes, then close the connection
//    "slowChunk": 10, "slowIntervalMs": 50,   send the body in pieces with pauses
//    "redirects": 3, "redirectStatus": 302,   answer with a chain of redirects that
//                          ends at the same URL (served normally then)
//    "contentRange": "bytes 5-9/10",  replace the Content-Range of a partial answer
//    "extraEntries": [{...}],         items added to the "entries" of a listing page or
//                          the "changes" of a change page, as they are written
//    "dropEntries": true,             a listing page answered with no "entries" (and no
//                          "nextPage"): a listing that lies about a folder's contents
//    "declaredLength": 10,            the Content-Length announced, whatever the body's
//                          length: a longer body is sent whole anyway, a shorter one is
//                          followed by a closed connection
//    "hold": "name"}       keep the request (after recording it, before answering it)
//                          until the test releases that name, so that the test changes
//                          things while the request is known to be on its way
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv::testserver {

struct FaultAction {
  std::optional<int> status;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;
  std::optional<size_t> cut_after;
  size_t slow_chunk = 0;
  int slow_interval_ms = 0;
  int redirects = 0;
  int redirect_status = 302;
  std::optional<std::string> content_range;
  nlohmann::json extra_entries;  // null or an array
  bool drop_entries = false;
  std::optional<size_t> declared_length;
  std::string hold;  // empty: none

  bool shapes_body() const {
    return cut_after.has_value() || slow_chunk > 0 || declared_length.has_value();
  }
};

class Faults {
 public:
  void add(const nlohmann::json& rule);
  void clear();
  // The action of the first rule that matches and is due, counting the request.
  std::optional<FaultAction> take(const std::string& method, const std::string& path,
                                  const std::multimap<std::string, std::string>& params = {});
  // Waits until `name` is released (at once when it already is).
  void wait_released(const std::string& name);
  // Lets every request held under `name` go on, and every later one at once.
  void release(const std::string& name);

 private:
  struct Rule {
    std::string method;
    std::string path;
    std::map<std::string, std::string> params;
    int skip = 0;
    int times = 1;
    FaultAction action;
  };
  std::mutex mu_;
  std::vector<Rule> rules_;
  // Held names released so far; clear() releases every request still held.
  std::set<std::string> released_;
  uint64_t clears_ = 0;
  std::condition_variable released_cv_;
};

// One request as the server saw it. The Authorization value is never kept: `auth`
// says what it was ("none", "bearer:{username}", "bearer:invalid", "other").
struct Recorded {
  int64_t seq = 0;
  std::string method;
  std::string path;
  std::string query;  // the raw query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  uint64_t body_size = 0;
  std::string body;  // the first 64 KiB
  std::string auth;
  int status = 0;
  std::string ended = "open";  // "complete" or "aborted" once the answer was sent
  uint64_t bytes_sent = 0;     // body bytes of a streamed answer
  int peer_port = 0;           // the client's port: tells connections apart
};

class RequestLog {
 public:
  int64_t add(Recorded r);
  void answered(int64_t seq, int status, bool complete);
  void ended(int64_t seq, bool complete, uint64_t bytes_sent);
  void sent(int64_t seq, uint64_t bytes_sent);
  nlohmann::json dump() const;
  void clear();

 private:
  Recorded* find(int64_t seq);
  mutable std::mutex mu_;
  std::vector<Recorded> records_;
  int64_t next_ = 1;
};

}  // namespace zorv::testserver
