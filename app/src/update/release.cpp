/*
 * Turns the JSON body of an update answer into a ReleaseRecord for one platform. read_release
 * passes the parsed value to read_record, which gathers the fields in locals, checks the version
 * and only then chooses the download. A platform's entry is read by read_download. The first
 * failure ends the reading, and read_release wraps it in one message shared by all of them.
 */
#include "update/release.h"

#include "model/json_read.h"

namespace zorv::update {
namespace {

struct Download {
  std::string url;
  std::string signature;
};

Result<Download> read_download(const json::Value& v) {
  Download d;
  Result<void> r =
      json::RecordReader("PlatformEntry").text("url", d.url).text("signature", d.signature).read(v);
  if (!r) return tl::unexpected(std::move(r).error());
  return d;
}

Result<ReleaseRecord> read_record(const json::Value& v, std::string_view platform) {
  ReleaseRecord rec;
  std::optional<std::string> notes;
  std::optional<std::string> url;
  std::optional<std::string> signature;
  std::optional<Download> from_platforms;
  // Tells a missing "platforms" from a map without this platform: both leave `from_platforms`
  // empty, but they can lead to different errors below.
  bool has_platforms = false;
  auto platforms = [&](const json::Value& p) -> Result<void> {
    if (p.type != json::Value::Type::Object) return fail(json::invalid_type(p, "a map"));
    has_platforms = true;
    const json::Value* entry = p.find(platform);
    // Not a failure yet, since the top-level fields may still supply the download. Entries for
    // other platforms aren't looked at.
    if (entry == nullptr) return {};
    Result<Download> d = read_download(*entry);
    if (!d) return tl::unexpected(std::move(d).error());
    from_platforms = std::move(*d);
    return {};
  };
  Result<void> r = json::RecordReader("RemoteRelease")
                       .text("version", rec.version)
                       .opt_text("notes", notes)
                       .opt_text("pub_date", rec.pub_date)
                       .optional("platforms", platforms)
                       .opt_text("url", url)
                       .opt_text("signature", signature)
                       // Read by the install; declared so that it can't appear twice.
                       .optional("pqSignature", [](const json::Value&) { return Result<void>{}; })
                       .read(v);
  if (!r) return tl::unexpected(std::move(r).error());
  std::optional<Semver> semver = parse_semver(rec.version);
  if (!semver) return fail("the version \"" + rec.version + "\" isn't a semantic version");
  rec.semver = std::move(*semver);
  rec.notes = notes.value_or("");
  // Chosen after the whole record is read, so the order of the keys doesn't matter. A top-level
  // "url" alone gives the missing `signature` error; the same "url" beside an empty "platforms"
  // map gives "no download".
  if (from_platforms) {
    rec.url = std::move(from_platforms->url);
    rec.signature = std::move(from_platforms->signature);
  } else if (url && signature) {
    rec.url = std::move(*url);
    rec.signature = std::move(*signature);
  } else if (!has_platforms && url) {
    return fail("missing field `signature`");
  } else {
    return fail("the release has no download for " + std::string(platform));
  }
  return rec;
}

}  // namespace

Result<ReleaseRecord> read_release(std::string_view body, std::string_view platform) {
  Result<ReleaseRecord> rec =
      json::read_body(body, [&](const json::Value& v) { return read_record(v, platform); });
  if (!rec)
    return fail(std::move(rec).error().wrap("the update server's answer isn't a release record"));
  return rec;
}

}  // namespace zorv::update
