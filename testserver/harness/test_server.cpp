/*
 * Runs the test server as a child process and drives it over HTTP on 127.0.0.1. The constructor
 * makes a data folder, spawns the executable with pipes on its standard input and output, and
 * reads the chosen port from the first line it prints. After that the set-up methods build a path,
 * query and body and hand them to call(), which throws on failure; content() talks to the server
 * itself because it needs raw bytes. The wait_ methods poll through the same requests. The child's
 * life hangs on the write end of its input pipe, which this object keeps until its destructor.
 */
#include "test_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "src/util.h"

// POSIX has programs declare this variable themselves; it passes the test's environment on to the
// child.
extern char** environ;

namespace zorv::testing {
namespace {

std::string encode(const std::string& s) { return testserver::encode_component(s, "/"); }

// mkdtemp replaces the six X's in place, so the template has to be a writable string:
// "/tmp/zorv-test-XXXXXX" may become "/tmp/zorv-test-a1B2c3". An empty TMPDIR counts as unset.
std::filesystem::path make_temp_dir(const char* prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative values, which a plain char above 127 can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::string sha256_hex(const std::string& bytes) { return testserver::sha256_hex(bytes); }

std::filesystem::path test_server_executable() {
  // A non-empty environment variable wins over the path built in at compile time.
  if (const char* p = std::getenv("ZORV_TESTSERVER"); p && *p) return p;
  return ZORV_TESTSERVER_PATH;
}

TempDir::TempDir() : path_(make_temp_dir("zorv-test-")) {}
TempDir::~TempDir() {
  // With an error code, remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TestServer::TestServer() {
  data_dir_ = make_temp_dir("zorv-testserver-");
  int in[2], out[2];
  // Close-on-exec keeps the child from inheriting all four descriptors. If it held a copy of
  // in[1], it would never see the end of its own standard input, and closing ours wouldn't stop
  // it.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 don't carry the close-on-exec flag, so these two stay open in the
  // child.
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  std::string exe = test_server_executable().string();
  std::string data = data_dir_.string();
  char* argv[] = {exe.data(), const_cast<char*>("--data"), data.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so rc is tested and not errno.
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // The child's ends are closed here by now, whether or not it started. While out[1] stayed open
  // in this process, the read below couldn't report end of file for a child that exited without
  // printing.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("couldn't start " + exe);
  }
  pid_ = pid;
  stdin_fd_ = in[1];
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  // The line may arrive in pieces, so they are gathered until a newline. The 30 s limit is for
  // each piece, not for the whole line. A timeout, an error or end of file leaves the loop, and
  // the prefix check below decides.
  while (line.find('\n') == std::string::npos) {
    if (poll(&p, 1, 30000) <= 0) break;
    char buf[64];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // For "port 40123\n", rfind from position 0 tests just the prefix, substr(5) leaves "40123\n",
  // and stoi stops at the newline.
  if (line.rfind("port ", 0) != 0) throw std::runtime_error("the test server didn't start");
  port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
}

// Closing the pipe gives the child end of file, its signal to exit. It then has up to 500 waits of
// 10 ms, about 5 s, before it is killed. The data folder goes last, when the child no longer
// writes to it.
TestServer::~TestServer() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    int status = 0;
    for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Zero means the child is still running. If the loop has already reaped it, this call gives
    // -1, so no signal goes to a process id that may have been reused.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(data_dir_, ec);
}

std::string TestServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Sends one request on a client of its own, so calls share no connection. A method other than GET,
// POST or PUT goes out as DELETE, and the body is sent with POST and PUT only. Throws when no
// answer comes or the status is outside 200 to 299.
nlohmann::json TestServer::call(const std::string& method, const std::string& path_and_query,
                                const std::string& body) {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(30);
  const char* p = path_and_query.c_str();
  httplib::Result r = method == "GET"    ? cli.Get(p)
                      : method == "POST" ? cli.Post(p, body, "application/octet-stream")
                      : method == "PUT"  ? cli.Put(p, body, "application/octet-stream")
                                         : cli.Delete(p);
  if (!r) throw std::runtime_error("test server unreachable: " + method + " " + path_and_query);
  if (r->status < 200 || r->status > 299) {
    throw std::runtime_error(method + " " + path_and_query + ": " + std::to_string(r->status) +
                             " " + r->body);
  }
  // With exceptions off, a reply that isn't JSON parses to a discarded value; it is then given as
  // a JSON string, so an empty reply becomes "".
  nlohmann::json j = nlohmann::json::parse(r->body, nullptr, false);
  return j.is_discarded() ? nlohmann::json(r->body) : j;
}

int64_t TestServer::add_user(const std::string& username, const std::string& password,
                             std::optional<std::string> two_factor_code) {
  nlohmann::json b = {{"username", username}, {"password", password}};
  // The key is left out, not sent as null, when the user has no code.
  if (two_factor_code) b["twoFactorCode"] = *two_factor_code;
  return call("POST", "/_test/users", b.dump())["id"].get<int64_t>();
}

std::string TestServer::issue_token(const std::string& username) {
  return call("POST", "/_test/tokens", nlohmann::json{{"username", username}}.dump())["token"];
}

void TestServer::set_avatar(const std::string& username, const std::string& token,
                            const std::string& bytes) {
  call("PUT", "/_test/avatar?username=" + encode(username) + "&token=" + encode(token), bytes);
}

void TestServer::set_update(const std::string& body, int status) {
  call("PUT", "/_test/update?status=" + std::to_string(status), body);
}
// Uses the route of set_update, but sends no status parameter and an empty body.
void TestServer::clear_update() { call("PUT", "/_test/update"); }
void TestServer::put_installer(const std::string& name, const std::string& bytes, bool chunked) {
  call("PUT", "/_test/installers?name=" + encode(name) + (chunked ? "&chunked=1" : ""), bytes);
}

nlohmann::json TestServer::put_file(const std::string& path, const std::string& content,
                                    int64_t mtime) {
  // The body carries the file's bytes unchanged, so the path and time travel in the query.
  return call("PUT", "/_test/files?path=" + encode(path) + "&mtime=" + std::to_string(mtime),
              content)["item"];
}

nlohmann::json TestServer::mkdir(const std::string& path) {
  return call("POST", "/_test/mkdir?path=" + encode(path))["item"];
}

void TestServer::remove(const std::string& path) {
  call("POST", "/_test/remove?path=" + encode(path));
}

nlohmann::json TestServer::rename(const std::string& path, const std::string& name) {
  return call("POST", "/_test/rename?path=" + encode(path) + "&name=" + encode(name))["item"];
}

nlohmann::json TestServer::move(const std::string& path, const std::string& to_folder) {
  return call("POST", "/_test/move?path=" + encode(path) + "&to=" + encode(to_folder))["item"];
}

nlohmann::json TestServer::stat(const std::string& path) {
  return call("GET", "/_test/stat?path=" + encode(path))["item"];
}

// Doesn't use call(), which would parse the reply: a file holding "123" would come back as a
// number. Anything but status 200 throws.
std::string TestServer::content(const std::string& path) {
  httplib::Client cli("127.0.0.1", port_);
  // As every other call: on a busy machine the server may take more than the client's
  // default 5 s to answer.
  cli.set_read_timeout(30);
  auto r = cli.Get(("/_test/content?path=" + encode(path)).c_str());
  if (!r || r->status != 200) throw std::runtime_error("no content at " + path);
  return r->body;
}

nlohmann::json TestServer::tree() { return call("GET", "/_test/tree")["items"]; }

void TestServer::add_fault(const nlohmann::json& rule) {
  call("POST", "/_test/faults", rule.dump());
}
void TestServer::clear_faults() { call("DELETE", "/_test/faults"); }
void TestServer::release(const std::string& hold) {
  call("POST", "/_test/faults/release", nlohmann::json{{"hold", hold}}.dump());
}
void TestServer::configure(const nlohmann::json& s) { call("PUT", "/_test/config", s.dump()); }
void TestServer::reset_changes() { call("POST", "/_test/changes/reset"); }
void TestServer::reset() { call("POST", "/_test/reset"); }
void TestServer::clear_requests() { call("DELETE", "/_test/requests"); }

size_t TestServer::publish_event(const std::string& name, const std::string& data) {
  return call("POST", "/_test/events",
              nlohmann::json{{"event", name}, {"data", data}}.dump())["streams"];
}

size_t TestServer::publish_raw(const std::string& text) {
  return call("POST", "/_test/events", nlohmann::json{{"raw", text}}.dump())["streams"];
}

size_t TestServer::close_event_streams() { return call("POST", "/_test/events/close")["streams"]; }

size_t TestServer::event_streams() { return call("GET", "/_test/events")["streams"]; }

// Polls every 5 ms. The count must match exactly, so this also serves to wait for streams to go
// away. The steady clock keeps the limit right when the system time is changed.
void TestServer::wait_for_event_streams(size_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (event_streams() != n) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the event streams didn't reach " + std::to_string(n));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

nlohmann::json TestServer::resolve_conflict(const std::string& id, const std::string& resolution,
                                            int64_t at) {
  return call("POST", "/_test/conflicts/resolve?id=" + encode(id) + "&resolution=" +
                          encode(resolution) + "&at=" + std::to_string(at))["conflict"];
}

void TestServer::add_device(const nlohmann::json& device) {
  call("POST", "/_test/devices", device.dump());
}

nlohmann::json TestServer::device_reports() { return call("GET", "/_test/devices")["devices"]; }

void TestServer::expire_uploads() { call("POST", "/_test/uploads/expire"); }

// Reads the keys that RequestLog::dump() writes; a key renamed there must be renamed here. Headers
// come as [name, value] pairs, which keeps repeated names and their order.
std::vector<RecordedRequest> TestServer::requests() {
  std::vector<RecordedRequest> out;
  nlohmann::json all = call("GET", "/_test/requests");
  for (const nlohmann::json& j : all["requests"]) {
    RecordedRequest r;
    r.seq = j["seq"];
    r.method = j["method"];
    r.path = j["path"];
    r.query = j["query"];
    for (const auto& h : j["headers"]) r.headers.emplace_back(h[0], h[1]);
    r.body_size = j["bodySize"];
    r.body = j["body"];
    r.auth = j["auth"];
    r.status = j["status"];
    r.ended = j["ended"];
    r.bytes_sent = j["bytesSent"];
    r.peer_port = j["peerPort"];
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<RecordedRequest> TestServer::requests_to(std::string_view path) {
  std::vector<RecordedRequest> out;
  // The temporary list lives until the loop ends, so its records can be moved out instead of
  // copied.
  for (RecordedRequest& r : requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

// Gives the first ended request in log order, which may be one from before this call; use
// clear_requests() first to wait for a new one. The log is read before the deadline is checked, so
// even a zero limit looks once.
RecordedRequest TestServer::wait_until_ended(std::string_view path,
                                             std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (RecordedRequest& r : requests_to(path)) {
      if (r.ended != "open") return r;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("no request to " + std::string(path) + " ended");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zorv::testing
