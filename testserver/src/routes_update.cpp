// The update endpoint and the installer downloads, with the set-up routes that fill them:
//   PUT /_test/update?status=200   the endpoint's answer from now on: this status and the
//                                  request body as it is (JSON or not); no body and no
//                                  status: 204 again
//   PUT /_test/installers?name=N[&chunked=1]   the bytes GET /downloads/N answers with;
//                                  chunked: sent without a Content-Length of its own (a
//                                  fault's "headers" may then add any)
#include <memory>

#include "server.h"

namespace zorv::testserver {

void Server::add_update_routes() {
  route("GET", "/api/v1/sync/app/update",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!authorize(req, res)) return;
          std::optional<std::pair<int, std::string>> release;
          {
            std::lock_guard<std::mutex> l(update_mu_);
            release = release_;
          }
          if (!release) {
            res.status = 204;
            return;
          }
          send(res, release->first, release->second, "application/json");
        });

  route("GET", R"(/downloads/([^/]+))",
        [this](const httplib::Request& req, httplib::Response& res) {
          std::shared_ptr<const Installer> file;
          {
            std::lock_guard<std::mutex> l(update_mu_);
            auto it = installers_.find(req.matches[1].str());
            if (it != installers_.end()) file = it->second;
          }
          if (!file) return send_error(res, 404, "not_found", "no such download");
          if (!file->chunked) return send(res, 200, file->bytes, "application/octet-stream");
          res.status = 200;
          int64_t seq = context().seq;
          context().streamed = true;
          res.set_chunked_content_provider(
              "application/octet-stream",
              [this, file, seq](size_t offset, httplib::DataSink& sink) {
                if (offset >= file->bytes.size()) {
                  sink.done();
                  return true;
                }
                const size_t n = std::min<size_t>(64 * 1024, file->bytes.size() - offset);
                if (!sink.write(file->bytes.data() + offset, n)) return false;
                log_.sent(seq, offset + n);
                return true;
              },
              [this, seq, file](bool success) { log_.ended(seq, success, file->bytes.size()); });
        });

  admin("PUT", "/_test/update", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> l(update_mu_);
    if (req.body.empty() && !req.has_param("status")) {
      release_.reset();
    } else {
      const int status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200;
      release_ = std::make_pair(status, req.body);
    }
    send_json(res, 200, nlohmann::json::object());
  });

  admin("PUT", "/_test/installers", [this](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("name")) throw std::runtime_error("name is needed");
    auto file = std::make_shared<Installer>();
    file->bytes = req.body;
    file->chunked = req.has_param("chunked") && req.get_param_value("chunked") == "1";
    std::lock_guard<std::mutex> l(update_mu_);
    installers_[req.get_param_value("name")] = std::move(file);
    send_json(res, 200, nlohmann::json::object());
  });
}

}  // namespace zorv::testserver
