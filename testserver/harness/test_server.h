// Tests' handle on the project's test server: starts the executable on a port it picks,
// sets trees, users, faults and settings up through the server's /_test/ routes, and
// reads back the requests the server saw. The server ends with this object (its
// standard input closes) and when the test process ends.
//
// Failures of set-up calls throw std::runtime_error, which fails the test.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv::testing {

// One request as the server saw it. The Authorization value is never kept: `auth` is
// "none", "bearer:{username}", "bearer:invalid" or "other".
struct RecordedRequest {
  int64_t seq = 0;
  std::string method;
  std::string path;
  std::string query;  // raw, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  uint64_t body_size = 0;
  std::string body;
  std::string auth;
  int status = 0;
  std::string ended;  // "open", "complete" or "aborted"
  uint64_t bytes_sent = 0;
  int peer_port = 0;  // the client's port: tells connections apart

  // The first value of a header (names compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

class TestServer {
 public:
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string url() const;

  // A request to the server's set-up routes; the reply body as JSON.
  nlohmann::json call(const std::string& method, const std::string& path_and_query,
                      const std::string& body = {});

  // Users and tokens.
  int64_t add_user(const std::string& username, const std::string& password,
                   std::optional<std::string> two_factor_code = std::nullopt);
  std::string issue_token(const std::string& username);
  // An empty token leaves the user without a picture.
  void set_avatar(const std::string& username, const std::string& token, const std::string& bytes);

  // The tree; items are returned as the interface writes them.
  nlohmann::json put_file(const std::string& path, const std::string& content, int64_t mtime = 0);
  nlohmann::json mkdir(const std::string& path);
  void remove(const std::string& path);
  nlohmann::json rename(const std::string& path, const std::string& name);
  nlohmann::json move(const std::string& path, const std::string& to_folder);
  // The item at the path, or null.
  nlohmann::json stat(const std::string& path);
  std::string content(const std::string& path);
  // Every item but the root, in path order.
  nlohmann::json tree();

  // Faults (see testserver/src/faults.h for the rule's keys). Clearing them also lets
  // every held request go on.
  void add_fault(const nlohmann::json& rule);
  void clear_faults();
  // Lets the requests held under `hold` go on, and later ones at once.
  void release(const std::string& hold);

  // Settings: version, partSize, quickTransfers, pageSize, changesPageSize,
  // hashesInEntries, cursorPrefix, pagePrefix, deletionsTopOnly, uploadLifetimeMs, and how event
  // streams are written: eventsHello (greet new streams), eventsCrlf (lines end in "\r\n"),
  // eventsExtras (a comment, "id:" and "retry:" line in every event), eventsSplit (write
  // events in pieces of this many bytes, cutting characters too).
  void configure(const nlohmann::json& settings);
  // Forgets the change history: every cursor given out so far is answered 410.
  void reset_changes();
  // Back to an empty server.
  void reset();

  // The event stream. Each call gives how many open streams it reached.
  size_t publish_event(const std::string& name, const std::string& data);
  size_t publish_raw(const std::string& text);  // written as it is
  size_t close_event_streams();                 // each ends normally
  size_t event_streams();                       // open now
  // Waits until exactly `n` streams are open; throws when that takes over 20 s.
  void wait_for_event_streams(size_t n);

  // Conflicts and devices. Resolving announces the conflict on the event stream.
  nlohmann::json resolve_conflict(const std::string& id, const std::string& resolution, int64_t at);
  void add_device(const nlohmann::json& device);  // {"id", "name", "pairs": [...]}
  // The reports devices sent, by device id, as they sent them.
  nlohmann::json device_reports();

  // The update endpoint answers `status` with `body` as it is; clear_update: 204 again.
  void set_update(const std::string& body, int status = 200);
  void clear_update();
  // GET /downloads/{name} answers with the bytes (chunked: without a Content-Length).
  void put_installer(const std::string& name, const std::string& bytes, bool chunked = false);

  // Makes every upload session expire now.
  void expire_uploads();

  std::vector<RecordedRequest> requests();
  // The requests to one path, in order.
  std::vector<RecordedRequest> requests_to(std::string_view path);
  void clear_requests();
  // Waits until a recorded request to `path` is no longer open and gives it; throws
  // when none ends within the limit.
  RecordedRequest wait_until_ended(std::string_view path,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  int pid_ = -1;
  int stdin_fd_ = -1;
  uint16_t port_ = 0;
  std::filesystem::path data_dir_;
};

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(const std::string& bytes);

// Where the test server's executable is.
std::filesystem::path test_server_executable();

// A folder that is removed with this object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zorv::testing
