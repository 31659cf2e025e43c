// Sign-in and sign-out, the profile, accent and picture, and the server's information.
#include "server.h"

namespace zorv::testserver {

// Registers the routes for signing in and out, the caller's profile and accent, pictures and the
// server's information. Login trades a password, and a code where the user has one, for a token
// that accounts_ issues. The other routes, except the information one, pass the request to
// authorize first and stop when it gives no user.
void Server::add_account_routes() {
  route("POST", "/api/v1/auth/login", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<nlohmann::json> body = json_body(req, res);
    if (!body) return;
    // A missing key and a value that isn't a string both come back empty, so they end in the 400
    // below instead of a JSON type exception.
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = body->find(key);
      if (it == body->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    std::optional<std::string> username = text("username"), password = text("password"),
                               device = text("deviceName"), client = text("client");
    // An empty optional differs from "device" too, so this one comparison refuses a missing client
    // as well as any other value.
    if (!username || !password || !device || client != "device") {
      send_error(res, 400, "bad_request", "username, password, deviceName and client are needed");
      return;
    }
    std::optional<User> u = accounts_.find(*username);
    if (!u || u->password != *password) {
      send_error(res, 401, "invalid_credentials", "wrong user name or password");
      return;
    }
    // Nothing is kept between the two steps: after two_factor_required the client sends the whole
    // login again with the code added.
    if (u->two_factor_code) {
      std::optional<std::string> code = text("code");
      if (!code) {
        send_error(res, 401, "two_factor_required", "enter the code from your authenticator");
        return;
      }
      if (*code != *u->two_factor_code) {
        send_error(res, 401, "invalid_code", "that code isn't right");
        return;
      }
    }
    std::string token = accounts_.issue_token(u->id, *device);
    send_json(res, 200, {{"user", Accounts::user_json(*u)}, {"token", token}});
  });

  route("POST", "/api/v1/auth/logout", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorize(req, res)) return;
    // "Bearer " is seven characters, so substr(7) leaves the token. authorize has to come first:
    // substr throws on a value shorter than that.
    accounts_.revoke(req.get_header_value("Authorization").substr(7));
    send_json(res, 200, nlohmann::json::object());
  });

  route("GET", "/api/v1/me", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<User> u = authorize(req, res);
    if (u) send_json(res, 200, {{"user", Accounts::user_json(*u)}});
  });

  route("PUT", "/api/v1/me/accent", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<User> u = authorize(req, res);
    if (!u) return;
    std::optional<nlohmann::json> body = json_body(req, res);
    if (!body) return;
    if (!body->contains("accent") || !(*body)["accent"].is_string()) {
      send_error(res, 400, "bad_request", "accent is needed");
      return;
    }
    accounts_.set_accent(u->id, (*body)["accent"].get<std::string>());
    // u is a copy from before the change, so the user is read again for the answer to show the new
    // accent.
    send_json(res, 200, {{"user", Accounts::user_json(*accounts_.by_id(u->id))}});
  });

  route("GET", R"(/api/v1/users/(-?\d+)/avatar)",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!authorize(req, res)) return;
          std::optional<User> u = accounts_.by_id(std::stoll(req.matches[1].str()));
          if (!u || !u->avatar) {
            send_error(res, 404, "not_found", "no picture");
            return;
          }
          send(res, 200, u->avatar_bytes, "image/webp");
        });

  route("GET", "/api/v1/info", [this](const httplib::Request&, httplib::Response& res) {
    // PUT /_test/config and a reset write config_ under this same lock.
    std::lock_guard<std::mutex> l(config_mu_);
    send_json(res, 200,
              {{"version", config_.version},
               {"partSize", config_.part_size},
               {"features", {{"quickTransfers", config_.quick_transfers}}}});
  });
}

}  // namespace zorv::testserver
