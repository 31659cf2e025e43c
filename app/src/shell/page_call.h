// A call of the page through the bridge, as the window hands it on: its command's name,
// its arguments and the one way to answer it. The window knows nothing of what the
// commands do; whoever makes the window gives it the handler (`WindowOptions::on_call`).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace zorv::shell {

// One answer: the reply as compact JSON text, or the failure's message (the page gets it
// as a JSON string).
struct PageAnswer {
  bool ok = false;
  std::string json;  // the reply's JSON text; for a failure the message as a JSON string

  static PageAnswer reply(std::string json_text) { return {true, std::move(json_text)}; }
  static PageAnswer failure(std::string_view message) {
    // A message that is not valid UTF-8 still reaches the page, with U+FFFD for bad bytes.
    return {false, nlohmann::json(std::string(message))
                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  }
};

struct PageCall {
  std::string name;
  // Nothing: the arguments came as raw bytes instead of JSON.
  std::optional<nlohmann::json> args;
  // Takes the one answer; may be called on any thread.
  std::function<void(PageAnswer)> answer;
};

}  // namespace zorv::shell
