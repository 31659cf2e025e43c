// The change feed.
#include "server.h"

namespace zorv::testserver {

// Serves the change feed by cursor: a client takes the latest cursor, later asks for what came
// after it, and passes each answer's cursor on while hasMore is true.
void Server::add_change_routes() {
  route("GET", "/api/v1/changes/latest",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!sync_space(req, res) || !authorize(req, res)) return;
          send_json(res, 200, {{"cursor", store_.latest_cursor()}});
        });

  route("GET", "/api/v1/changes", [this](const httplib::Request& req, httplib::Response& res) {
    if (!sync_space(req, res) || !authorize(req, res)) return;
    if (!req.has_param("cursor")) return send_error(res, 400, "bad_request", "cursor is needed");
    size_t limit = 1000;
    if (req.has_param("limit")) {
      try {
        limit = std::stoul(req.get_param_value("limit"));
      } catch (const std::exception&) {
        return send_error(res, 400, "bad_request", "limit must be a number");
      }
    }
    {
      std::lock_guard<std::mutex> l(config_mu_);
      // The configured page size caps the limit, and 1 is the least. With a setting of 500, a
      // limit of 5000 or none gives 500, and 0 gives 1.
      limit = std::max<size_t>(1, std::min(limit, config_.changes_page_size));
    }
    auto page = store_.changes_since(req.get_param_value("cursor"), limit);
    if (!page) return send_refusal(res, page.error());
    nlohmann::json changes = nlohmann::json::array();
    // The page names changed items by id only. Each entry is read now, so it shows the item as it
    // is when answering.
    for (const std::string& id : page->changed) changes.push_back(store_.entry_json(id));
    send_json(res, 200,
              {{"changes", changes},
               {"deleted", page->deleted},
               {"cursor", page->cursor},
               {"hasMore", page->has_more}});
  });
}

}  // namespace zorv::testserver
