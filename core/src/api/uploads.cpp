/*
 * Builds the upload requests, reads their replies and checks the server's session numbers against
 * the file. A file is placed by a server-side copy, by one simple request, or by a session that is
 * created, filled part by part and completed. Sessions pass check_upload_session when created,
 * when looked up and again before each part, because the part arithmetic relies on its limits.
 * Each call is a coroutine that takes its arguments by value, so they stay alive in its frame
 * while a request is under way. Failures come back as Result values.
 */
#include "api/uploads.h"

#include <system_error>

#include "api/files.h"
#include "api/form.h"
#include "api/read_helpers.h"

namespace zorv::api {

using json::RecordReader;
using json::Value;

std::string_view on_conflict_word(OnConflict c) {
  return c == OnConflict::Overwrite ? "overwrite" : "fail";
}

// ordered_json writes keys in the order they are assigned, so the order of these lines is the
// order on the wire; plain nlohmann::json would sort them. A negative mtime is kept here, unlike
// in the simple upload's query.
nlohmann::ordered_json upload_request_json(const UploadRequest& r) {
  nlohmann::ordered_json j;
  j["parentPath"] = r.parent_path;
  j["name"] = r.name;
  j["size"] = r.size;
  j["mtime"] = r.mtime;
  j["onConflict"] = on_conflict_word(r.on_conflict);
  if (r.if_match) j["ifMatch"] = *r.if_match;
  j["sha256"] = r.sha256;
  return j;
}

namespace {

// The reader fills s field by field, and the outcome is known only from r.read. One received part
// that is not an unsigned whole number, such as -1, fails the session.
Result<UploadSession> read_session(const Value& v) {
  UploadSession s;
  RecordReader r("UploadSession");
  r.text("id", s.id)
      .u64("partSize", s.part_size)
      .u64("partCount", s.part_count)
      .required("receivedParts", into(s.received_parts, [](const Value& x) {
                  return json::read_list<uint64_t>(x, json::read_u64);
                }));
  ZORV_TRY(r.read(v));
  return s;
}

// The path of a session, or of something under it. The id is the server's own text;
// encoded so that it names one path segment whatever it holds.
std::string session_path(const std::string& id, std::string_view rest = {}) {
  // Only the id is encoded. `rest` is appended as it stands, so it must already be valid path
  // text, such as "/parts/4".
  return with_sync_space("/api/v1/uploads/" + http::path_segment(id) + std::string(rest));
}

// The range of `file` to send, when the file still reaches its end.
Result<http::FileRange> file_range(const std::filesystem::path& file, uint64_t offset,
                                   uint64_t length) {
  // With an error_code, file_size reports an unreadable file as a value instead of throwing, and
  // it becomes an Io failure.
  std::error_code ec;
  uintmax_t on_disk = std::filesystem::file_size(file, ec);
  if (ec) return tl::unexpected(io_error(Error::from_code(ec)));
  // A longer file passes, since only the requested range matters. For bytes 4 to 8 a file of 7
  // bytes fails and one of 8 is enough. The sum can't wrap for ranges from part_range, which end
  // at or before the file size.
  if (on_disk < offset + length) return tl::unexpected(io_error("early eof"));
  return http::FileRange{file, offset, length};
}

// The simple upload's request without its body: the placement as query pairs after
// "space=sync", ifMatch last and only when there is one; a negative mtime is sent as 0.
http::Request simple_upload_request(const ApiClient& api, const UploadRequest& r) {
  // Both simple uploads start from this request, so they differ only in how the body is supplied.
  http::Request req = api.build_request("PUT", with_sync_space("/api/v1/uploads/simple"));
  req.query("parentPath", r.parent_path)
      .query("name", r.name)
      .query("size", std::to_string(r.size))
      .query("mtime", std::to_string(std::max<int64_t>(r.mtime, 0)))
      .query("onConflict", on_conflict_word(r.on_conflict))
      .query("sha256", r.sha256);
  if (r.if_match) req.query("ifMatch", *r.if_match);
  return req;
}

Result<Entry> read_done_reply(std::string_view body) {
  return json::read_body(body, [](const Value& v) { return read_item_wrapper(v, "Done"); });
}

}  // namespace

Result<UploadSession> read_upload_reply(std::string_view body) {
  return read_wrapped(body, "U", "upload", read_session);
}

Result<std::vector<std::string>> read_known_reply(std::string_view body) {
  return read_wrapped_list<std::string>(body, "Known", "known", json::read_text);
}

// The zero check has to come first because the part size is a divisor below.
Result<void> check_upload_session(const UploadSession& s, uint64_t size) {
  auto refuse = [&s](const std::string& what) {
    return tl::unexpected(io_error("the server's upload session " + s.id + " " + what));
  };
  if (s.part_size == 0) return refuse("has a part size of 0");
  if (s.part_size > kMaxPartSize) {
    return refuse("asks for parts of " + std::to_string(s.part_size) +
                  " bytes, more than the 64 MiB this client sends");
  }
  // Rounds up without adding to size, which could wrap: 10 bytes in parts of 4 give 2 + 1 = 3, and
  // 8 bytes give 2. For an empty file the result is 0, hence the extra case for one empty part.
  const uint64_t parts = size / s.part_size + (size % s.part_size != 0 ? 1 : 0);
  const bool fits = s.part_count == parts || (size == 0 && s.part_count == 1);
  if (!fits) {
    return refuse("has " + std::to_string(s.part_count) + " parts where a file of " +
                  std::to_string(size) + " bytes has " + std::to_string(parts));
  }
  return {};
}

PartRange part_range(const UploadSession& s, uint64_t size, uint64_t index) {
  // Computed so that no product can wrap around.
  if (s.part_size == 0 || index > size / s.part_size) return {size, 0};
  const uint64_t offset = index * s.part_size;
  return {offset, std::min(s.part_size, size - offset)};
}

// The set absorbs duplicates, and numbers beyond the count are never looked up: of 5 parts with 3,
// 0, 3, 9 received, 1, 2 and 4 remain. The loop runs part_count times, so the session should have
// passed check_upload_session.
std::vector<uint64_t> missing_parts(const UploadSession& s) {
  std::set<uint64_t> have(s.received_parts.begin(), s.received_parts.end());
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < s.part_count; ++i) {
    if (!have.contains(i)) out.push_back(i);
  }
  return out;
}

