// The folder watcher on inotify: one watch per folder, one thread that reads the events,
// merges them per path and hands them over once they are `debounce` old.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/fs.h"
#include "platform/watcher.h"

namespace zorv::platform {

namespace fs = std::filesystem;
using SteadyTime = std::chrono::steady_clock::time_point;

bool ChangeEvent::structural() const {
  switch (kind) {
    case ChangeKind::Access:
      return false;
    case ChangeKind::Modify:
      return modify == ModifyKind::Name;
    default:
      return true;
  }
}

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW |
                                IN_ONLYDIR | IN_EXCL_UNLINK;

// A change waiting to settle: the merged event of one path.
struct Pending {
  ChangeEvent event;
  SteadyTime first;
};

bool is_under(const fs::path& p, const fs::path& dir) {
  auto d = dir.begin(), pe = p.begin();
  for (; d != dir.end(); ++d, ++pe) {
    if (pe == p.end() || *pe != *d) return false;
  }
  return true;
}

}  // namespace

struct FolderWatcher::State {
  State(int in, int wake, std::chrono::milliseconds d, WatchCallback cb)
      : inotify_fd(in), wake_fd(wake), debounce(d), callback(std::move(cb)) {}
  ~State() {
    ::close(inotify_fd);
    ::close(wake_fd);
  }

  const int inotify_fd;
  const int wake_fd;
  const std::chrono::milliseconds debounce;
  const WatchCallback callback;

  // The watched folders by watch descriptor, and the roots; shared with watch().
  std::mutex mu;
  std::unordered_map<int, fs::path> dirs;
  std::vector<fs::path> roots;
  // Each root's own watch.
  std::map<fs::path, int> root_watches;

  // The watcher thread's own: changes not yet handed over, by path ("" for a rescan),
  // and those same entries in the order they were first seen, which is also the order
  // in which they fall due. Each wake-up then costs what it hands over, not what still
  // waits: a burst of ten thousand new files doesn't make every read walk all of them.
  // (An entry of the map stays where it is until it is erased, whatever the map does.)
  std::unordered_map<std::string, Pending> pending;
  std::deque<std::pair<const std::string, Pending>*> arrival;

  // Watches `root` and the folders below it; with `report`, every item found below it is
  // queued as created. Only a failure at `root` itself is an error.
  Result<void> add_tree(const fs::path& root, bool report) {
    std::lock_guard lock(mu);
    std::vector<fs::path> stack{root};
    while (!stack.empty()) {
      fs::path dir = std::move(stack.back());
      stack.pop_back();
      const int wd = inotify_add_watch(inotify_fd, dir.c_str(), kWatchMask);
      if (wd < 0) {
        if (dir == root) return fail(Error::from_errno(errno));
        continue;
      }
      dirs[wd] = dir;
      if (dir == root && !report) root_watches[root] = wd;
      Result<std::vector<DirEntry>> entries = list_directory(dir, Follow::No);
      if (!entries) continue;
      for (const DirEntry& e : *entries) {
        fs::path child = dir / e.name;
        if (report) queue(ChangeEvent{{child}, ChangeKind::Create});
        if (e.attrs && e.attrs->kind == FileKind::Dir) stack.push_back(std::move(child));
      }
    }
    return {};
  }

