/*
 * Takes a file from a checked request to assembled content: placement_of validates the body,
 * create opens a session with a folder, put_part fills it, assemble joins the parts, and remove
 * ends the session. Expiry has no timer; live() drops an overdue session when a call next looks it
 * up. Dropped folders go through gone_ to the reaper thread, so slow deletion stays outside the
 * lock.
 */
#include "uploads.h"

#include "body.h"
#include "files.h"

namespace zorv::testserver {
namespace {

constexpr std::chrono::milliseconds kDefaultLifetime{24 * 3600 * 1000};

// Upper-case digits are refused; Sha256::hex() writes lower case as well.
bool is_hash(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Outcome<Placement> placement_of(const nlohmann::json& b) {
  Placement p;
  auto parent = text_of(b, "parentPath");
  auto name = text_of(b, "name");
  auto on_conflict = text_of(b, "onConflict");
  auto sha = text_of(b, "sha256");
  auto size = b.find("size");
  auto mtime = b.find("mtime");
  // A negative or fractional size fails is_number_unsigned, so the get<uint64_t>() below can't
  // wrap. mtime may be negative.
  if (!parent || !name || !on_conflict || !sha || size == b.end() || !size->is_number_unsigned() ||
      mtime == b.end() || !mtime->is_number_integer()) {
    return refuse(400, "bad_request",
                  "parentPath, name, size, mtime, onConflict and sha256 are needed");
  }
  if (*on_conflict != "overwrite" && *on_conflict != "fail") {
    return refuse(400, "bad_request", "onConflict is overwrite or fail");
  }
  if (!is_hash(*sha)) return refuse(400, "bad_request", "sha256 must be 64 hex digits");
  // An absent ifMatch leaves if_match empty, while one that isn't text is refused rather than
  // ignored.
  if (b.contains("ifMatch")) {
    p.if_match = text_of(b, "ifMatch");
    if (!p.if_match) return refuse(400, "bad_request", "ifMatch must be text");
  }
  p.parent_path = *parent;
  p.name = *name;
  p.size = size->get<uint64_t>();
  p.mtime = mtime->get<int64_t>();
  p.fail_on_conflict = *on_conflict == "fail";
  p.sha256 = *sha;
  return p;
}

Uploads::Uploads(std::filesystem::path dir) : dir_(std::move(dir)), lifetime_(kDefaultLifetime) {
  std::filesystem::create_directories(dir_);
  reaper_ = std::thread([this] { reap(); });
}

Uploads::~Uploads() {
  {
    // Set under the lock so that the reaper can't miss it between testing its condition and going
    // to sleep.
    Lock l(mu_);
    stopping_ = true;
  }
  reaper_cv_.notify_all();
  reaper_.join();
}

void Uploads::reap() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    reaper_cv_.wait(l, [this] { return stopping_ || !gone_.empty(); });
    // Stopping alone doesn't end the loop: folders still queued are deleted first, and the
    // destructor's join waits for that.
    if (gone_.empty()) return;
    std::vector<std::filesystem::path> batch = std::move(gone_);
    gone_.clear();
    l.unlock();
    for (const std::filesystem::path& p : batch) {
      // With an error code a failed deletion is passed over; an exception leaving the thread would
      // end the process.
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
    l.lock();
  }
}

void Uploads::clear() {
  Lock l(mu_);
  while (!sessions_.empty()) drop(sessions_.begin()->first);
  lifetime_ = kDefaultLifetime;
}

void Uploads::set_lifetime(std::chrono::milliseconds lifetime) {
  Lock l(mu_);
  // Existing sessions keep their expiry until their next part arrives.
  lifetime_ = lifetime;
}

void Uploads::expire_all() {
  Lock l(mu_);
  for (auto& [id, s] : sessions_) s.expires = std::chrono::steady_clock::now();
}

UploadSession Uploads::create(Placement p, uint64_t part_size) {
  Lock l(mu_);
  UploadSession s;
  // Ids aren't reused, even after clear(), so a late request for a dropped session can't reach a
  // newer one.
  s.id = "up" + std::to_string(next_id_++);
  s.part_size = part_size;
  // An empty file still has one (empty) part.
  s.part_count = p.size == 0 ? 1 : (p.size + part_size - 1) / part_size;
  s.placement = std::move(p);
  s.expires = std::chrono::steady_clock::now() + lifetime_;
  std::filesystem::create_directories(dir_ / s.id);
  sessions_[s.id] = s;
  return s;
}

// The caller must hold mu_, and the pointer is good only until the lock is released or the session
// is dropped. The >= makes a session expired by expire_all() count as gone at the very next
// lookup.
UploadSession* Uploads::live(const std::string& id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  if (std::chrono::steady_clock::now() >= it->second.expires) {
    drop(id);
    return nullptr;
  }
  return &it->second;
}

void Uploads::drop(const std::string& id) {
  // A rename is quick where deleting a large file's parts is not; a part still being
  // written then fails to land in the folder, or lands in the renamed one.
  const std::filesystem::path gone = fresh_name_beside(dir_ / ("gone-" + id));
  std::error_code ec;
  std::filesystem::rename(dir_ / id, gone, ec);
  if (!ec) {
    gone_.push_back(gone);
    reaper_cv_.notify_one();
  }
  // Comes last because clear() passes a reference to the key stored in this very entry, so id
  // can't be read afterwards.
  sessions_.erase(id);
}

std::optional<UploadSession> Uploads::get(const std::string& id) {
  Lock l(mu_);
  UploadSession* s = live(id);
  if (s == nullptr) return std::nullopt;
  return *s;
}

// Full parts have part_size bytes and the last has the rest: 2500 bytes in parts of 1000 give 3
// parts, and index 2 starts at 2000 and has 500. The offset test keeps the unsigned subtraction
// from wrapping and gives 0 for an empty file's part.
uint64_t Uploads::part_length(const UploadSession& s, uint64_t index) const {
  uint64_t offset = index * s.part_size;
  return offset >= s.placement.size ? 0 : std::min(s.part_size, s.placement.size - offset);
}

Outcome<void> Uploads::put_part(const std::string& id, uint64_t index, const std::string& bytes) {
  std::filesystem::path file;
  {
    Lock l(mu_);
    UploadSession* s = live(id);
    if (s == nullptr) return refuse(404, "upload_not_found", "no such upload");
    if (index >= s->part_count) return refuse(400, "invalid_part", "no such part");
    if (bytes.size() != part_length(*s, index)) {
      return refuse(400, "part_size_mismatch", "the part has the wrong length");
    }
    file = dir_ / id / std::to_string(index);
  }
  const bool kept = replace_file(file, bytes);
  Lock l(mu_);
  // Looked up afresh, since the earlier pointer may have died while the lock was free.
  UploadSession* s = live(id);
  // Dropped while the part was written: the part went with its folder.
  if (s == nullptr) return refuse(404, "upload_not_found", "no such upload");
  if (!kept) return refuse(500, "internal", "couldn't keep the part");
  // Recorded only once the file is in place, so assemble() doesn't count a part still being
  // written. A part sent twice counts once.
  s->received.insert(index);
  s->expires = std::chrono::steady_clock::now() + lifetime_;
  return {};
}

Outcome<std::string> Uploads::assemble(const std::string& id, const std::filesystem::path& into) {
  std::vector<std::filesystem::path> parts;
  {
    Lock l(mu_);
    UploadSession* s = live(id);
    if (s == nullptr) return refuse(404, "upload_not_found", "no such upload");
    // Comparing counts is enough: put_part admits only indexes below part_count, and the set holds
    // no duplicates.
    if (s->received.size() != s->part_count) {
      return refuse(409, "upload_incomplete", "parts are still missing");
    }
    for (uint64_t i = 0; i < s->part_count; ++i) parts.push_back(dir_ / id / std::to_string(i));
  }
  std::optional<std::string> sha = copy_hashing(parts, into);
  if (sha) return *sha;
  // The copy ran without the lock, so a failure may come from the session being dropped meanwhile;
  // that is told apart as 404. Success leaves the session in place for the caller to remove.
  Lock l(mu_);
  if (live(id) == nullptr) return refuse(404, "upload_not_found", "no such upload");
  return refuse(500, "internal", "couldn't assemble the parts");
}

bool Uploads::remove(const std::string& id) {
  Lock l(mu_);
  if (live(id) == nullptr) return false;
  drop(id);
  return true;
}

nlohmann::json Uploads::to_json(const UploadSession& s) {
  return {{"id", s.id},
          {"partSize", s.part_size},
          {"partCount", s.part_count},
          {"receivedParts", std::vector<uint64_t>(s.received.begin(), s.received.end())}};
}

}  // namespace zorv::testserver
