// The test server's users and the device tokens issued to them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zorv::testserver {

struct User {
  int64_t id = 0;
  std::string username;
  std::string password;
  std::optional<std::string> two_factor_code;  // the code a sign-in must bring
  std::optional<std::string> avatar;           // the picture's token
  std::string avatar_bytes;
  std::optional<std::string> accent;
};

class Accounts {
 public:
  void clear();
  int64_t add_user(User u);
  std::optional<User> find(const std::string& username) const;
  std::optional<User> by_id(int64_t id) const;
  // A new device token for the user.
  std::string issue_token(int64_t user_id, const std::string& device_name);
  // The user a token belongs to.
  std::optional<User> user_of_token(const std::string& token) const;
  void revoke(const std::string& token);
  void set_accent(int64_t user_id, std::string accent);
  void set_avatar(int64_t user_id, std::string token, std::string bytes);

  static nlohmann::json user_json(const User& u);

 private:
  mutable std::mutex mu_;
  std::map<int64_t, User> users_;
  std::map<std::string, int64_t> tokens_;
  int64_t next_id_ = 1;
};

}  // namespace zorv::testserver
