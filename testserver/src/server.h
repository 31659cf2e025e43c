// A Zorv-compatible server for tests, benchmarks and demos, on cpp-httplib. It listens
// on 127.0.0.1 only. Requests to the interface are recorded and may meet the faults
// that tests switch on; the routes under /_test/ set the server up and are neither
// recorded nor faulted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "accounts.h"
#include "connections.h"
#include "events.h"
#include "faults.h"
#include "store.h"
#include "sync_records.h"
#include "uploads.h"

namespace zorv::testserver {

struct ServerConfig {
  std::string version = "1.4.0-test";
  uint64_t part_size = 8 * 1024 * 1024;
  bool quick_transfers = false;
  size_t page_size = 1000;          // most children on one listing page
  size_t changes_page_size = 1000;  // most history entries on one change page
};

class Server {
 public:
  explicit Server(std::filesystem::path data_dir);
  ~Server();

  // Binds 127.0.0.1 on a free port and gives the port, or -1.
  int bind();
  // Serves until stop().
  void listen();
  void stop();

 private:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // What the server knows of the request it is answering on this thread.
  struct Context {
    int64_t seq = 0;  // 0: not recorded
    std::optional<FaultAction> fault;
    bool streamed = false;
  };
  static Context& context();

  // Registers a route of the interface: recorded, faults applied.
  void route(const std::string& method, const std::string& pattern, Handler h);
  // Registers a route that sets the server up.
  void admin(const std::string& method, const std::string& pattern, Handler h);

  void add_account_routes();
  void add_file_routes();
  void add_change_routes();
  void add_admin_routes();
  void add_upload_routes();
  void add_sync_routes();
  void add_sync_admin_routes();
  void add_update_routes();

  // Answers. `send` shapes the body by the request's fault (slow, cut) when it has one.
  void send(httplib::Response& res, int status, std::string body, const std::string& content_type);
  // The JSON body with the current fault's extra items added to its "entries" and
  // "changes" arrays.
  static std::string with_extra_entries(const std::string& body);
  void send_json(httplib::Response& res, int status, const nlohmann::json& body);
  void send_refusal(httplib::Response& res, const Refusal& r);
  void send_error(httplib::Response& res, int status, const std::string& code,
                  const std::string& message);
  // Streams part of a file as the body.
  void send_file_range(httplib::Response& res, int status, const std::filesystem::path& path,
                       uint64_t start, uint64_t length, const std::string& content_type);

  // Guards: each answers the refusal itself and gives false / nothing.
  std::optional<User> authorize(const httplib::Request& req, httplib::Response& res);
  bool sync_space(const httplib::Request& req, httplib::Response& res);
  std::optional<nlohmann::json> json_body(const httplib::Request& req, httplib::Response& res);

  nlohmann::json item_reply(const std::string& id) const;
  // Places a file whose content is already stored and answers with the item.
  void place(httplib::Response& res, const Placement& p);
  // Stores the bytes, when they match the placement's size and hash, and places them.
  void place_content(httplib::Response& res, const Placement& p, const std::string& bytes);

  std::string auth_of(const httplib::Request& req) const;

  Connections connections_;  // outlives the pool that http_ makes
  httplib::Server http_;
  std::filesystem::path data_dir_;
  Store store_;
  Uploads uploads_;
  SyncRecords sync_;
  EventHub events_;
  Accounts accounts_;
  Faults faults_;
  RequestLog log_;
  std::mutex config_mu_;
  ServerConfig config_;
  // The update endpoint's answer (none: 204) and the installers by name (routes_update.cpp).
  struct Installer {
    std::string bytes;
    bool chunked = false;
  };
  std::mutex update_mu_;
  std::optional<std::pair<int, std::string>> release_;
  std::map<std::string, std::shared_ptr<const Installer>> installers_;
};

// Compact JSON; bytes that are not UTF-8 become U+FFFD.
std::string dump(const nlohmann::json& j);

}  // namespace zorv::testserver
