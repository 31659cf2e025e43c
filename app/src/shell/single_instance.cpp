/*
 * Keeps one running copy per state folder and passes later launches to it. A copy that gets the
 * lock binds the socket, then records its path in the lock file; once serving, it reads each
 * connection to its end on the main loop, calls the handler and answers. A later copy sends its
 * launch as JSON, closes its sending side and waits for that answer. If nobody listens, it tries
 * to claim the lock itself and repeats until one side succeeds or the deadline passes. The lock
 * must come before the socket, because binding removes whatever socket file is there.
 */
#include "shell/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include <glib-unix.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "platform/file_io.h"
#include "platform/fs.h"

namespace zorv::shell {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kHandOverLimit = std::chrono::seconds(30);
// A hand-over message is a command line and a folder; anything longer is refused.
constexpr size_t kMaxMessage = 256 * 1024;
// Sent only after the handler has returned, so receiving it means the launch was handled. The
// sender compares the whole text; a partial answer counts as a failure.
constexpr std::string_view kAnswer = "shown\n";

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // An equal length is refused too, because the copy below needs one more byte for the terminating
  // zero.
  if (p.size() >= sizeof addr.sun_path) return fail("the socket path " + p + " is too long");
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// Sends `message` and waits for the answer. ENOENT or ECONNREFUSED in the error: nobody
// listens (yet).
Result<void> send_launch(const InstancePaths& paths, const std::string& message,
                         Clock::time_point deadline) {
  ZORV_ASSIGN_OR_RETURN(sockaddr_un addr, socket_address(paths.socket));
  const platform::Fd socket_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = socket_fd.get();
  if (fd < 0) return fail(Error::from_errno(errno, "socket"));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(Error::from_errno(errno, "connect to " + paths.socket.string()));
  }
  for (size_t sent = 0; sent < message.size();) {
    // A send may take only part of the message, hence the loop. Without MSG_NOSIGNAL, a peer that
    // has closed would end this process with SIGPIPE instead of giving an error.
    const ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno, "send"));
    sent += static_cast<size_t>(n);
  }
  // The running copy takes the end of the stream as the end of the message. Without this, both
  // sides would wait for each other until the deadline.
  shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[64];
  while (answer.size() < kAnswer.size()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    // Clamped to zero because a negative timeout makes poll wait without limit. The time left is
    // worked out anew each round, so interruptions don't extend the wait.
    const int r = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return fail("the running copy of Zorv Sync didn't answer within 30 s");
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  if (answer != kAnswer) return fail("the running copy of Zorv Sync ended the hand-over");
  return {};
}

// The lock, or nothing when another copy holds it.
Result<std::optional<platform::LockFile>> take_lock(const std::filesystem::path& path) {
  Result<platform::LockFile> lock = platform::LockFile::open(path, 0600);
  if (!lock) return fail(std::move(lock).error().wrap("open " + path.string()));
  // Doesn't wait for a holder: false means another copy has the lock, which is a normal result
  // here and not an error.
  Result<bool> taken = lock->try_lock();
  if (!taken) return fail(std::move(taken).error().wrap("lock " + path.string()));
  if (!*taken) return std::nullopt;
  return std::move(*lock);
}

// Writes the socket's path into the lock file, where a later copy reads it whatever its
// own runtime folder is.
void record_socket(platform::LockFile& lock, const std::filesystem::path& socket) {
  (void)lock.replace_content(socket.string());
}

// The socket path the lock's holder wrote; nothing while it has written none yet.
std::optional<std::filesystem::path> recorded_socket(const std::filesystem::path& lock) {
  Result<platform::ReadFile> file = platform::ReadFile::open(lock, platform::Follow::No);
  if (!file) return std::nullopt;
  char buf[4096];
  const Result<size_t> n = file->read_at(0, buf, sizeof buf);
  if (!n || *n == 0) return std::nullopt;
  return std::filesystem::path(std::string(buf, *n));
}

