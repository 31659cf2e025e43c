/*
 * Writes the engine's records as JSON. A Status pulls in the rest: its lists convert element by
 * element through the overloads here, and a PairView converts its Hold the same way. Keys come out
 * in the order they are inserted, so moving a line changes the output.
 */
#include "engine/records.h"

namespace zorv::engine {

using nlohmann::ordered_json;

namespace {

// Keeps the key present with null when there is no value: a pair never synced has "lastSync":
// null.
template <class T>
ordered_json or_null(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

// "here" is written only when true: deletes(3) gives kind and count, deletes_here(3) adds "here":
// true. A new Kind needs its own case, or `j` stays as it was passed in.
void to_json(ordered_json& j, const Hold& h) {
  switch (h.kind) {
    case Hold::Kind::LocalMissing:
      j = ordered_json{{"kind", "localMissing"}};
      break;
    case Hold::Kind::RemoteMissing:
      j = ordered_json{{"kind", "remoteMissing"}};
      break;
    case Hold::Kind::Deletes:
      j = ordered_json{{"kind", "deletes"}, {"count", h.count}};
      if (h.here) j["here"] = true;
      break;
  }
}

void to_json(ordered_json& j, const Activity& a) {
  j = ordered_json{
      {"at", a.at}, {"pair", a.pair}, {"rel", a.rel}, {"kind", a.kind}, {"text", a.text}};
}

void to_json(ordered_json& j, const ConflictView& c) {
  j = ordered_json{{"pair", c.pair}, {"rel", c.rel}, {"conflictId", c.conflict_id}};
}

void to_json(ordered_json& j, const ProblemView& p) {
  j = ordered_json{{"pair", p.pair}, {"rel", p.rel}, {"reason", p.reason}};
}

// Conflicts and problems are counts here, but lists in Status.
void to_json(ordered_json& j, const PairView& p) {
  j = ordered_json::object();
  j["id"] = p.id;
  j["localPath"] = p.local_path.string();
  j["remotePath"] = p.remote_path;
  j["mode"] = p.mode;
  j["paused"] = p.paused;
  j["hold"] = or_null(p.hold);
  j["state"] = p.state;
  j["lastSync"] = or_null(p.last_sync);
  j["conflicts"] = p.conflicts;
  j["problems"] = p.problems;
}

void to_json(ordered_json& j, const Status& s) {
  j = ordered_json::object();
  j["state"] = s.state;
  j["detail"] = s.detail;
  j["online"] = s.online;
  j["signedOut"] = s.signed_out;
  j["paused"] = s.paused;
  j["pairs"] = s.pairs;
  j["conflicts"] = s.conflicts;
  j["problems"] = s.problems;
  j["lastSync"] = or_null(s.last_sync);
  j["activity"] = s.activity;
  j["uploads"] = s.uploads;
  j["downloads"] = s.downloads;
  j["copies"] = s.copies;
  j["busy"] = s.busy;
}

}  // namespace zorv::engine
