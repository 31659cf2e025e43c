// The one error of every server operation, carried as the detail of a zorv::Error whose
// message is the ApiError's text form (what users see). Test with `api_error(err)`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "model/error.h"

namespace zorv::api {

struct ApiError {
  enum class Kind { Http, Network, Io };

  Kind kind = Kind::Network;
  // Http: the reply's status and the fields of its error body.
  uint16_t status = 0;
  std::string code;
  std::string message;
  nlohmann::json details;  // null when the server gave none
  // Network: the HTTP client's description of the failure, and what kind it was.
  // Io: the I/O error's own text, with its OS code when it came from the OS.
  std::string description;
  http::ErrorKind network = http::ErrorKind::Other;
  std::error_code os;

  // Http: the message alone; Network: "can't reach the server: {description}";
  // Io: the description alone.
  std::string text() const;
  // For diagnostics: the variant and its fields,
  // e.g. `Http { status: 404, code: "error", message: "HTTP 404 Not Found", details: null }`.
  std::string debug() const;
};

// The ApiError along an error's chain, or nullptr.
inline const ApiError* api_error(const Error& e) { return e.find<ApiError>(); }
// Whether the error is an ApiError Http with this status.
bool is_status(const Error& e, uint16_t status);

// The standard reason phrase of a status, or nothing for a number that has none.
std::optional<std::string_view> reason_phrase(uint16_t status);

Error http_status_error(uint16_t status, std::string code, std::string message,
                        nlohmann::json details);
// The Http error of a reply with a non-success status, from its body read as the
// server's error body; an unreadable body stands as JSON null.
Error status_error(uint16_t status, std::string_view body);
// Network, from a failure of the HTTP layer (its message is the client's description;
// its causes stay attached). A failure to read a request body from its file is Io.
Error network_error(const Error& http_failure);
// Network "error decoding response body for url (...)", the reader's reason as cause.
Error decode_error(const std::string& url, Error reason);
// Io with this text.
Error io_error(std::string text);
// Io from a local failure: the text of the error, its OS code kept.
Error io_error(const Error& local);

}  // namespace zorv::api