asio::awaitable<Result<std::set<std::string>>> known_hashes(ApiClient api,
                                                            std::vector<std::string> hashes) {
  std::set<std::string> known;
  // 5001 hashes make two requests, of 5000 and 1; an empty list makes none and returns an empty
  // set.
  for (size_t from = 0; from < hashes.size(); from += kKnownHashesBatch) {
    const size_t to = std::min(hashes.size(), from + kKnownHashesBatch);
    nlohmann::json batch = nlohmann::json::array();
    for (size_t i = from; i < to; ++i) batch.push_back(hashes[i]);
    http::Request req = api.build_request("POST", with_sync_space("/api/v1/uploads/known"));
    set_json_body(req, nlohmann::json{{"hashes", std::move(batch)}});
    ZORV_CO_ASSIGN_OR_RETURN(std::vector<std::string> listed,
                             co_await send_json(api, std::move(req), read_known_reply));
    known.insert(listed.begin(), listed.end());
  }
  co_return known;
}

asio::awaitable<Result<std::optional<Entry>>> copy_on_server(ApiClient api, UploadRequest r) {
  http::Request req = api.build_request("POST", with_sync_space("/api/v1/uploads/copy"));
  set_json_body(req, upload_request_json(r));
  Result<Entry> placed = co_await send_for_placed(api, std::move(req));
  if (placed) co_return std::optional<Entry>(std::move(*placed));
  const ApiError* e = api_error(placed.error());
  // The code decides, not the status: a missing target folder also answers 404 but stays an error.
  // api_error may give null, so it is tested first.
  if (e != nullptr && e->kind == ApiError::Kind::Http && e->code == "content_not_found") {
    co_return std::optional<Entry>();
  }
  co_return tl::unexpected(std::move(placed).error());
}

