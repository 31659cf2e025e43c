/*
 * Runs the HTTP server that the endpoints share: it registers handlers, records requests, plays
 * faults and writes the answers. A call to a public route is logged first, then matched with a
 * fault that may hold, delay, redirect or replace it, and only then reaches its handler. Handlers
 * answer through the send functions, which apply the fault's changes to the body. What these steps
 * share is a context per thread, reset before routing and again by the logger. bind() has to come
 * before listen().
 */
#include "server.h"

#include "listen_backlog.h"

#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <thread>

namespace zorv::testserver {

namespace {
// Compared with "less than", so a reply of exactly 1024 bytes already goes out with the type that
// may be compressed.
constexpr size_t kSmallestCompressedJson = 1024;
}  // namespace

namespace {

// Takes the query from the request's target as it arrived, with its percent encoding, for the log.
// For "/a?x=%20" that is "x=%20", whereas the parsed parameters hold a space.
std::string raw_query(const httplib::Request& req) {
  size_t q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

void sleep_ms(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// Changes the lists in a JSON answer as the current fault demands. It may be called only while a
// fault is set, as send() makes sure; the fault is used here without a check. A body that isn't a
// JSON object comes back as it was.
std::string Server::with_extra_entries(const std::string& body) {
  // With false as the last argument a parse error gives a discarded value instead of an exception,
  // and that value isn't an object either.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return body;
  if (context().fault->drop_entries && j.contains("entries")) {
    j["entries"] = nlohmann::json::array();
    // The token goes too; otherwise the client would ask for further pages instead of taking the
    // folder as empty. As dropping comes before adding, a fault with both leaves just the extra
    // entries.
    j.erase("nextPage");
  }
  for (const char* key : {"entries", "changes"}) {
    if (!context().fault->extra_entries.is_array()) break;
    if (!j.contains(key) || !j[key].is_array()) continue;
    for (const nlohmann::json& e : context().fault->extra_entries) j[key].push_back(e);
  }
  return dump(j);
}

// Writes JSON on one line. Bytes that aren't valid UTF-8, from a file name for instance, are
// replaced; the default handler would throw and lose the whole answer.
std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A request stays on one pool thread from routing to the logger, so its state needs no lock and no
// parameter. The thread serves other requests later, hence the resets. A callback that may outlive
// the request has to copy what it needs.
Server::Context& Server::context() {
  static thread_local Context ctx;
  return ctx;
}

// Members are initialised in the order they are declared, so data_dir_ has to stay declared before
// store_ and uploads_, which read it.
Server::Server(std::filesystem::path data_dir)
    : data_dir_(std::move(data_dir)), store_(data_dir_), uploads_(data_dir_ / "uploads") {
  // Every change of the tree, the server's own ones included, is announced.
  store_.set_on_change([this](const std::string& cursor) {
    events_.publish("changes", dump({{"cursor", cursor}}));
  });
  // The default pool of a few threads, each held by a keep-alive connection, stalls
  // many clients at once.
  http_.new_task_queue = [this] { return counting_pool(128, connections_); };
  http_.set_tcp_nodelay(true);
  http_.set_keep_alive_max_count(10000);
  http_.set_keep_alive_timeout(5);
  http_.set_read_timeout(30);
  http_.set_write_timeout(30);
  http_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // Without this a fault or a record number left on the thread could leak into the next request,
    // above all into an admin call, which sets neither.
    context() = Context{};
    // cpp-httplib would cut every answer to the Range itself (and write a malformed
    // Content-Range); the content route answers ranges on its own.
    const_cast<httplib::Request&>(req).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http_.set_logger([this](const httplib::Request&, const httplib::Response& res) {
    // Called once the answer was written, or its writing failed.
    Context& ctx = context();
    // Only route() gives a request a number, so admin calls stay at 0 and are neither logged nor
    // counted as running.
    if (ctx.seq != 0) {
      // The last argument says whether the answer is over. For a streamed one it isn't: the
      // closing callback of the stream reports its end.
      log_.answered(ctx.seq, res.status, !ctx.streamed);
      connections_.request_ended();
    }
    ctx = Context{};
  });
  add_account_routes();
  add_file_routes();
  add_change_routes();
  add_upload_routes();
  add_sync_routes();
  add_admin_routes();
  add_sync_admin_routes();
  add_update_routes();
  // Whatever else is asked is answered in the interface's own error form.
  for (const char* m : {"GET", "POST", "PUT", "DELETE"}) {
    // The library takes the first pattern that matches, so this one has to stay behind all other
    // registrations. As it goes through route(), unknown paths are recorded as well and can have
    // faults.
    route(m, ".*", [this](const httplib::Request&, httplib::Response& res) {
      send_error(res, 404, "not_found", "no such endpoint");
    });
  }
}

Server::~Server() { stop(); }

// Lets the system pick a free port on the loopback address and returns it. A failure gives a
// number that isn't positive, which is passed on unchanged, and no backlog is touched then.
int Server::bind() {
  const int port = http_.bind_to_any_port("127.0.0.1");
  if (port > 0) widen_listen_backlog(port);
  return port;
}
void Server::listen() { http_.listen_after_bind(); }
void Server::stop() { http_.stop(); }

// Describes the credentials for the log without the token: "none", "other" for another scheme,
// "bearer:" with the user's name, or "bearer:invalid" for a token that no user has.
std::string Server::auth_of(const httplib::Request& req) const {
  if (!req.has_header("Authorization")) return "none";
  std::string v = req.get_header_value("Authorization");
  if (v.rfind("Bearer ", 0) != 0) return "other";
  std::optional<User> u = accounts_.user_of_token(v.substr(7));
  return u ? "bearer:" + u->username : "bearer:invalid";
}

// Registers a handler wrapped in the logging and the faults. A fault that redirects or has a
// status answers in the handler's place, so the handler doesn't run and changes nothing. Other
// faults stay in the context, where the send functions find them. A method other than the four
// below registers nothing.
void Server::route(const std::string& method, const std::string& pattern, Handler h) {
  Handler wrapped = [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    Context& ctx = context();
    Recorded r;
    r.method = req.method;
    r.path = req.path;
    r.query = raw_query(req);
    for (const auto& [k, v] : req.headers) {
      // cpp-httplib adds the socket's addresses as headers of its own.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      // The bearer token is never recorded; `auth` tells what it was.
      r.headers.emplace_back(k, k == "Authorization" || k == "authorization" ? "[redacted]" : v);
    }
    // The full size is noted on its own, because the recorded body is cut to its first 64 KiB.
    r.body_size = req.body.size();
    r.body = req.body.substr(0, 64 * 1024);
    r.auth = auth_of(req);
    r.peer_port = req.remote_port;
    // Recorded before any waiting, so a test can see in the log that a held request has arrived.
    // The record is moved away here and can't be used afterwards.
    ctx.seq = log_.add(std::move(r));
    connections_.request_started();
    ctx.fault = faults_.take(req.method, req.path, req.params);
    if (ctx.fault) {
      const FaultAction& f = *ctx.fault;
      // The delay starts only once the hold is released, so a fault with both waits for one after
      // the other.
      if (!f.hold.empty()) faults_.wait_released(f.hold);
      sleep_ms(f.delay_ms);
      if (f.redirects > 0) {
        // Each hop carries the number of hops left. With 3 redirects the first answer points to
        // left=2; with 1 it points straight back to the request's own target. The target is
        // encoded because its own query would otherwise mix with the hop's.
        std::string location = f.redirects == 1
                                   ? req.target
                                   : "/_test/hop?left=" + std::to_string(f.redirects - 1) +
                                         "&to=" + encode_component(req.target);
        res.status = f.redirect_status;
        res.set_header("Location", location);
        return;
      }
      if (f.status) {
        // This answer passes through send() as well, so the same fault can also slow it down or
        // cut it off.
        send(res, *f.status, f.body, f.content_type);
        for (const auto& [k, v] : f.headers) res.set_header(k, v);
        return;
      }
    }
    h(req, res);
    if (ctx.fault) {
      for (const auto& [k, v] : ctx.fault->headers) {
        // set_header adds a further value and doesn't replace one, so the handler's header is
        // removed first. Otherwise the client would get both.
        res.headers.erase(k);
        res.set_header(k, v);
      }
    }
  };
  if (method == "GET") http_.Get(pattern, wrapped);
  if (method == "POST") http_.Post(pattern, wrapped);
  if (method == "PUT") http_.Put(pattern, wrapped);
  if (method == "DELETE") http_.Delete(pattern, wrapped);
}

// Registers a set-up route. It skips the log and the faults, so steering the tests leaves no trace
// in what they examine. Whatever standard exception the handler throws becomes a 400 with the
// exception's text, so handlers can use throwing parsers freely.
void Server::admin(const std::string& method, const std::string& pattern, Handler h) {
  Handler guarded = [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    // The text is compared exactly, so the IPv6 loopback address is refused too.
    if (req.remote_addr != "127.0.0.1") {
      send_error(res, 403, "forbidden", "only from this computer");
      return;
    }
    try {
      h(req, res);
    } catch (const std::exception& e) {
      send_error(res, 400, "bad_request", e.what());
    }
  };
  if (method == "GET") http_.Get(pattern, guarded);
  if (method == "POST") http_.Post(pattern, guarded);
  if (method == "PUT") http_.Put(pattern, guarded);
  if (method == "DELETE") http_.Delete(pattern, guarded);
}

// Writes an answer whose body is in memory. Without a shaping fault it is set as plain content;
// otherwise a provider hands it out in the pieces, at the pace and up to the point that the fault
// names.
void Server::send(httplib::Response& res, int status, std::string body,
                  const std::string& content_type) {
  res.status = status;
  Context& ctx = context();
  // This comes first, so the length and the cutting point below refer to the changed body.
  if (ctx.fault && (ctx.fault->extra_entries.is_array() || ctx.fault->drop_entries)) {
    body = with_extra_entries(body);
  }
  if (!ctx.fault || !ctx.fault->shapes_body()) {
    res.set_content(std::move(body), content_type.c_str());
    return;
  }
  FaultAction f = *ctx.fault;
  int64_t seq = ctx.seq;
  ctx.streamed = true;
  // The library keeps the callbacks as copyable functions, and the body has to live until the last
  // of them has run, so it is held by a shared pointer and not copied along.
  auto data = std::make_shared<std::string>(std::move(body));
  if (f.declared_length) {
    // The whole body goes out at the first call; the connection closes when it was
    // shorter than announced.
    res.set_content_provider(
        *f.declared_length, content_type.c_str(),
        [this, data, seq](size_t offset, size_t, httplib::DataSink& sink) {
          // With 100 bytes announced and a body of 40, the first call writes the 40. The library
          // asks again at offset 40 and gets false, which closes the connection.
          if (offset > 0 || !sink.write(data->data(), data->size())) return false;
          log_.sent(seq, data->size());
          return true;
        },
        [this, seq](bool success) { log_.ended(seq, success, 0); });
    return;
  }
  res.set_content_provider(
      data->size(), content_type.c_str(),
      [this, data, f, seq](size_t offset, size_t length, httplib::DataSink& sink) {
        // Ends the body at the cutting point and also keeps the subtraction below from wrapping
        // around. For 100 bytes in chunks of 30 with a cut after 50, the calls write 30 and 20,
        // and the third, at offset 50, closes the connection.
        if (f.cut_after && offset >= *f.cut_after) return false;  // closes the connection
        size_t n = length;
        if (f.slow_chunk > 0) n = std::min(n, f.slow_chunk);
        if (f.cut_after) n = std::min(n, *f.cut_after - offset);
        sleep_ms(f.slow_interval_ms);
        if (!sink.write(data->data() + offset, n)) return false;
        // The log is given the total so far, not the size of this piece.
        log_.sent(seq, offset + n);
        return true;
      },
      [this, data, seq](bool success) { log_.ended(seq, success, 0); });
}

// Sends a part of a file without loading it whole. The file is opened before the answer begins,
// while a failure can still become a 500. From then on the closing callback owns the descriptor
// and closes it, whether the transfer was completed or broken off.
void Server::send_file_range(httplib::Response& res, int status, const std::filesystem::path& path,
                             uint64_t start, uint64_t length, const std::string& content_type) {
  res.status = status;
  Context& ctx = context();
  ctx.streamed = true;
  std::optional<FaultAction> f = ctx.fault;
  int64_t seq = ctx.seq;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    send_error(res, 500, "internal", "the content is missing");
    // The error isn't sent from the file, so the mark set above is taken back and the logger may
    // count the answer as finished.
    ctx.streamed = false;
    return;
  }
  auto sent = std::make_shared<uint64_t>(0);
  // A declared length other than the content's: the content is sent whole all the same.
  const std::optional<size_t> declared = f ? f->declared_length : std::nullopt;
  res.set_content_provider(
      declared.value_or(length), content_type.c_str(),
      [this, fd, f, seq, start, length, declared, sent](size_t offset, size_t left,
                                                        httplib::DataSink& sink) {
        if (f && f->cut_after && offset >= *f->cut_after) return false;
        if (declared) {
          // The library counts what is left from the announced length, so it is worked out again
          // from the real one. With 100 announced and 80 present, the call at offset 80 ends the
          // connection.
          if (offset >= length) return false;  // shorter than announced: the connection closes
          left = length - offset;
        }
        // At most 64 KiB are held in memory per call: 150 KiB go out as 64, 64 and 22. A fault can
        // make the pieces smaller still.
        size_t n = std::min<size_t>(left, 64 * 1024);
        if (f && f->slow_chunk > 0) n = std::min(n, f->slow_chunk);
        if (f && f->cut_after) n = std::min(n, *f->cut_after - offset);
        if (f) sleep_ms(f->slow_interval_ms);
        std::string buf(n, '\0');
        // pread is given the position each time: for a range starting at 900, offset 0 of the
        // answer is byte 900 of the file. A short read is fine, as the library asks again from
        // where the data ended.
        ssize_t r = ::pread(fd, buf.data(), n, static_cast<off_t>(start + offset));
        // Zero means that the file ended before the promised length. The headers are out by then,
        // so breaking the connection is the only way left to signal it.
        if (r <= 0) return false;
        if (!sink.write(buf.data(), static_cast<size_t>(r))) return false;
        *sent = offset + static_cast<size_t>(r);
        log_.sent(seq, *sent);
        return true;
      },
      [this, fd, seq, sent](bool success) {
        ::close(fd);
        log_.ended(seq, success, *sent);
      });
}

void Server::send_json(httplib::Response& res, int status, const nlohmann::json& body) {
  std::string text = dump(body);
  // cpp-httplib gzips every "application/json" body a client accepts gzip for, each with
  // a deflate state of its own (some 256 KiB, cleared first): for the few hundred bytes
  // of most replies that costs the server more than the whole request. Like web servers
  // with a minimum length to compress, replies shorter than 1 KiB go out as they are
  // (the media type with a parameter is not compressed).
  const char* type = text.size() < kSmallestCompressedJson ? "application/json; charset=utf-8"
                                                           : "application/json";
  // JSON replies go through send() too, errors included, so a fault can reshape them like other
  // bodies.
  send(res, status, std::move(text), type);
}

void Server::send_error(httplib::Response& res, int status, const std::string& code,
                        const std::string& message) {
  send_json(res, status, {{"error", {{"code", code}, {"message", message}}}});
}

void Server::send_refusal(httplib::Response& res, const Refusal& r) {
  send_error(res, r.status, r.code, r.message);
}

// Gives the user of the bearer token, or answers 401 itself and gives nothing. A missing header
// reads as an empty text and so ends in the same 401 as an unknown token. After an empty result
// the caller has to return without writing to res.
std::optional<User> Server::authorize(const httplib::Request& req, httplib::Response& res) {
  std::string v = req.get_header_value("Authorization");
  if (v.rfind("Bearer ", 0) == 0) {
    if (std::optional<User> u = accounts_.user_of_token(v.substr(7))) return u;
  }
  send_error(res, 401, "unauthorized", "not signed in");
  return std::nullopt;
}

bool Server::sync_space(const httplib::Request& req, httplib::Response& res) {
  // The parameter has to appear exactly once: "space=sync&space=sync" is refused like a missing
  // one.
  if (req.get_param_value_count("space") == 1 && req.get_param_value("space") == "sync") {
    return true;
  }
  send_error(res, 400, "bad_request", "this endpoint needs space=sync");
  return false;
}

// Gives the body as a JSON object, or answers the error itself and gives nothing. Callers can
// therefore look up keys at once, but still have to check which keys are there.
std::optional<nlohmann::json> Server::json_body(const httplib::Request& req,
                                                httplib::Response& res) {
  // Only the start is compared, so "application/json; charset=utf-8" passes too.
  if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
    send_error(res, 415, "unsupported_media_type", "the body must be JSON");
    return std::nullopt;
  }
  nlohmann::json j = nlohmann::json::parse(req.body, nullptr, false);
  // An empty body fails to parse and ends here, as does valid JSON of another kind, such as a
  // list.
  if (j.is_discarded() || !j.is_object()) {
    send_error(res, 400, "bad_request", "the body isn't a JSON object");
    return std::nullopt;
  }
  return j;
}

// Reads the entry from the store at the time of the call, so after a change the reply shows the
// item's new state.
nlohmann::json Server::item_reply(const std::string& id) const {
  return {{"item", store_.entry_json(id)}};
}

}  // namespace zorv::testserver
