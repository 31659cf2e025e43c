// Set-up routes for tests, under /_test/: users and tokens, the tree, faults, the
// request record and connection count, settings and the change history. Failures answer 400 with
// the reason.
#include <fstream>
#include <iterator>

#include "server.h"

namespace zorv::testserver {
namespace {

// An empty body counts as an object with no keys, so a route whose keys are all optional can be
// called without one. Text that isn't JSON throws.
nlohmann::json parse_body(const httplib::Request& req) {
  if (req.body.empty()) return nlohmann::json::object();
  return nlohmann::json::parse(req.body);
}

// Throws when the parameter is absent, which ends the calling handler before it changes anything.
// A parameter that is present but empty passes as an empty string.
std::string param(const httplib::Request& req, const char* key) {
  if (!req.has_param(key)) throw std::runtime_error(std::string(key) + " is needed");
  return req.get_param_value(key);
}

}  // namespace

// Registers the routes with which a test prepares the server's state and looks at it afterwards.
// Handlers given to admin report a failure by throwing, from parse_body, param, a JSON at() or
// their own checks, and send an answer themselves only on success. Tests name items by path while
// the store works on ids, so the tree routes resolve the path first. The redirect hop at the end
// is registered with route instead, since clients under test follow it.
void Server::add_admin_routes() {
  admin("POST", "/_test/reset", [this](const httplib::Request&, httplib::Response& res) {
    store_.clear();
    accounts_.clear();
    // This also lets go every request still held by a fault, so none stays waiting for a release
    // that the finished test won't send.
    faults_.clear();
    log_.clear();
    uploads_.clear();
    sync_.clear();
    events_.clear();
    connections_.restart();
    {
      // Each block holds one lock for its own fields only, so the two mutexes are never held
      // together here and need no order between them.
      std::lock_guard<std::mutex> l(config_mu_);
      config_ = ServerConfig{};
    }
    {
      std::lock_guard<std::mutex> l(update_mu_);
      release_.reset();
      installers_.clear();
    }
    send_json(res, 200, nlohmann::json::object());
  });

  admin("POST", "/_test/users", [this](const httplib::Request& req, httplib::Response& res) {
    nlohmann::json b = parse_body(req);
    User u;
    u.username = b.at("username").get<std::string>();
    u.password = b.at("password").get<std::string>();
    // With this key set, login asks for the code once the password is right; without it the
    // password is enough.
    if (b.contains("twoFactorCode")) u.two_factor_code = b["twoFactorCode"].get<std::string>();
    if (b.contains("accent")) u.accent = b["accent"].get<std::string>();
    int64_t id = accounts_.add_user(std::move(u));
    send_json(res, 200, {{"id", id}});
  });

  admin("POST", "/_test/tokens", [this](const httplib::Request& req, httplib::Response& res) {
    nlohmann::json b = parse_body(req);
    std::optional<User> u = accounts_.find(b.at("username").get<std::string>());
    if (!u) throw std::runtime_error("no such user");
    // Gives a token without the password or the code, so a test can start signed in.
    send_json(res, 200, {{"token", accounts_.issue_token(u->id, b.value("deviceName", "test"))}});
  });

  admin("PUT", "/_test/avatar", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<User> u = accounts_.find(param(req, "username"));
    if (!u) throw std::runtime_error("no such user");
    // The request body is the picture's raw bytes, which is why the user name and token come as
    // query parameters.
    accounts_.set_avatar(u->id, param(req, "token"), req.body);
    send_json(res, 200, nlohmann::json::object());
  });

  admin("PUT", "/_test/files", [this](const httplib::Request& req, httplib::Response& res) {
    int64_t mtime = req.has_param("mtime") ? std::stoll(req.get_param_value("mtime")) : 0;
    send_json(res, 200, item_reply(store_.put_file(param(req, "path"), req.body, mtime)));
  });

  admin("POST", "/_test/mkdir", [this](const httplib::Request& req, httplib::Response& res) {
    send_json(res, 200, item_reply(store_.mkdirs(param(req, "path"))));
  });

