// Upload sessions: a file's content arriving in numbered parts, kept on disk until the
// session is completed, abandoned or expires.
//
// Every method takes the sessions' lock, but none holds it while a part's bytes are
// written or read: parts of one session and of many arrive at once. The parts of a
// dropped session are deleted by a thread of its own, after the folder holding them was
// renamed out of the way. Callers may share one object between threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "store.h"

namespace zorv::testserver {

// A file to be placed, as a request describes it.
struct Placement {
  std::string parent_path;
  std::string name;
  uint64_t size = 0;
  int64_t mtime = 0;
  bool fail_on_conflict = true;
  std::optional<std::string> if_match;
  std::string sha256;
};

// The placement in a JSON body, or the refusal of a malformed one.
Outcome<Placement> placement_of(const nlohmann::json& body);

struct UploadSession {
  std::string id;
  Placement placement;
  uint64_t part_size = 0;
  uint64_t part_count = 0;
  std::set<uint64_t> received;
  std::chrono::steady_clock::time_point expires;
};

class Uploads {
 public:
  explicit Uploads(std::filesystem::path dir);
  ~Uploads();
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;

  // Drops every session; the time a session lives goes back to its default.
  void clear();
  // How long a session lives after it was made or last received a part.
  void set_lifetime(std::chrono::milliseconds lifetime);
  // Makes every session expire now.
  void expire_all();

  UploadSession create(Placement p, uint64_t part_size);
  // The session, unless it is unknown or expired.
  std::optional<UploadSession> get(const std::string& id);
  // Keeps the bytes of one part in a file of its own (a part sent again replaces it
  // whole): 404 for an unknown session, 400 for an index beyond the count or a body
  // whose length is not the part's.
  Outcome<void> put_part(const std::string& id, uint64_t index, const std::string& bytes);
  // Once every part has arrived (409 otherwise), streams the parts in order into the
  // new file `into` (only hashes them when it is empty) and gives the SHA-256 of the
  // content. Its length is the placement's size: every part was checked on arrival.
  Outcome<std::string> assemble(const std::string& id, const std::filesystem::path& into);
  bool remove(const std::string& id);

  static nlohmann::json to_json(const UploadSession& s);

 private:
  using Lock = std::lock_guard<std::mutex>;
  UploadSession* live(const std::string& id);
  // Forgets the session and hands its folder to the reaper.
  void drop(const std::string& id);
  uint64_t part_length(const UploadSession& s, uint64_t index) const;
  void reap();

  std::mutex mu_;
  std::filesystem::path dir_;
  std::map<std::string, UploadSession> sessions_;
  std::chrono::milliseconds lifetime_;
  uint64_t next_id_ = 1;
  // Folders of dropped sessions, waiting to be deleted (guarded by mu_).
  std::vector<std::filesystem::path> gone_;
  bool stopping_ = false;
  std::condition_variable reaper_cv_;
  std::thread reaper_;
};

}  // namespace zorv::testserver
