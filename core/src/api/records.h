// Reply records of the listing, change-feed, account and information endpoints, with
// their readers (the common record rules of json_read.h; each names its record
// "struct {Name}" in its reasons).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/entry.h"
#include "model/error.h"

namespace zorv::api {

// One page of a folder listing.
struct ListPage {
  Entry dir;                             // the listed folder itself
  std::vector<Entry> entries;            // its children on this page
  std::optional<std::string> next_page;  // token of the next page; none on the last
};

// One page of the change feed.
struct ChangesResponse {
  std::vector<Entry> changes;
  std::vector<std::string> deleted;  // ids
  std::string cursor;
  bool has_more = false;
};

struct UserInfo {
  int64_t id = 0;
  std::string username;
  std::optional<std::string> avatar;  // names the current picture
  std::optional<std::string> accent;

  bool operator==(const UserInfo&) const = default;
};

struct LoginResponse {
  UserInfo user;
  std::optional<std::string> token;  // the device token
};

struct Features {
  bool quick_transfers = false;
};

struct ServerInfo {
  std::string version;
  uint64_t part_size = 0;
  Features features;
};

Result<ListPage> read_list_page(std::string_view body);
Result<ChangesResponse> read_changes_response(std::string_view body);
// {"cursor": text}
Result<std::string> read_cursor_reply(std::string_view body);
// {"user": UserInfo}: the profile and accent replies.
Result<UserInfo> read_me_reply(std::string_view body);
Result<LoginResponse> read_login_response(std::string_view body);
Result<ServerInfo> read_server_info(std::string_view body);
// {"item": Entry} of the hash request and the uploads that place a file.
Result<Entry> read_placed_reply(std::string_view body);

}  // namespace zorv::api