Result<platform::Fd> listen_on(const std::filesystem::path& path) {
  ZORV_ASSIGN_OR_RETURN(sockaddr_un addr, socket_address(path));
  // We hold the lock: a socket file left here is a dead copy's.
  (void)platform::remove_file(path);
  platform::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fail(Error::from_errno(errno, "socket"));
  // Leaves the socket file at 0600 (0777 without 0177) from the moment bind creates it, with no
  // gap before a chmod. The mask belongs to the whole process, so it is put back at once.
  const mode_t old = umask(0177);
  const int bound = bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int bind_err = errno;
  umask(old);
  if (bound != 0 || listen(fd.get(), 16) != 0) {
    const int err = bound != 0 ? bind_err : errno;
    return fail(Error::from_errno(err, "listen on " + path.string()));
  }
  return fd;
}

}  // namespace

InstancePaths instance_paths(const std::filesystem::path& state_dir,
                             const std::filesystem::path& runtime_dir) {
  std::error_code ec;
  // Resolves symbolic links, so two spellings of one state folder give the same socket name. The
  // folder itself need not exist yet.
  std::filesystem::path key = std::filesystem::weakly_canonical(state_dir, ec);
  if (ec) key = std::filesystem::absolute(state_dir, ec);
  gchar* sum = g_compute_checksum_for_string(G_CHECKSUM_SHA256, key.c_str(), -1);
  // The name is 31 characters long (10 + 16 + 5), whatever the length of the state folder's path,
  // which helps the socket path fit into `sun_path`.
  const std::string name = "zorv-sync-" + std::string(sum, 16);
  g_free(sum);
  return {state_dir / kLockName, runtime_dir / (name + ".sock")};
}

std::filesystem::path user_runtime_dir() { return g_get_user_runtime_dir(); }

// The running copy's side: accepted connections, each read until its end on the main loop.
struct RunningInstance::Server {
  std::function<void(SecondLaunch)> handler;
  guint listen_source = 0;
  struct Peer {
    guint source = 0;
    std::string data;
  };
  // Open connections by descriptor. An entry here means that its source is still attached and its
  // descriptor still open; the destructor relies on both.
  std::map<int, Peer> peers;

  static gboolean on_listen(gint fd, GIOCondition, gpointer p) {
    auto* self = static_cast<Server*>(p);
    for (;;) {
      // Takes every waiting connection in one callback. The listening socket is non-blocking, so
      // accept4 fails when the queue is empty and the loop ends. Each connection is made
      // non-blocking as well, so that reading it can't stall the main loop.
      const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) break;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
        close(c);
        continue;
      }
      self->peers[c].source = g_unix_fd_add(c, G_IO_IN, &Server::on_peer, self);
    }
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_peer(gint fd, GIOCondition, gpointer p) {
    auto* self = static_cast<Server*>(p);
    Peer& peer = self->peers[fd];
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
    if (n > 0) {
      peer.data.append(buf, static_cast<size_t>(n));
      // Exactly 262144 bytes still pass. One more falls through with `n` above zero, so the
      // connection is closed without parsing or an answer, and the sender reports an ended
      // hand-over.
      if (peer.data.size() <= kMaxMessage) return G_SOURCE_CONTINUE;
    }
    // The end of the message (or an error or an oversized one): handle it and answer.
    std::string data = std::move(peer.data);
    // Erased before the handler runs and the descriptor is closed: the number may be reused by a
    // new connection, which must start with an empty entry. The source goes by the return value
    // below, so the destructor must not find it here.
    self->peers.erase(fd);
    if (n == 0) {
      if (std::optional<SecondLaunch> launch = parse(data)) {
        self->handler(std::move(*launch));
        (void)!send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
      }
    }
    close(fd);
    return G_SOURCE_REMOVE;
  }

  static std::optional<SecondLaunch> parse(const std::string& data) {
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // is refused by the next check.
    nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
    if (!j.is_object() || !j.contains("argv") || !j["argv"].is_array() || !j.contains("cwd") ||
        !j["cwd"].is_string()) {
      return std::nullopt;
    }
    SecondLaunch launch;
    for (const auto& a : j["argv"]) {
      if (!a.is_string()) return std::nullopt;
      launch.argv.push_back(a.get<std::string>());
    }
    launch.cwd = j["cwd"].get<std::string>();
    return launch;
  }

  ~Server() {
    if (listen_source != 0) g_source_remove(listen_source);
    for (auto& [fd, peer] : peers) {
      g_source_remove(peer.source);
      close(fd);
    }
  }
};