  admin("POST", "/_test/remove", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> id = store_.resolve(param(req, "path"));
    if (!id) throw std::runtime_error("nothing at that path");
    auto r = store_.remove({*id});
    // The store reports a refusal in its result, not by throwing, so its message is rethrown here
    // to become the reason in the answer.
    if (!r) throw std::runtime_error(r.error().message);
    send_json(res, 200, nlohmann::json::object());
  });

  admin("POST", "/_test/rename", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> id = store_.resolve(param(req, "path"));
    if (!id) throw std::runtime_error("nothing at that path");
    auto r = store_.rename(*id, param(req, "name"));
    if (!r) throw std::runtime_error(r.error().message);
    send_json(res, 200, item_reply(*r));
  });

  admin("POST", "/_test/move", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> id = store_.resolve(param(req, "path"));
    if (!id) throw std::runtime_error("nothing at that path");
    auto r = store_.move({*id}, param(req, "to"), true);
    if (!r) throw std::runtime_error(r.error().message);
    // The reply uses the id resolved before the move, so it relies on an item keeping its id when
    // its path changes.
    send_json(res, 200, item_reply(*id));
  });

  admin("GET", "/_test/stat", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> id = store_.resolve(param(req, "path"));
    // Nothing at the path is a normal answer here, a null item with status 200, so a test can
    // check that something is gone.
    send_json(res, 200, {{"item", id ? store_.entry_json(*id) : nlohmann::json(nullptr)}});
  });

  admin("GET", "/_test/content", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> id = store_.resolve(param(req, "path"));
    std::optional<Node> n = id ? store_.node(*id) : std::nullopt;
    // No item at the path, no node for its id and a folder all end in the same error.
    if (!n || n->dir) throw std::runtime_error("no file at that path");
    std::ifstream in(store_.blob_path(n->sha256), std::ios::binary);
    // The parentheses around the first iterator keep this from being read as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    res.set_content(bytes, "application/octet-stream");
  });

  admin("GET", "/_test/tree", [this](const httplib::Request&, httplib::Response& res) {
    nlohmann::json items = nlohmann::json::array();
    for (const std::string& id : store_.all_ids()) items.push_back(store_.entry_json(id));
    send_json(res, 200, {{"items", items}});
  });

  admin("POST", "/_test/faults", [this](const httplib::Request& req, httplib::Response& res) {
    faults_.add(parse_body(req));
    send_json(res, 200, nlohmann::json::object());
  });
  admin("DELETE", "/_test/faults", [this](const httplib::Request&, httplib::Response& res) {
    faults_.clear();
    send_json(res, 200, nlohmann::json::object());
  });
  admin("POST", "/_test/faults/release",
        [this](const httplib::Request& req, httplib::Response& res) {
          // The release may come before the request it is meant for: the name stays released, and
          // a later request held under it passes at once.
          faults_.release(parse_body(req).at("hold").get<std::string>());
          send_json(res, 200, nlohmann::json::object());
        });

  admin("GET", "/_test/requests", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, {{"requests", log_.dump()}});
  });
  admin("DELETE", "/_test/requests", [this](const httplib::Request&, httplib::Response& res) {
    log_.clear();
    send_json(res, 200, nlohmann::json::object());
  });

  // Connections open and requests in progress, now and the most at once (connections of
  // set-up calls too; their requests are not counted).
  admin("GET", "/_test/connections", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, connections_.to_json());
  });
  admin("DELETE", "/_test/connections", [this](const httplib::Request&, httplib::Response& res) {
    connections_.restart();
    send_json(res, 200, nlohmann::json::object());
  });

  admin("PUT", "/_test/config", [this](const httplib::Request& req, httplib::Response& res) {
    nlohmann::json b = parse_body(req);
    {
      std::lock_guard<std::mutex> l(config_mu_);
      ServerConfig& c = config_;
      // Each current value is the default for its key, so only the keys sent change: {"pageSize":
      // 2} leaves the part size and the rest as they were.
      c.version = b.value("version", c.version);
      c.part_size = b.value("partSize", c.part_size);
      c.quick_transfers = b.value("quickTransfers", c.quick_transfers);
      c.page_size = b.value("pageSize", c.page_size);
      c.changes_page_size = b.value("changesPageSize", c.changes_page_size);
    }
    // The event settings are copied out, changed and set back as a whole, so keys that weren't
    // sent must start from the current values.
    EventSettings e = events_.settings();
    e.hello = b.value("eventsHello", e.hello);
    e.crlf = b.value("eventsCrlf", e.crlf);
    e.extras = b.value("eventsExtras", e.extras);
    e.split = b.value("eventsSplit", e.split);
    events_.set_settings(e);
    // No current lifetime is read here to fall back on, so the setter is called only when the key
    // is present.
    if (b.contains("uploadLifetimeMs")) {
      uploads_.set_lifetime(std::chrono::milliseconds(b["uploadLifetimeMs"].get<int64_t>()));
    }
    // The store is handed an edit to apply to its own settings, with the same rule that absent
    // keys keep their values.
    store_.update_settings([&b](StoreSettings& s) {
      s.hashes_in_entries = b.value("hashesInEntries", s.hashes_in_entries);
      s.cursor_prefix = b.value("cursorPrefix", s.cursor_prefix);
      s.page_prefix = b.value("pagePrefix", s.page_prefix);
      s.deletions_top_only = b.value("deletionsTopOnly", s.deletions_top_only);
    });
    send_json(res, 200, nlohmann::json::object());
  });

  admin("POST", "/_test/changes/reset", [this](const httplib::Request&, httplib::Response& res) {
    store_.reset_history();
    send_json(res, 200, nlohmann::json::object());
  });

  // One link of a redirect chain that a fault started: the last one leads back.
  route("GET", "/_test/hop", [this](const httplib::Request& req, httplib::Response& res) {
    int left = std::stoi(req.get_param_value("left"));
    std::string to = req.get_param_value("to");
    res.status = 302;
    // left counts the redirects still to come, this one included: left=3 leads to left=2, then
    // left=1, then to itself. The parameter arrives decoded, so it must be encoded again for each
    // hop; otherwise a target such as /a?x=1&y=2 would lose everything from its "&" on.
    res.set_header("Location", left <= 1 ? to
                                         : "/_test/hop?left=" + std::to_string(left - 1) +
                                               "&to=" + encode_component(to));
  });
}

}  // namespace zorv::testserver
