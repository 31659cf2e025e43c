// Conflicts, devices and the event stream, with the set-up routes that drive them.
#include <chrono>
#include <thread>

#include "body.h"
#include "server.h"

namespace zorv::testserver {
namespace {

// Wall clock time in milliseconds since the epoch. A steady clock wouldn't do, as its values mean
// nothing outside the running system.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Apart from the event stream, these routes ask for a signed-in user but not for space=sync. The
// handlers that change conflicts also publish an event, which reaches clients through the stream
// registered last.
void Server::add_sync_routes() {
  route("GET", "/api/v1/sync/conflicts",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!authorize(req, res)) return;
          // Only the exact value "1" switches this on; "all=true" counts as not given.
          bool all = req.has_param("all") && req.get_param_value("all") == "1";
          nlohmann::json list = nlohmann::json::array();
          for (const SyncConflict& c : sync_.conflicts(all))
            list.push_back(SyncRecords::to_json(c));
          send_json(res, 200, {{"conflicts", list}});
        });

  route("POST", "/api/v1/sync/conflicts",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!authorize(req, res)) return;
          std::optional<nlohmann::json> body = json_body(req, res);
          if (!body) return;
          auto item = text_of(*body, "itemId");
          auto upload = text_of(*body, "uploadId");
          // deviceId and deviceName are only checked for presence here. Their values travel to
          // add_conflict inside the whole body.
          if (!item || !upload || !text_of(*body, "deviceId") || !text_of(*body, "deviceName")) {
            return send_error(res, 400, "bad_request",
                              "deviceId, deviceName, itemId and uploadId are needed");
          }
          // The reported version must be waiting in its session.
          std::optional<UploadSession> s = uploads_.get(*upload);
          if (!s) return send_error(res, 404, "upload_not_found", "no such upload");
          // An item the store still has gives its present path. For one it lacks, the path is
          // built from where the upload was meant to go. The root becomes empty first, so "/" and
          // "a.txt" give "/a.txt", not "//a.txt"; "/docs" gives "/docs/a.txt".
          std::string path =
              store_.node(*item)
                  ? store_.path_of(*item)
                  : (s->placement.parent_path == "/" ? "" : s->placement.parent_path) + "/" +
                        s->placement.name;
          SyncConflict c = sync_.add_conflict(*item, path, *body);
          // The event follows the recording, so a client that asks for the list as soon as it
          // hears of the conflict can find it there.
          events_.publish("conflict", dump(SyncRecords::event_json(c)));
          send_json(res, 200, {{"conflict", SyncRecords::to_json(c)}});
        });

  route("GET", "/api/v1/sync/devices", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorize(req, res)) return;
    send_json(res, 200, {{"devices", sync_.devices_json()}});
  });

  route("PUT", R"(/api/v1/sync/devices/([^/]+))",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!authorize(req, res)) return;
          std::optional<nlohmann::json> body = json_body(req, res);
          if (!body) return;
          // contains has to come first: on a json that isn't const, [] would add a missing key as
          // null. The elements of pairs aren't looked at here.
          if (!text_of(*body, "name") || !body->contains("pairs") || !(*body)["pairs"].is_array()) {
            return send_error(res, 400, "bad_request", "name and pairs are needed");
          }
          // The id is taken from the path, whatever the body says.
          sync_.put_device(req.matches[1].str(), *body);
          send_json(res, 200, nlohmann::json::object());
        });

  route("GET", "/api/v1/events", [this](const httplib::Request& req, httplib::Response& res) {
    if (!sync_space(req, res) || !authorize(req, res)) return;
    Context& ctx = context();
    // Tells the logger that the answer isn't finished when it is called; the closing callback
    // below reports the end instead.
    ctx.streamed = true;
    // Copied, since the context belongs to the thread and is reset after the answer, while the
    // callbacks still need the number.
    const int64_t seq = ctx.seq;
    auto stream = events_.subscribe();
    // Both callbacks need the same running count, and the library stores them as copyable
    // functions, so the count is shared through a pointer.
    auto sent = std::make_shared<uint64_t>(0);
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream, seq, sent](size_t, httplib::DataSink& sink) {
          bool closed = false;
          // The wait is kept short so that control returns to the library often, which can then
          // notice a client that has gone or a server being stopped.
          std::optional<std::string> piece = stream->next(std::chrono::milliseconds(200), closed);
          if (closed) {
            // Ends the chunked body properly, so the client sees a complete answer and not a
            // broken connection.
            sink.done();
            return true;
          }
          if (!piece) return true;  // nothing yet: asked again
          // Pieces of a split event travel apart, so the client reads them apart.
          if (events_.settings().split > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          // A false return drops the connection. The count below grows only after a successful
          // write.
          if (!sink.write(piece->data(), piece->size())) return false;
          *sent += piece->size();
          log_.sent(seq, *sent);
          return true;
        },
        [this, stream, seq, sent](bool complete) {
          // This runs for a finished stream and for a broken one, so the subscription doesn't
          // outlive its connection.
          events_.unsubscribe(stream);
          log_.ended(seq, complete, *sent);
        });
  });
}

// These handlers may throw on bad input: admin() catches the exception and answers 400 with its
// text. That is why the parsing here has no checks of its own.
void Server::add_sync_admin_routes() {
  admin("POST", "/_test/conflicts/resolve",
        [this](const httplib::Request& req, httplib::Response& res) {
          // A test can pass a fixed time and so get a predictable record; without one the present
          // time is used.
          int64_t at = req.has_param("at") ? std::stoll(req.get_param_value("at")) : now_ms();
          std::optional<SyncConflict> c =
              sync_.resolve(req.get_param_value("id"), req.get_param_value("resolution"), at);
          if (!c) throw std::runtime_error("no such conflict");
          events_.publish("conflict", dump(SyncRecords::event_json(*c)));
          send_json(res, 200, {{"conflict", SyncRecords::to_json(*c)}});
        });

  admin("GET", "/_test/devices", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, {{"devices", sync_.reports_json()}});
  });
  admin("POST", "/_test/devices", [this](const httplib::Request& req, httplib::Response& res) {
    nlohmann::json b = nlohmann::json::parse(req.body);
    // Only the id is demanded here, by at(), which throws when it is missing. The name and pairs
    // that the public PUT route insists on aren't checked.
    sync_.put_device(b.at("id").get<std::string>(), b);
    send_json(res, 200, nlohmann::json::object());
  });

  // {"event": name, "data": text} is written by the stream settings; {"raw": text} as it is.
  admin("POST", "/_test/events", [this](const httplib::Request& req, httplib::Response& res) {
    nlohmann::json b = nlohmann::json::parse(req.body);
    // "raw" wins when both forms are given. Without it "event" is required, while missing data
    // becomes an empty text. Either way the reply carries the number that the publishing call
    // returned.
    size_t n = b.contains("raw") ? events_.publish_raw(b["raw"].get<std::string>())
                                 : events_.publish(b.at("event").get<std::string>(),
                                                   b.value("data", std::string()));
    send_json(res, 200, {{"streams", n}});
  });
  admin("POST", "/_test/events/close", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, {{"streams", events_.close_all()}});
  });
  admin("GET", "/_test/events", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, {{"streams", events_.open_streams()}});
  });

  admin("POST", "/_test/uploads/expire", [this](const httplib::Request&, httplib::Response& res) {
    uploads_.expire_all();
    send_json(res, 200, nlohmann::json::object());
  });
}

}  // namespace zorv::testserver
