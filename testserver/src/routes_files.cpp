// The file tree: listing, look-ups, folder creation, rename, move, delete, hashes and
// content with ranges.
#include <algorithm>

#include "body.h"
#include "server.h"

namespace zorv::testserver {
namespace {

// "bytes=N-" or "bytes=N-M": the first and last byte asked for.
std::optional<std::pair<uint64_t, std::optional<uint64_t>>> parse_range(const std::string& v) {
  // Matching at position 0 makes this a prefix test. Another unit gives no range, which the
  // content route answers with the whole content and a 200 instead of an error.
  if (v.rfind("bytes=", 0) != 0) return std::nullopt;
  std::string r = v.substr(6);
  size_t dash = r.find('-');
  // A dash at 0 is the suffix form, such as "bytes=-500", and a comma means a list of ranges.
  // Neither is served in parts, so both count as no range.
  if (dash == std::string::npos || dash == 0 || r.find(',') != std::string::npos) {
    return std::nullopt;
  }
  // stoull throws when there are no digits or the number doesn't fit, and the catch turns both
  // into "no range".
  try {
    uint64_t first = std::stoull(r.substr(0, dash));
    // For "bytes=100-" r is "100-": the dash at 3 is its last character, so the end stays open.
    // "bytes=0-99" gives 0 and 99, both of them inclusive.
    if (dash + 1 == r.size()) return std::make_pair(first, std::optional<uint64_t>());
    return std::make_pair(first, std::optional<uint64_t>(std::stoull(r.substr(dash + 1))));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Gives the number of entries for one page, between 1 and cap. With a cap of 200, limit=500 gives
// 200 and limit=0 gives 1. The lower bound keeps paging moving: a page of 0 entries would hand out
// a token for its own offset again.
size_t limit_of(const httplib::Request& req, size_t cap) {
  size_t limit = cap;
  if (req.has_param("limit")) {
    try {
      // The assignment happens only once stoul has returned, so text it can't read leaves the
      // limit at cap.
      limit = std::stoul(req.get_param_value("limit"));
    } catch (const std::exception&) {
    }
  }
  return std::max<size_t>(1, std::min(limit, cap));
}

}  // namespace

// The handlers share one pattern: each helper that fails has already written its error into res,
// so the handler only has to return. The space is checked before the token, so a request lacking
// both gets the 400, not the 401. The echo routes at the end check neither.
void Server::add_file_routes() {
  route("GET", "/api/v1/files", [this](const httplib::Request& req, httplib::Response& res) {
    if (!sync_space(req, res) || !authorize(req, res)) return;
    if (!req.has_param("path")) return send_error(res, 400, "bad_request", "path is needed");
    // The store works with ids, so the path is turned into one first. The same id later ties the
    // page token to this folder.
    std::optional<std::string> dir = store_.resolve(req.get_param_value("path"));
    if (!dir) return send_error(res, 404, "not_found", "the folder doesn't exist");
    auto kids = store_.children(*dir);
    if (!kids) return send_refusal(res, kids.error());
    size_t offset = 0;
    if (req.has_param("page")) {
      // The token is checked against the folder being listed, so one that the store doesn't accept
      // for it is answered with 400 rather than listed from a wrong offset.
      std::optional<size_t> o = store_.page_offset(req.get_param_value("page"), *dir);
      if (!o) return send_error(res, 400, "invalid_page", "that page token isn't valid here");
      offset = *o;
    }
    size_t page_size;
    {
      // Handlers run on many pool threads, so the setting is copied under its lock, and the lock
      // is released before the entries are built.
      std::lock_guard<std::mutex> l(config_mu_);
      page_size = config_.page_size;
    }
    size_t n = limit_of(req, page_size);
    nlohmann::json entries = nlohmann::json::array();
    // Both bounds are needed: the last page may be short, and an offset past the end, after
    // entries were deleted, gives an empty list.
    for (size_t i = offset; i < kids->size() && i < offset + n; ++i) {
      entries.push_back(store_.entry_json((*kids)[i]));
    }
    nlohmann::json page = {{"dir", store_.entry_json(*dir)}, {"entries", entries}};
    // A missing nextPage is how the client learns that it has the last page. With 5 children and
    // pages of 2 the offsets are 0, 2 and 4; at 4 the sum 6 isn't below 5, so no token is added.
    if (offset + n < kids->size()) page["nextPage"] = store_.page_token(*dir, offset + n);
    send_json(res, 200, page);
  });

  route("GET", "/api/v1/files/stat", [this](const httplib::Request& req, httplib::Response& res) {
    if (!sync_space(req, res) || !authorize(req, res)) return;
    std::optional<std::string> id = store_.resolve(req.get_param_value("path"));
    if (!id) return send_error(res, 404, "not_found", "nothing at that path");
    send_json(res, 200, item_reply(*id));
  });

  route("GET", R"(/api/v1/items/([^/]+))",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!sync_space(req, res) || !authorize(req, res)) return;
          // The pattern's group takes one path segment without a slash, so a path ending in
          // "/hash" doesn't match here.
          std::string id = req.matches[1].str();
          if (!store_.node(id)) return send_error(res, 404, "not_found", "no such item");
          send_json(res, 200, item_reply(id));
        });

