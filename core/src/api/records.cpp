/*
 * Turns the JSON bodies of server replies into records. Each body goes through json::read_body to
 * a function that names the keys and their targets on a RecordReader, then calls read to fill a
 * local record. ZORV_TRY passes a failure on at once, so a caller gets a whole record or an error,
 * never a half-filled one.
 */
#include "api/records.h"

#include "api/read_helpers.h"
#include "model/json_read.h"

namespace zorv::api {
namespace {

using json::RecordReader;
using json::Value;

Result<UserInfo> read_user(const Value& v) {
  UserInfo u;
  RecordReader r("UserInfo");
  r.i64("id", u.id)
      .text("username", u.username)
      .opt_text("avatar", u.avatar)
      .opt_text("accent", u.accent);
  ZORV_TRY(r.read(v));
  return u;
}

Result<Features> read_features(const Value& v) {
  Features f;
  RecordReader r("Features");
  // An absent key and a null both leave quick_transfers as Features sets it up; another value must
  // read as a bool, or the whole record fails.
  r.optional("quickTransfers", [&f](const Value& x) -> Result<void> {
    if (x.is_null()) return {};
    ZORV_ASSIGN_OR_RETURN(f.quick_transfers, json::read_bool(x));
    return {};
  });
  ZORV_TRY(r.read(v));
  return f;
}

}  // namespace

Result<ListPage> read_list_page(std::string_view body) {
  return json::read_body(body, [](const Value& v) -> Result<ListPage> {
    ListPage p;
    RecordReader r("ListPage");
    // into keeps a reference to its target, so p must outlive the read call. An absent nextPage
    // and a null one both leave next_page unset, which ends the loop in list_folder; an empty text
    // counts as a token.
    r.required("dir", into(p.dir, read_entry))
        .required("entries", into(p.entries, read_entry_list))
        .opt_text("nextPage", p.next_page);
    ZORV_TRY(r.read(v));
    return p;
  });
}

Result<ChangesResponse> read_changes_response(std::string_view body) {
  return json::read_body(body, [](const Value& v) -> Result<ChangesResponse> {
    ChangesResponse c;
    RecordReader r("ChangesResponse");
    // The two lists differ in kind: changes holds full entries, deleted just plain texts, hence
    // the separate element reader.
    r.required("changes", into(c.changes, read_entry_list))
        .required("deleted", into(c.deleted,
                                  [](const Value& x) {
                                    return json::read_list<std::string>(x, json::read_text);
                                  }))
        .text("cursor", c.cursor)
        .flag("hasMore", c.has_more);
    ZORV_TRY(r.read(v));
    return c;
  });
}

Result<std::string> read_cursor_reply(std::string_view body) {
  return json::read_body(body, [](const Value& v) -> Result<std::string> {
    std::string cursor;
    RecordReader r("C");
    r.text("cursor", cursor);
    ZORV_TRY(r.read(v));
    return cursor;
  });
}

Result<UserInfo> read_me_reply(std::string_view body) {
  return json::read_body(body, [](const Value& v) -> Result<UserInfo> {
    UserInfo u;
    RecordReader r("Me");
    // The user sits one level down, so read_user runs its own reader inside this one, and its
    // failure becomes the failure of the reply.
    r.required("user", into(u, read_user));
    ZORV_TRY(r.read(v));
    return u;
  });
}

Result<LoginResponse> read_login_response(std::string_view body) {
  return json::read_body(body, [](const Value& v) -> Result<LoginResponse> {
    LoginResponse l;
    RecordReader r("LoginResponse");
    // The token is optional, so a login reply can be read without one and callers must check for
    // it.
    r.required("user", into(l.user, read_user)).opt_text("token", l.token);
    ZORV_TRY(r.read(v));
    return l;
  });
}

Result<ServerInfo> read_server_info(std::string_view body) {
  return json::read_body(body, [](const Value& v) -> Result<ServerInfo> {
    ServerInfo s;
    RecordReader r("ServerInfo");
    // `features` may be left out, but null is no record.
    r.text("version", s.version)
        .u64("partSize", s.part_size)
        .optional("features", into(s.features, read_features));
    ZORV_TRY(r.read(v));
    return s;
  });
}

Result<Entry> read_placed_reply(std::string_view body) {
  return json::read_body(body, [](const Value& v) { return read_item_wrapper(v, "Placed"); });
}

}  // namespace zorv::api
