// The update server's release record, read strictly.
//
//   {"version": "0.12.0", "notes": "…", "pub_date": "…",
//    "platforms": {"linux-x86_64": {"url": "…", "signature": "…"}},
//    "pqSignature": "…"}
//
// The download may stand at the top level instead ("url" and "signature"); an entry for
// this platform under "platforms" wins. Keys appear at most once (duplicates fail),
// other keys are skipped. "pqSignature" is read by the install, from the raw text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/error.h"
#include "update/semver.h"

namespace zorv::update {

struct ReleaseRecord {
  std::string version;  // a semantic version
  Semver semver;
  std::string notes;  // "" when the release has none
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // base64 of the whole .minisig file
};

// The record in `body`, or the failure "the update server's answer isn't a release
// record" caused by what is wrong with it (the JSON error, the missing field, the bad
// version, the platform without a download).
Result<ReleaseRecord> read_release(std::string_view body, std::string_view platform);

}  // namespace zorv::update