  route("POST", R"(/api/v1/items/([^/]+)/hash)",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!sync_space(req, res) || !authorize(req, res)) return;
          std::string id = req.matches[1].str();
          std::optional<Node> n = store_.node(id);
          if (!n) return send_error(res, 404, "not_found", "no such item");
          if (n->dir) return send_error(res, 400, "not_a_file", "folders have no hash");
          nlohmann::json e = store_.entry_json(id);
          // Nothing is hashed on request: the answer is the hash kept in the node, added to the
          // usual entry.
          e["hash"] = n->sha256;
          send_json(res, 200, {{"item", e}});
        });

  route("POST", "/api/v1/files/mkdir", [this](const httplib::Request& req, httplib::Response& res) {
    if (!sync_space(req, res) || !authorize(req, res)) return;
    std::optional<nlohmann::json> body = json_body(req, res);
    // json_body has sent its 415 or 400 already; a second answer here would overwrite it.
    if (!body) return;
    auto parent = text_of(*body, "parentPath");
    auto name = text_of(*body, "name");
    auto on_conflict = text_of(*body, "onConflict");
    if (!parent || !name || !on_conflict) {
      return send_error(res, 400, "bad_request", "parentPath, name and onConflict are needed");
    }
    // onConflict has to be present, but only the exact text "fail" is told apart. Any other text
    // reaches the store as false.
    auto made = store_.mkdir(*parent, *name, *on_conflict == "fail");
    if (!made) return send_refusal(res, made.error());
    send_json(res, 200, item_reply(*made));
  });

  route("POST", "/api/v1/files/rename",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!sync_space(req, res) || !authorize(req, res)) return;
          std::optional<nlohmann::json> body = json_body(req, res);
          if (!body) return;
          auto id = text_of(*body, "id");
          auto name = text_of(*body, "name");
          if (!id || !name) return send_error(res, 400, "bad_request", "id and name are needed");
          auto renamed = store_.rename(*id, *name);
          if (!renamed) return send_refusal(res, renamed.error());
          send_json(res, 200, item_reply(*renamed));
        });

  route("POST", "/api/v1/files/move", [this](const httplib::Request& req, httplib::Response& res) {
    if (!sync_space(req, res) || !authorize(req, res)) return;
    std::optional<nlohmann::json> body = json_body(req, res);
    if (!body) return;
    auto ids = texts_of(*body, "ids");
    auto to = text_of(*body, "toParentPath");
    auto on_conflict = text_of(*body, "onConflict");
    if (!ids || !to || !on_conflict) {
      return send_error(res, 400, "bad_request", "ids, toParentPath and onConflict are needed");
    }
    // The whole list goes to the store in one call with one outcome, so a refusal is answered as a
    // single error without a list of items.
    auto moved = store_.move(*ids, *to, *on_conflict == "fail");
    if (!moved) return send_refusal(res, moved.error());
    nlohmann::json items = nlohmann::json::array();
    // The entries are read after the move, from the ids the store returned, so they show the items
    // as they are now.
    for (const std::string& id : *moved) items.push_back(store_.entry_json(id));
    send_json(res, 200, {{"items", items}});
  });

  route("POST", "/api/v1/files/delete",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!sync_space(req, res) || !authorize(req, res)) return;
          std::optional<nlohmann::json> body = json_body(req, res);
          if (!body) return;
          auto ids = texts_of(*body, "ids");
          if (!ids) return send_error(res, 400, "bad_request", "ids are needed");
          auto removed = store_.remove(*ids);
          if (!removed) return send_refusal(res, removed.error());
          send_json(res, 200, nlohmann::json::object());
        });

  route("GET", "/api/v1/files/content",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!sync_space(req, res) || !authorize(req, res)) return;
          // This is a copy of the node. Its ETag, size and hash belong together even if another
          // request replaces the file while this one is answered.
          std::optional<Node> n = store_.node(req.get_param_value("id"));
          if (!n) return send_error(res, 404, "not_found", "no such item");
          if (n->dir) return send_error(res, 400, "not_a_file", "folders have no content");
          // HTTP puts an ETag in quotes. The quoted form is also what If-Range is compared with
          // below, so a client has to send the quotes back.
          std::string etag = "\"" + n->etag + "\"";
          res.set_header("ETag", etag);
          res.set_header("Accept-Ranges", "bytes");
          auto range = parse_range(req.get_header_value("Range"));
          // A range counts only while the content still has the ETag the client names.
          if (range && req.has_header("If-Range") && req.get_header_value("If-Range") != etag) {
            // Without the range the client gets a 200 with the whole new content, and doesn't join
            // a piece of it to the old bytes it holds.
            range.reset();
          }
          std::filesystem::path blob = store_.blob_path(n->sha256);
          if (!range) {
            return send_file_range(res, 200, blob, 0, n->size, "application/octet-stream");
          }
          uint64_t first = range->first;
          // An empty file ends here for every range, even "bytes=0-", which also keeps size - 1
          // below from wrapping around. With 10 bytes, 9 is the highest first byte accepted.
          if (first >= n->size) {
            send_error(res, 416, "range_not_satisfiable", "the range lies beyond the content");
            res.set_header("Content-Range", "bytes */" + std::to_string(n->size));
            return;
          }
          // The end is optional and may lie past the content, so it is cut to the last byte. With
          // 1000 bytes, "bytes=900-" and "bytes=900-4999" both end at 999.
          uint64_t last = std::min<uint64_t>(range->second.value_or(n->size - 1), n->size - 1);
          const Context& ctx = context();
          // A fault may replace the header's text alone; the bytes sent below are still those of
          // the real range.
          res.set_header("Content-Range", ctx.fault && ctx.fault->content_range
                                              ? *ctx.fault->content_range
                                              : "bytes " + std::to_string(first) + "-" +
                                                    std::to_string(last) + "/" +
                                                    std::to_string(n->size));
          // Both ends are inclusive, hence the + 1: 900 to 999 is 100 bytes.
          send_file_range(res, 206, blob, first, last - first + 1, "application/octet-stream");
        });

  // Tells what arrived as a request body, for tests of request bodies.
  for (const char* method : {"POST", "PUT"}) {
    // A header the client didn't send is answered as an empty string, so a test can tell a chunked
    // body from one with a Content-Length.
    route(method, "/echo", [this](const httplib::Request& req, httplib::Response& res) {
      send_json(res, 200,
                {{"size", req.body.size()},
                 {"sha256", sha256_hex(req.body)},
                 {"contentType", req.get_header_value("Content-Type")},
                 {"expect", req.get_header_value("Expect")},
                 {"contentLength", req.get_header_value("Content-Length")},
                 {"transferEncoding", req.get_header_value("Transfer-Encoding")}});
    });
  }
}

}  // namespace zorv::testserver
