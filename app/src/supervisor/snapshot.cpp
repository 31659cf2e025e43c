#include "supervisor/snapshot.h"

#include <algorithm>

namespace zorv::supervisor {

using nlohmann::ordered_json;

namespace {

template <class T>
ordered_json or_null(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// A string of printable ASCII without a quote or a backslash needs no escape: it is
// written as it stands. Any other goes through the library's own writer, which escapes
// it and refuses invalid UTF-8, so the text is the one `dump()` gives.
void write_string(const std::string& s, std::string& out) {
  const bool plain = std::all_of(
      s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
  if (!plain) {
    out += ordered_json(s).dump();
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

// About the length of the compact text: the strings, plus a few bytes for each element
// and its punctuation. Writing into a buffer of that size at once spares the heap a
// string that doubles several times over the avatar's 100 KiB and more, each time
// giving memory back to the system and taking it again.
size_t text_size_hint(const ordered_json& j) {
  size_t size = 8;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) size += it.key().size() + text_size_hint(*it);
  } else if (j.is_array()) {
    for (const ordered_json& e : j) size += text_size_hint(e);
  } else if (j.is_string()) {
    size += j.get_ref<const std::string&>().size();
  }
  return size;
}

// `dump()` in its compact form, with the fast path above for strings: the avatar's data
// address alone is over 100 KiB, which the library writes a byte at a time.
void write_compact(const ordered_json& j, std::string& out) {
  if (j.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first) out += ',';
      first = false;
      write_string(it.key(), out);
      out += ':';
      write_compact(it.value(), out);
    }
    out += '}';
  } else if (j.is_array()) {
    out += '[';
    for (size_t i = 0; i < j.size(); ++i) {
      if (i > 0) out += ',';
      write_compact(j[i], out);
    }
    out += ']';
  } else if (j.is_string()) {
    write_string(j.get_ref<const std::string&>(), out);
  } else {
    out += j.dump();
  }
}

}  // namespace

Result<ordered_json> snapshot_json(const AppSnapshot& s) {
  ordered_json pairs = ordered_json::array();
  for (const PairConfig& p : s.pairs) {
    ZORV_ASSIGN_OR_RETURN(ordered_json pair, pair_config_json(p));
    pairs.push_back(std::move(pair));
  }
  ordered_json j = ordered_json::object();
  j["signedIn"] = s.signed_in;
  j["serverUrl"] = s.server_url;
  j["username"] = s.username;
  j["deviceName"] = s.device_name;
  j["computerName"] = s.computer_name;
  j["pairs"] = std::move(pairs);
  j["paused"] = s.paused;
  j["order"] = s.order;
  j["status"] = or_null(s.status);
  j["progress"] = s.progress ? progress_json(*s.progress) : ordered_json(nullptr);
  j["version"] = s.version;
  j["stateDir"] = s.state_dir;
  j["update"] = update_state_json(s.update);
  j["avatar"] = or_null(s.avatar);
  j["accent"] = or_null(s.accent);
  return j;
}

ordered_json progress_json(const engine::Progress& p) {
  ordered_json j = ordered_json::object();
  j["pair"] = p.pair;
  j["phase"] = p.phase;
  j["done"] = p.done;
  j["total"] = p.total;
  j["bytesDone"] = p.bytes_done;
  j["bytesTotal"] = p.bytes_total;
  j["bytesMoving"] = p.bytes_moving;
  j["uploads"] = p.uploads;
  j["downloads"] = p.downloads;
  j["startedAt"] = p.started_at;
  return j;
}

ordered_json transfer_json(const engine::TransferProgress& t) {
  return {
      {"pair", t.pair}, {"rel", t.rel}, {"upload", t.upload}, {"done", t.done}, {"total", t.total}};
}

ordered_json remote_folder_json(const RemoteFolder& f) {
  return {{"name", f.name}, {"path", f.path}, {"computers", f.computers}};
}

ordered_json hold_json(const engine::Hold& hold) { return ordered_json(hold); }

std::string hold_debug_text(const engine::Hold& hold) {
  switch (hold.kind) {
    case engine::Hold::Kind::LocalMissing:
      return "LocalMissing";
    case engine::Hold::Kind::RemoteMissing:
      return "RemoteMissing";
    case engine::Hold::Kind::Deletes:
      return "Deletes { count: " + std::to_string(hold.count) + (hold.here ? ", here: true" : "") +
             " }";
  }
  return {};
}

Result<std::string> compact_text(const ordered_json& payload) {
  try {
    std::string text;
    text.reserve(text_size_hint(payload));
    write_compact(payload, text);
    return text;
  } catch (const nlohmann::json::type_error&) {
    return fail("text contains invalid UTF-8 characters");
  }
}

Result<TransferOrder> parse_transfer_order(const nlohmann::json& value) {
  if (value.is_string()) {
    if (std::optional<TransferOrder> order = from_word<TransferOrder>(value.get<std::string>())) {
      return *order;
    }
  }
  return fail("expected \"path\", \"newest\" or \"smallest\"");
}

}  // namespace zorv::supervisor
