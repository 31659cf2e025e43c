/*
 * Holds users by id and tokens that point to user ids, all in memory under one mutex. Lookups give
 * copies, so a User in a caller's hands doesn't follow later changes; those are made by id through
 * the setters.
 */
#include "accounts.h"

#include <random>

namespace zorv::testserver {

// The id counter isn't reset: after users 1 and 2 are cleared, the next one gets 3.
void Accounts::clear() {
  std::lock_guard<std::mutex> l(mu_);
  users_.clear();
  tokens_.clear();
}

int64_t Accounts::add_user(User u) {
  std::lock_guard<std::mutex> l(mu_);
  u.id = next_id_++;
  users_[u.id] = u;
  return u.id;
}

// Walks the users in id order, so of two with the same name the one added first is found.
std::optional<User> Accounts::find(const std::string& username) const {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [id, u] : users_) {
    if (u.username == username) return u;
  }
  return std::nullopt;
}

std::optional<User> Accounts::by_id(int64_t id) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = users_.find(id);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

std::string Accounts::issue_token(int64_t user_id, const std::string&) {
  // One generator per thread, so drawing digits needs no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char hex[] = "0123456789abcdef";
  std::string token = "zdt_";
  for (int i = 0; i < 40; ++i) token += hex[rng() & 15];
  std::lock_guard<std::mutex> l(mu_);
  tokens_[token] = user_id;
  return token;
}

// Gives none also when the token was issued for an id that has no user, as issue_token() doesn't
// check.
std::optional<User> Accounts::user_of_token(const std::string& token) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return std::nullopt;
  auto u = users_.find(it->second);
  if (u == users_.end()) return std::nullopt;
  return u->second;
}

void Accounts::revoke(const std::string& token) {
  std::lock_guard<std::mutex> l(mu_);
  tokens_.erase(token);
}

void Accounts::set_accent(int64_t user_id, std::string accent) {
  std::lock_guard<std::mutex> l(mu_);
  if (auto it = users_.find(user_id); it != users_.end()) it->second.accent = std::move(accent);
}

void Accounts::set_avatar(int64_t user_id, std::string token, std::string bytes) {
  std::lock_guard<std::mutex> l(mu_);
  if (auto it = users_.find(user_id); it != users_.end()) {
    // An empty token takes the picture away.
    if (token.empty()) {
      it->second.avatar.reset();
    } else {
      it->second.avatar = std::move(token);
    }
    it->second.avatar_bytes = std::move(bytes);
  }
}

// "avatar" is null when unset, while "accent" is left out. The password and two-factor code are
// not included.
nlohmann::json Accounts::user_json(const User& u) {
  nlohmann::json j = {{"id", u.id}, {"username", u.username}};
  j["avatar"] = u.avatar ? nlohmann::json(*u.avatar) : nlohmann::json(nullptr);
  if (u.accent) j["accent"] = *u.accent;
  return j;
}

}  // namespace zorv::testserver
