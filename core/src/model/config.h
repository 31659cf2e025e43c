// The agent configuration records and the enumerations written by their words.
//
// Every enumeration here is held as its position in its list of words (from 0, in
// declaration order) and always written as its word; the same order is the order in
// which readers' messages list the words. The JSON writers keep each record's own key
// order (nlohmann::ordered_json), so config.json, status.json and the web UI's payloads
// all show the records alike.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/error.h"

namespace zorv {

// How a pair syncs: both ways, or this computer's changes only.
enum class Mode : uint8_t { TwoWay, Backup };
// How the first pass of a pair settles an item found on both sides.
enum class FirstSync : uint8_t { Merge, ComputerWins, ServerWins };
// The order in which a pass's transfers run.
enum class TransferOrder : uint8_t { Path, Newest, Smallest };
// The engine's overall state.
enum class EngineState : uint8_t { Starting, Idle, Syncing, Paused, Attention, Offline, Error };
// One pair's state.
enum class PairState : uint8_t { Waiting, Syncing, Idle, Paused, Attention, Offline };
// The phase of a pass in progress.
enum class Phase : uint8_t { Checking, Folders, Syncing };

// The words of an enumeration, in declaration order.
template <class E>
struct EnumWords;

template <>
struct EnumWords<Mode> {
  static constexpr std::array<std::string_view, 2> words{"two-way", "backup"};
};
template <>
struct EnumWords<FirstSync> {
  static constexpr std::array<std::string_view, 3> words{"merge", "computer-wins", "server-wins"};
};
template <>
struct EnumWords<TransferOrder> {
  static constexpr std::array<std::string_view, 3> words{"path", "newest", "smallest"};
};
template <>
struct EnumWords<EngineState> {
  static constexpr std::array<std::string_view, 7> words{
      "starting", "idle", "syncing", "paused", "attention", "offline", "error"};
};
template <>
struct EnumWords<PairState> {
  static constexpr std::array<std::string_view, 6> words{"waiting", "syncing",   "idle",
                                                         "paused",  "attention", "offline"};
};
template <>
struct EnumWords<Phase> {
  static constexpr std::array<std::string_view, 3> words{"checking", "folders", "syncing"};
};

// The word of a value.
template <class E>
constexpr std::string_view word_of(E e) {
  return EnumWords<E>::words[static_cast<size_t>(e)];
}

// The value whose word is exactly `w`, or nothing.
template <class E>
std::optional<E> from_word(std::string_view w) {
  const auto& words = EnumWords<E>::words;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == w) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The words as readers' messages list them: "`a`" for one word, "`a` or `b`" for two,
// "one of `a`, `b`, `c`" for more.
std::string list_words(std::span<const std::string_view> words);
// "unknown variant `{word}`, expected {list_words(words)}".
std::string unknown_variant(std::string_view word, std::span<const std::string_view> words);

// Writes an enumeration value as its word, for both json and ordered_json.
template <class J>
void to_json(J& j, const Mode& e) {
  j = std::string(word_of(e));
}
template <class J>
void to_json(J& j, const FirstSync& e) {
  j = std::string(word_of(e));
}
template <class J>
void to_json(J& j, const TransferOrder& e) {
  j = std::string(word_of(e));
}
template <class J>
void to_json(J& j, const EngineState& e) {
  j = std::string(word_of(e));
}
template <class J>
void to_json(J& j, const PairState& e) {
  j = std::string(word_of(e));
}
template <class J>
void to_json(J& j, const Phase& e) {
  j = std::string(word_of(e));
}

// One folder pair. Members in the order of the keys in JSON.
struct PairConfig {
  std::string id;                    // 16 lower-case hexadecimal characters
  std::filesystem::path local_path;  // the local folder, as the command stored it
  std::string remote_path;           // the server folder, a "/"-separated server path
  Mode mode = Mode::TwoWay;
  FirstSync first_sync = FirstSync::Merge;
  bool paused = false;

  bool operator==(const PairConfig&) const = default;
};

// The whole of config.json. Members in the order of the keys in JSON.
struct AgentConfig {
  std::string server_url;
  std::string username;
  std::string device_id;
  std::string device_name;
  std::vector<PairConfig> pairs;
  bool paused = false;
  TransferOrder order = TransferOrder::Path;

  bool operator==(const AgentConfig&) const = default;
};

// The JSON forms of the records, every key written, in the record's order. A local
// path that is not valid UTF-8 fails with "path contains invalid UTF-8 characters";
// any other text that is not valid UTF-8 (which no JSON writer could write) fails with
// "text contains invalid UTF-8 characters".
Result<nlohmann::ordered_json> pair_config_json(const PairConfig& pair);
Result<nlohmann::ordered_json> agent_config_json(const AgentConfig& config);

}  // namespace zorv
