// Uploads: known contents, server-side copies, simple uploads and upload sessions.
#include "body.h"
#include "server.h"

namespace zorv::testserver {
namespace {

// The limit is also written out in the error text of the route below, so the two have to be
// changed together.
constexpr size_t kMostKnownHashes = 5000;

// Reads plain decimal digits; an empty text, a sign or a space gives nothing. The largest number
// of 19 digits, 9999999999999999999, still fits into 64 bits, so stoull can't throw here. A number
// of 20 digits is turned away even where it would fit.
std::optional<uint64_t> number_of(const std::string& s) {
  if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(s);
}

// The placement a simple upload's query describes.
Outcome<Placement> placement_of_query(const httplib::Request& req) {
  // The query is turned into the JSON object that the other upload routes receive as a body, so
  // placement_of applies the same checks to both.
  nlohmann::json b = nlohmann::json::object();
  for (const char* key : {"parentPath", "name", "onConflict", "sha256", "ifMatch"}) {
    // A key that wasn't given stays out of the object instead of becoming an empty text, so
    // placement_of can tell the two apart.
    if (req.has_param(key)) b[key] = req.get_param_value(key);
  }
  std::optional<uint64_t> size = number_of(req.get_param_value("size"));
  const std::string mtime = req.get_param_value("mtime");
  // number_of takes digits only, so a leading minus is removed here and put back below: "-5" is
  // read as 5 and stored as -5.
  std::optional<uint64_t> m = number_of(mtime.starts_with('-') ? mtime.substr(1) : mtime);
  if (!size || !m) return refuse(400, "bad_request", "size and mtime must be numbers");
  b["size"] = *size;
  // The cast comes before the minus, since negating the unsigned number would wrap around.
  b["mtime"] = mtime.starts_with('-') ? -static_cast<int64_t>(*m) : static_cast<int64_t>(*m);
  return placement_of(b);
}

}  // namespace

// Checks the bytes against the placement, then stores them, then puts the file into the tree. The
// size is compared first, which spares the hashing when it differs. On a mismatch nothing has been
// stored, and the tree isn't given a file whose content the store lacks.
void Server::place_content(httplib::Response& res, const Placement& p, const std::string& bytes) {
  if (bytes.size() != p.size || sha256_hex(bytes) != p.sha256) {
    return send_error(res, 422, "content_mismatch", "the content doesn't match its size and hash");
  }
  store_.store_blob(bytes);
  place(res, p);
}

// The common last step of copies, simple uploads and completed sessions. It returns nothing: the
// outcome is in res, and a caller that needs it has to read res.status.
void Server::place(httplib::Response& res, const Placement& p) {
  auto placed = store_.place_file(p.parent_path, p.name, p.sha256, p.size, p.mtime,
                                  p.fail_on_conflict, p.if_match);
  if (!placed) return send_refusal(res, placed.error());
  send_json(res, 200, item_reply(*placed));
}

void Server::add_upload_routes() {
  route("POST", "/api/v1/uploads/known",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!sync_space(req, res) || !authorize(req, res)) return;
          std::optional<nlohmann::json> body = json_body(req, res);
          if (!body) return;
          auto hashes = texts_of(*body, "hashes");
          if (!hashes) return send_error(res, 400, "bad_request", "hashes are needed");
          // Refused before the first look-up, so the work for one request stays bounded.
          if (hashes->size() > kMostKnownHashes) {
            return send_error(res, 413, "too_many_hashes", "at most 5000 hashes at a time");
          }
          nlohmann::json known = nlohmann::json::array();
          // The answer keeps the order and the repeats of the request; unknown hashes are simply
          // left out.
          for (const std::string& h : *hashes) {
            if (store_.has_blob(h)) known.push_back(h);
          }
          send_json(res, 200, {{"known", known}});
        });

  route("POST", "/api/v1/uploads/copy",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!sync_space(req, res) || !authorize(req, res)) return;
          std::optional<nlohmann::json> body = json_body(req, res);
          if (!body) return;
          Outcome<Placement> p = placement_of(*body);
          if (!p) return send_refusal(res, p.error());
          // This has to come before the size check, because file_size throws when there is no such
          // file.
          if (!store_.has_blob(p->sha256)) {
            return send_error(res, 404, "content_not_found", "the server doesn't have it");
          }
          // The content isn't read again: it is found by its hash, so the size is the one thing
          // left that the client may have wrong.
          if (std::filesystem::file_size(store_.blob_path(p->sha256)) != p->size) {
            return send_error(res, 422, "content_mismatch", "the size doesn't match the content");
          }
          place(res, *p);
        });

  route("PUT", "/api/v1/uploads/simple",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!sync_space(req, res) || !authorize(req, res)) return;
          // The body is the file's content itself, so its description has to come in the query.
          Outcome<Placement> p = placement_of_query(req);
          if (!p) return send_refusal(res, p.error());
          place_content(res, *p, req.body);
        });

  route("POST", "/api/v1/uploads", [this](const httplib::Request& req, httplib::Response& res) {
    if (!sync_space(req, res) || !authorize(req, res)) return;
    std::optional<nlohmann::json> body = json_body(req, res);
    if (!body) return;
    Outcome<Placement> p = placement_of(*body);
    if (!p) return send_refusal(res, p.error());
    std::optional<std::string> parent = store_.resolve(p->parent_path);
    // Checked at the start, so a client learns of a missing folder before it sends the parts. The
    // final placing still has its own outcome, as the tree can change in between.
    if (!parent || !store_.node(*parent)->dir) {
      return send_error(res, 404, "not_found", "the folder doesn't exist");
    }
    uint64_t part_size;
    {
      std::lock_guard<std::mutex> l(config_mu_);
      part_size = config_.part_size;
    }
    send_json(res, 200, {{"upload", Uploads::to_json(uploads_.create(*p, part_size))}});
  });

  route("GET", R"(/api/v1/uploads/([^/]+))",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!sync_space(req, res) || !authorize(req, res)) return;
          std::optional<UploadSession> s = uploads_.get(req.matches[1].str());
          if (!s) return send_error(res, 404, "upload_not_found", "no such upload");
          send_json(res, 200, {{"upload", Uploads::to_json(*s)}});
        });

  route("PUT", R"(/api/v1/uploads/([^/]+)/parts/([0-9]+))",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!sync_space(req, res) || !authorize(req, res)) return;
          std::optional<uint64_t> index = number_of(req.matches[2].str());
          // The pattern lets only digits through but not how many: an index of 20 digits or more
          // ends here.
          if (!index) return send_error(res, 400, "invalid_part", "no such part");
          Outcome<void> kept = uploads_.put_part(req.matches[1].str(), *index, req.body);
          if (!kept) return send_refusal(res, kept.error());
          send_json(res, 200, nlohmann::json::object());
        });

  route("POST", R"(/api/v1/uploads/([^/]+)/complete)",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!sync_space(req, res) || !authorize(req, res)) return;
          std::string id = req.matches[1].str();
          // A copy of the session, so the reference to its placement below stays valid after the
          // session is removed.
          std::optional<UploadSession> s = uploads_.get(id);
          if (!s) return send_error(res, 404, "upload_not_found", "no such upload");
          const Placement& p = s->placement;
          // Content the store has already is only hashed.
          const std::filesystem::path into =
              store_.has_blob(p.sha256) ? std::filesystem::path() : store_.new_blob_file();
          Outcome<std::string> sha = uploads_.assemble(id, into);
          if (!sha) return send_refusal(res, sha.error());
          if (*sha != p.sha256) {
            // An empty path means that nothing was written and there is no file to remove.
            // Otherwise the new file holds content that no one asked for.
            if (!into.empty()) std::filesystem::remove(into);
            return send_error(res, 422, "content_mismatch",
                              "the content doesn't match its size and hash");
          }
          // The content is kept under its hash before the file is placed, so the tree doesn't
          // point at a blob that isn't there yet.
          if (!into.empty()) store_.keep_blob(into, *sha);
          place(res, p);
          // A refused completion keeps the session: the client decides what follows.
          if (res.status == 200) uploads_.remove(id);
        });

  route("DELETE", R"(/api/v1/uploads/([^/]+))",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!sync_space(req, res) || !authorize(req, res)) return;
          // The result of the removal decides the answer, so deleting the same upload twice gives
          // a 200 and then a 404.
          if (!uploads_.remove(req.matches[1].str())) {
            return send_error(res, 404, "upload_not_found", "no such upload");
          }
          send_json(res, 200, nlohmann::json::object());
        });
}

}  // namespace zorv::testserver
