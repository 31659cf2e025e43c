// The profile refresh: the user's accent colour and picture from GET /api/v1/me and the
// picture's own address. Every failure is silent: what is stored stays, nothing is logged.
//
// A fetch belongs to the session (server address and token) it started with. It stores
// only while that session is still the supervisor's, checked under the state mutex and
// kept across the store (the state mutex comes before the avatar and accent mutexes), so
// a fetch that ends after a sign-out or a switch of account cannot bring the previous
// user's picture back.
#include "supervisor/profile.h"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "api/account.h"
#include "api/client.h"
#include "api/form.h"
#include "model/base64.h"
#include "supervisor/supervisor.h"

namespace zorv::supervisor {

using runtime::Task;

namespace {

// The picture's bytes; nothing when it is larger than kAvatarLimit (its transfer is then
// ended unread). An error for any failed request or read.
Task<Result<std::optional<std::string>>> fetch_picture(const api::ApiClient& client,
                                                       int64_t user_id, std::string avatar) {
  const std::string path =
      "/api/v1/users/" + std::to_string(user_id) + "/avatar?v=" + http::percent_encode(avatar);
  http::Request req = client.build_request("GET", path);
  Result<http::Stream> sent = co_await api::send_request(client, std::move(req));
  if (!sent) co_return tl::unexpected(std::move(sent).error());
  Result<http::Stream> reply = co_await api::check_status(std::move(*sent));
  if (!reply) co_return tl::unexpected(std::move(reply).error());
  std::string bytes;
  for (;;) {
    Result<std::string> piece = co_await reply->read_some();
    if (!piece) co_return tl::unexpected(std::move(piece).error());
    if (piece->empty()) break;
    if (bytes.size() + piece->size() > kAvatarLimit) co_return std::optional<std::string>();
    bytes += *piece;
  }
  co_return std::optional<std::string>(std::move(bytes));
}

}  // namespace

std::string avatar_data_url(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return "data:image/webp;base64," + zorv::encode_base64(std::span(data, bytes.size()));
}

void Supervisor::refresh_profile() {
  std::optional<Session> current = session();
  if (!current) {
    clear_profile();
    return;
  }
  {
    std::lock_guard lock(profile_mu_);
    profile_refreshed_at_ = options_.clock->now();
  }
  options_.runtime->spawn([self = weak_from_this(), session = std::move(*current),
                           api = api_options()]() { return fetch_profile(self, session, api); });
}

bool Supervisor::refresh_profile_if_stale() {
  {
    std::lock_guard lock(profile_mu_);
    if (profile_refreshed_at_ &&
        options_.clock->now() - *profile_refreshed_at_ < kProfileRefreshInterval) {
      return false;
    }
  }
  refresh_profile();
  return true;
}

void Supervisor::clear_profile() {
  {
    std::lock_guard lock(avatar_mu_);
    avatar_.reset();
  }
  std::lock_guard lock(accent_mu_);
  accent_.reset();
}

bool Supervisor::holds_session(const Session& session) const {
  return state_.config && state_.token && state_.config->server_url == session.server_url &&
         *state_.token == session.token;
}

Task<void> Supervisor::fetch_profile(std::weak_ptr<Supervisor> self, Session session,
                                     api::ApiClientOptions api) {
  Result<api::ApiClient> client =
      api::new_api_client(session.server_url, session.token, std::move(api));
  if (!client) co_return;
  uint64_t stores_before = 0;
  {
    std::shared_ptr<Supervisor> s = self.lock();
    if (!s) co_return;
    std::lock_guard lock(s->accent_mu_);
    stores_before = s->accent_stores_;
  }
  Result<api::UserInfo> me = co_await api::get_me(*client);
  if (!me) co_return;

  // The accent, and the source of the cached picture; the supervisor is held only
  // between awaits.
  bool accent_changed = false;
  std::optional<std::string> cached_source;
  {
    std::shared_ptr<Supervisor> s = self.lock();
    if (!s) co_return;
    std::lock_guard state(s->state_mu_);
    if (!s->holds_session(session)) co_return;
    {
      std::lock_guard lock(s->accent_mu_);
      if (s->accent_stores_ == stores_before) {
        accent_changed = s->accent_ != me->accent;
        s->accent_ = me->accent;
      }
    }
    std::lock_guard lock(s->avatar_mu_);
    if (s->avatar_) cached_source = s->avatar_->source;
  }

  // Stores `picture` (nothing: none) under the session; then publishes when the picture
  // or the accent changed.
  auto store_picture = [&](std::optional<CachedAvatar> picture) {
    std::shared_ptr<Supervisor> s = self.lock();
    if (!s) return;
    bool changed = accent_changed;
    {
      std::lock_guard state(s->state_mu_);
      if (!s->holds_session(session)) return;
      std::lock_guard lock(s->avatar_mu_);
      changed = changed || s->avatar_.has_value() || picture.has_value();
      s->avatar_ = std::move(picture);
    }
    if (changed) s->publish_snapshot();
  };
  auto publish_if_accent_changed = [&] {
    std::shared_ptr<Supervisor> s = self.lock();
    if (s && accent_changed) s->publish_snapshot();
  };

  if (!me->avatar) {
    store_picture(std::nullopt);
    co_return;
  }
  if (cached_source == *me->avatar) {
    publish_if_accent_changed();
    co_return;
  }
  Result<std::optional<std::string>> bytes = co_await fetch_picture(*client, me->id, *me->avatar);
  if (!bytes) {
    // Tried again at the next fetch: the cached source still differs.
    publish_if_accent_changed();
    co_return;
  }
  if (!*bytes) {
    store_picture(std::nullopt);
    co_return;
  }
  store_picture(CachedAvatar{*me->avatar, avatar_data_url(**bytes)});
}

}  // namespace zorv::supervisor
