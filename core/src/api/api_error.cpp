/*
 * Turns failures of server operations into an Error that carries an ApiError as its detail. The
 * builders below set a kind and the fields that kind uses, then pass the ApiError to make, which
 * takes the Error's message from text(). A reply with a bad status enters through status_error, a
 * failure of the HTTP layer through network_error, which passes it on to io_error when the request
 * body's source failed. is_status later finds the ApiError again along the chain.
 */
#include "api/api_error.h"

#include <utility>

#include "model/json_read.h"

namespace zorv::api {
namespace {

struct Phrase {
  uint16_t status;
  const char* text;
};

// reason_phrase scans this from the top and stops at the first match, so the order is free, but a
// second entry for a status would never be reached. A number left out, such as 306, has no phrase.
constexpr Phrase kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

Error make(ApiError e) {
  // The text is taken before e is moved: within one call the order of the arguments isn't fixed,
  // so text() could otherwise read an ApiError already emptied.
  std::string text = e.text();
  return Error::with_detail(std::move(text), std::move(e));
}

// A JSON value of the error body as nlohmann JSON, for the details field.
nlohmann::json to_json(const json::Value& v) {
  switch (v.type) {
    case json::Value::Type::Null:
      return nullptr;
    case json::Value::Type::Bool:
      return v.boolean;
    case json::Value::Type::Int:
      return v.integer;
    case json::Value::Type::UInt:
      return v.unsigned_;
    case json::Value::Type::Float:
      // A float arrives as its source text and is parsed here with exceptions off: text that isn't
      // valid JSON gives a discarded value, not a throw.
      return nlohmann::json::parse(v.text, nullptr, false);
    case json::Value::Type::String:
      return v.text;
    case json::Value::Type::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const json::Value& item : v.items) a.push_back(to_json(item));
      return a;
    }
    case json::Value::Type::Object: {
      // A repeated key keeps its last value, as a general JSON reader would.
      nlohmann::json o = nlohmann::json::object();
      for (const json::Member& m : v.members) o[m.key] = to_json(m.value);
      return o;
    }
  }
  return nullptr;
}

}  // namespace

// The view points into a string literal of the table, so it stays valid for the whole run.
std::optional<std::string_view> reason_phrase(uint16_t status) {
  for (const Phrase& p : kPhrases) {
    if (p.status == status) return std::string_view(p.text);
  }
  return std::nullopt;
}

std::string ApiError::text() const {
  switch (kind) {
    case Kind::Http:
      return message;
    case Kind::Network:
      return "can't reach the server: " + description;
    case Kind::Io:
      return description;
  }
  // Reached only if kind holds a number outside the enum; the switch returns for each named kind.
  return description;
}

std::string ApiError::debug() const {
  switch (kind) {
    case Kind::Http:
      // Dumping code and message as JSON strings adds the quotes and escapes what is inside them,
      // so a line break in a message shows as \n. The -1 keeps details on one line.
      return "Http { status: " + std::to_string(status) + ", code: " + nlohmann::json(code).dump() +
             ", message: " + nlohmann::json(message).dump() + ", details: " +
             details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + " }";
    case Kind::Network:
      return "Network(" + description + ")";
    case Kind::Io:
      return "Io(" + description + ")";
  }
  return {};
}

bool is_status(const Error& e, uint16_t status) {
  const ApiError* a = api_error(e);
  // The kind is tested as well as the number because Network and Io errors keep the default status
  // 0; asking for status 0 must not match them.
  return a != nullptr && a->kind == ApiError::Kind::Http && a->status == status;
}

Error http_status_error(uint16_t status, std::string code, std::string message,
                        nlohmann::json details) {
  ApiError e;
  e.kind = ApiError::Kind::Http;
  e.status = status;
  e.code = std::move(code);
  e.message = std::move(message);
  e.details = std::move(details);
  return make(std::move(e));
}

// Each field of the error body is taken by itself: a code that isn't a string leaves "error" in
// place while a good message is still used. An empty body with status 404 gives code "error",
// message "HTTP 404 Not Found" and null details.
Error status_error(uint16_t status, std::string_view body) {
  std::string code = "error";
  // Optional so that a missing message differs from an empty one: a "" sent by the server is kept,
  // and only a missing or non-string message gets the fallback.
  std::optional<std::string> message;
  nlohmann::json details;
  if (Result<json::Value> v = json::parse(body); v && v->type == json::Value::Type::Object) {
    const json::Value* err = v->find("error");
    if (err != nullptr && err->type == json::Value::Type::Object) {
      if (const json::Value* c = err->find("code"); c && c->type == json::Value::Type::String) {
        code = c->text;
      }
      if (const json::Value* m = err->find("message"); m && m->type == json::Value::Type::String) {
        message = m->text;
      }
      if (const json::Value* d = err->find("details")) details = to_json(*d);
    }
  }
  if (!message) {
    std::optional<std::string_view> phrase = reason_phrase(status);
    // Status 599 isn't in the table, so it becomes "HTTP 599 <unknown status code>".
    message = "HTTP " + std::to_string(status) + " " +
              std::string(phrase.value_or("<unknown status code>"));
  }
  return http_status_error(status, std::move(code), std::move(*message), std::move(details));
}

Error network_error(const Error& http_failure) {
  const http::HttpError* h = http_failure.find<http::HttpError>();
  // Only the cause is handed to io_error, so the HTTP layer's own wording is dropped and the local
  // failure's text and OS code remain. Without a cause there is nothing to convert, and the
  // failure stays Network.
  if (h != nullptr && h->kind == http::ErrorKind::Source && http_failure.cause() != nullptr) {
    return io_error(*http_failure.cause());
  }
  ApiError e;
  e.kind = ApiError::Kind::Network;
  e.description = http_failure.message();
  // A failure with no HttpError along its chain counts as Other.
  e.network = h != nullptr ? h->kind : http::ErrorKind::Other;
  Error out = make(std::move(e));
  if (http_failure.cause() != nullptr) out = std::move(out).caused_by(*http_failure.cause());
  return out;
}

Error decode_error(const std::string& url, Error reason) {
  ApiError e;
  e.kind = ApiError::Kind::Network;
  e.description = "error decoding response body";
  // With an empty url the clause is left out, rather than printed with empty parentheses.
  if (!url.empty()) e.description += " for url (" + url + ")";
  e.network = http::ErrorKind::Body;
  return make(std::move(e)).caused_by(std::move(reason));
}

// No OS code is known here, so os keeps its default value, which means no error.
Error io_error(std::string text) {
  ApiError e;
  e.kind = ApiError::Kind::Io;
  e.description = std::move(text);
  return make(std::move(e));
}

Error io_error(const Error& local) {
  ApiError e;
  e.kind = ApiError::Kind::Io;
  e.description = local.text();
  e.os = local.os_code();
  return make(std::move(e));
}

}  // namespace zorv::api