RunningInstance::RunningInstance(platform::LockFile lock, platform::Fd listen_fd)
    : lock_(std::move(lock)), listen_fd_(std::move(listen_fd)) {}

// The server's sources go before the socket they watch; the lock goes last.
RunningInstance::~RunningInstance() { server_.reset(); }

// Connections made before this call wait in the listen queue, and their senders wait for an answer
// until their own deadline.
void RunningInstance::serve(std::function<void(SecondLaunch)> handler) {
  server_ = std::make_unique<Server>();
  server_->handler = std::move(handler);
  server_->listen_source =
      g_unix_fd_add(listen_fd_.get(), G_IO_IN, &Server::on_listen, server_.get());
}

Result<std::unique_ptr<RunningInstance>> try_claim_instance(const InstancePaths& paths) {
  ZORV_ASSIGN_OR_RETURN(std::optional<platform::LockFile> lock, take_lock(paths.lock));
  if (!lock) return std::unique_ptr<RunningInstance>();
  Result<platform::Fd> listen_fd = listen_on(paths.socket);
  if (!listen_fd) return fail(listen_fd.error());
  // Written only once the socket listens. Until then a later copy may read nothing or a dead
  // copy's path, and its failed connection leads to another try.
  record_socket(*lock, paths.socket);
  return std::unique_ptr<RunningInstance>(
      new RunningInstance(std::move(*lock), std::move(*listen_fd)));
}

Result<std::unique_ptr<RunningInstance>> hand_over(const InstancePaths& paths,
                                                   const SecondLaunch& self) {
  // Bytes that are not UTF-8 are replaced: the running copy ignores the content anyway.
  const std::string message = nlohmann::json{{"argv", self.argv}, {"cwd", self.cwd}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  // One deadline for all tries together, not a fresh 30 s for each.
  const Clock::time_point deadline = Clock::now() + kHandOverLimit;
  for (;;) {
    // The holder's own socket: it may have been started with another runtime folder.
    InstancePaths target = paths;
    // Read again in each round, since the holder may have changed or only now written its path.
    if (std::optional<std::filesystem::path> socket = recorded_socket(paths.lock)) {
      target.socket = std::move(*socket);
    }
    Result<void> sent = send_launch(target, message, deadline);
    if (sent) return std::unique_ptr<RunningInstance>();
    const int err = sent.error().os_code().value();
    // The holder may be starting (no socket yet) or ending (its lock about to go).
    if ((err != ENOENT && err != ECONNREFUSED) || Clock::now() >= deadline) {
      return fail(sent.error());
    }
    // Null means the lock is still held, so the hand-over is tried again after a short pause. An
    // error in claiming ends the hand-over.
    ZORV_ASSIGN_OR_RETURN(std::unique_ptr<RunningInstance> mine, try_claim_instance(paths));
    if (mine) return mine;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Only the lock is given up: the socket stays open and its sources stay attached.
void RunningInstance::release_lock() { lock_.unlock(); }

Result<void> RunningInstance::retake_lock() {
  Result<bool> taken = lock_.try_lock();
  if (!taken) return fail(std::move(taken).error().wrap("can't take the lock"));
  if (!*taken) return fail("the lock is taken");
  return {};
}

}  // namespace zorv::shell
