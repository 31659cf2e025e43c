/*
 * Builds the JSON objects for the configuration records and the wording for unknown enumeration
 * words. agent_config_json calls pair_config_json for each pair, and both check their texts before
 * writing any into an object, so a bad text comes back as a failed Result instead of an exception
 * from the JSON writer.
 */
#include "model/config.h"

#include "model/rel.h"

namespace zorv {

std::string list_words(std::span<const std::string_view> words) {
  auto ticked = [](std::string_view w) { return "`" + std::string(w) + "`"; };
  // The empty case has to come first, since indexing an empty span is undefined.
  if (words.empty()) return "nothing";
  if (words.size() == 1) return ticked(words[0]);
  if (words.size() == 2) return ticked(words[0]) + " or " + ticked(words[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += ticked(words[i]);
  }
  return out;
}

std::string unknown_variant(std::string_view word, std::span<const std::string_view> words) {
  return "unknown variant `" + std::string(word) + "`, expected " + list_words(words);
}

namespace {

// The JSON writer refuses texts that are not UTF-8 by throwing; refuse them here instead.
Result<void> check_texts(std::initializer_list<const std::string*> texts) {
  // The pointers avoid copying the texts; the strings belong to the caller's record, which
  // outlives the call.
  for (const std::string* t : texts) {
    if (!is_valid_utf8(*t)) return fail("text contains invalid UTF-8 characters");
  }
  return {};
}

}  // namespace

Result<nlohmann::ordered_json> pair_config_json(const PairConfig& pair) {
  // On POSIX, native() is the path's own bytes as a std::string, so they are checked unconverted.
  const std::string& local = pair.local_path.native();
  if (!is_valid_utf8(local)) return fail("path contains invalid UTF-8 characters");
  ZORV_TRY(check_texts({&pair.id, &pair.remote_path}));
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = pair.id;
  j["localPath"] = local;
  j["remotePath"] = pair.remote_path;
  // The to_json templates turn the two enumerations into words, so Mode::TwoWay is written as
  // "two-way".
  j["mode"] = pair.mode;
  j["firstSync"] = pair.first_sync;
  j["paused"] = pair.paused;
  return j;
}

Result<nlohmann::ordered_json> agent_config_json(const AgentConfig& config) {
  // Pairs first: a local path without a Unicode form is the failure callers look for.
  nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
  for (const PairConfig& p : config.pairs) {
    ZORV_ASSIGN_OR_RETURN(nlohmann::ordered_json pj, pair_config_json(p));
    pairs.push_back(std::move(pj));
  }
  ZORV_TRY(
      check_texts({&config.server_url, &config.username, &config.device_id, &config.device_name}));
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["serverUrl"] = config.server_url;
  j["username"] = config.username;
  j["deviceId"] = config.device_id;
  j["deviceName"] = config.device_name;
  // Built first but added here, because ordered_json writes keys in the order they were inserted.
  j["pairs"] = std::move(pairs);
  j["paused"] = config.paused;
  j["order"] = config.order;
  return j;
}

}  // namespace zorv