  // Stops watching `dir` and every folder below it (it moved away).
  void drop_tree(const fs::path& dir) {
    std::lock_guard lock(mu);
    for (auto it = dirs.begin(); it != dirs.end();) {
      if (is_under(it->second, dir)) {
        inotify_rm_watch(inotify_fd, it->first);
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::optional<fs::path> dir_of(int wd) {
    std::lock_guard lock(mu);
    auto it = dirs.find(wd);
    if (it == dirs.end()) return std::nullopt;
    return it->second;
  }

  // Merges `e` into the change waiting for its path: a structural change replaces
  // whatever was there, a content change replaces only another content change.
  void queue(ChangeEvent e) {
    auto [it, fresh] = pending.try_emplace(e.rescan ? std::string() : e.paths.front().native());
    Pending& p = it->second;
    if (fresh) {
      p.first = std::chrono::steady_clock::now();
      p.event = std::move(e);
      arrival.push_back(&*it);
    } else if (e.structural() || !p.event.structural()) {
      p.event.kind = e.kind;
      p.event.modify = e.modify;
    }
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      std::lock_guard lock(mu);
      queue(ChangeEvent{roots, ChangeKind::Other, ModifyKind::Any, true});
      return;
    }
    std::optional<fs::path> dir = dir_of(ev.wd);
    if (!dir) return;
    if (ev.mask & IN_IGNORED) {
      std::lock_guard lock(mu);
      dirs.erase(ev.wd);
      return;
    }
    const bool named = ev.len > 0 && ev.name[0] != '\0';
    fs::path path = named ? *dir / ev.name : *dir;
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;
    if (ev.mask & IN_CREATE) {
      queue(ChangeEvent{{path}, ChangeKind::Create});
      if (is_dir) (void)add_tree(path, true);
    } else if (ev.mask & (IN_DELETE | IN_DELETE_SELF | IN_UNMOUNT)) {
      queue(ChangeEvent{{path}, ChangeKind::Remove});
    } else if (ev.mask & IN_MODIFY) {
      queue(ChangeEvent{{path}, ChangeKind::Modify, ModifyKind::Data});
    } else if (ev.mask & IN_ATTRIB) {
      queue(ChangeEvent{{path}, ChangeKind::Modify, ModifyKind::Metadata});
    } else if (ev.mask & IN_MOVED_FROM) {
      queue(ChangeEvent{{path}, ChangeKind::Modify, ModifyKind::Name});
      if (is_dir) drop_tree(path);
    } else if (ev.mask & IN_MOVED_TO) {
      queue(ChangeEvent{{path}, ChangeKind::Modify, ModifyKind::Name});
      if (is_dir) (void)add_tree(path, true);
    } else if (ev.mask & IN_MOVE_SELF) {
      queue(ChangeEvent{{path}, ChangeKind::Modify, ModifyKind::Name});
    }
  }

  // Reads what inotify has; false once reading has failed for good (reported).
  bool read_events() {
    alignas(inotify_event) std::array<char, 64 * 1024> buf;
    for (;;) {
      const ssize_t n = ::read(inotify_fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        std::vector<Error> errors{Error::from_errno(errno, "reading folder changes")};
        callback(WatchBatch(std::move(errors)), stop);
        return false;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
        handle(*ev);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  // Hands over, as one batch in the order they were first seen, the changes that are
  // `debounce` old.
  void flush(SteadyTime now) {
    std::vector<ChangeEvent> events;
    while (!arrival.empty() && now - arrival.front()->second.first >= debounce) {
      events.push_back(std::move(arrival.front()->second.event));
      // Erased through an iterator: the key it is found by lives in the entry itself.
      pending.erase(pending.find(arrival.front()->first));
      arrival.pop_front();
    }
    if (events.empty()) return;
    callback(WatchBatch(std::move(events)), stop);
  }

  // Milliseconds until the oldest pending change is due; -1 when none waits.
  int poll_timeout(SteadyTime now) const {
    if (arrival.empty()) return -1;
    const SteadyTime first = arrival.front()->second.first;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first + debounce - now);
    return static_cast<int>(std::max<int64_t>(left.count(), 0) + 1);
  }

  void run(const std::stop_token& token) {
    stop = token;
    bool readable = true;
    while (!token.stop_requested()) {
      std::array<pollfd, 2> fds{pollfd{wake_fd, POLLIN, 0},
                                pollfd{readable ? inotify_fd : -1, POLLIN, 0}};
      const int r = ::poll(fds.data(), fds.size(), poll_timeout(std::chrono::steady_clock::now()));
      if (token.stop_requested()) return;
      if (r < 0 && errno != EINTR) return;
      if (r > 0 && (fds[1].revents & POLLIN)) readable = read_events();
      flush(std::chrono::steady_clock::now());
    }
  }

  std::stop_token stop;
};

Result<std::unique_ptr<FolderWatcher>> FolderWatcher::create(std::chrono::milliseconds debounce,
                                                             WatchCallback callback) {
  const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) return fail(Error::from_errno(errno));
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int err = errno;
    ::close(in);
    return fail(Error::from_errno(err));
  }
  auto state = std::make_shared<State>(in, wake, debounce, std::move(callback));
  return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(state)));
}

FolderWatcher::FolderWatcher(std::shared_ptr<State> state)
    : state_(std::move(state)), thread_([s = state_](std::stop_token token) { s->run(token); }) {}

FolderWatcher::~FolderWatcher() {
  thread_.request_stop();
  const uint64_t one = 1;
  (void)!::write(state_->wake_fd, &one, sizeof one);
  thread_.join();
}

Result<void> FolderWatcher::watch(const fs::path& root) {
  ZORV_TRY(state_->add_tree(root, false));
  std::lock_guard lock(state_->mu);
  if (std::find(state_->roots.begin(), state_->roots.end(), root) == state_->roots.end()) {
    state_->roots.push_back(root);
  }
  return {};
}

bool FolderWatcher::watching(const fs::path& root) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->root_watches.find(root);
  if (it == state_->root_watches.end()) return false;
  auto dir = state_->dirs.find(it->second);
  if (dir == state_->dirs.end() || dir->second != root) return false;
  // The thread may not have read yet that the watch ended with its folder, and a new
  // folder may even have the old one's inode number: the kernel tells. Watching the
  // folder now at the path gives the watch it already has when it is the same folder
  // (nothing changes then), and another one when it is not (which the caller's watch()
  // then takes over).
  return inotify_add_watch(state_->inotify_fd, root.c_str(), kWatchMask) == it->second;
}

}  // namespace zorv::platform