asio::awaitable<Result<Entry>> simple_upload(ApiClient api, UploadRequest r,
                                             std::filesystem::path file) {
  // The length check comes before the request is built, so a file that is too short sends nothing.
  ZORV_CO_ASSIGN_OR_RETURN(http::FileRange range, file_range(file, 0, r.size));
  http::Request req = simple_upload_request(api, r);
  req.set_file_body(std::move(range), "application/octet-stream");
  co_return co_await send_for_placed(api, std::move(req));
}

// The size in the query comes from r.size and the body from bytes; the two are not compared here,
// so the caller has to keep them equal.
asio::awaitable<Result<Entry>> simple_upload_bytes(ApiClient api, UploadRequest r,
                                                   std::string bytes) {
  http::Request req = simple_upload_request(api, r);
  req.set_body(std::move(bytes), "application/octet-stream");
  co_return co_await send_for_placed(api, std::move(req));
}

asio::awaitable<Result<UploadSession>> create_upload(ApiClient api, UploadRequest r) {
  http::Request req = api.build_request("POST", with_sync_space("/api/v1/uploads"));
  set_json_body(req, upload_request_json(r));
  ZORV_CO_ASSIGN_OR_RETURN(UploadSession s,
                           co_await send_json(api, std::move(req), read_upload_reply));
  ZORV_CO_TRY(check_upload_session(s, r.size));
  co_return s;
}

asio::awaitable<Result<std::optional<UploadSession>>> get_upload(ApiClient api, std::string id,
                                                                 uint64_t size) {
  http::Request req = api.build_request("GET", session_path(id));
  Result<std::optional<UploadSession>> s =
      none_on_status(co_await send_json(api, std::move(req), read_upload_reply), 404);
  // Both tests are needed: s may hold a failure, or succeed with no session after a 404. Neither
  // has numbers to check.
  if (s && *s) ZORV_CO_TRY(check_upload_session(**s, size));
  co_return s;
}

asio::awaitable<Result<void>> upload_part(ApiClient api, UploadSession session, uint64_t index,
                                          std::filesystem::path file, uint64_t size) {
  ZORV_CO_TRY(check_upload_session(session, size));
  // part_range answers an index beyond the end with an empty range, which would go out as an empty
  // part, so such an index is refused here.
  if (index >= session.part_count) {
    co_return tl::unexpected(
        io_error("the upload session " + session.id + " has no part " + std::to_string(index)));
  }
  const PartRange part = part_range(session, size, index);
  ZORV_CO_ASSIGN_OR_RETURN(http::FileRange range, file_range(file, part.offset, part.length));
  http::Request req =
      api.build_request("PUT", session_path(session.id, "/parts/" + std::to_string(index)));
  req.set_file_body(std::move(range), "application/octet-stream");
  co_return co_await send_checked(api, std::move(req));
}

asio::awaitable<Result<Entry>> complete_upload(ApiClient api, std::string id) {
  http::Request req = api.build_request("POST", session_path(id, "/complete"));
  co_return co_await send_json(api, std::move(req), read_done_reply);
}

asio::awaitable<Result<void>> abandon_upload(ApiClient api, std::string id) {
  http::Request req = api.build_request("DELETE", session_path(id));
  Result<void> r = co_await send_checked(api, std::move(req));
  // The session is gone either way, so abandoning it twice succeeds.
  if (!r && is_status(r.error(), 404)) co_return Result<void>();
  co_return r;
}

}  // namespace zorv::api
