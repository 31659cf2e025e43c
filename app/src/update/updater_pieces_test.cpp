// The updater's readers on their own: versions, Content-Length values, release records,
// and where requests may go.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "update/release.h"
#include "update/semver.h"
#include "update/update_http.h"

namespace zorv::update {
namespace {

TEST(SemverTest, ReadsStrictlyAndOrdersByPrecedence) {
  // Besides missing or extra parts, the list holds leading zeros (also in a numeric pre-release
  // part, "1.2.3-01"), empty identifiers, outer spaces and a major number of 2^64, one more than
  // 64 bits hold.
  for (const char* bad :
       {"", "1", "1.2", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
        "1.2.3 ", " 1.2.3", "1.2.3-a_b", "18446744073709551616.0.0", "1.2.3.4", "1.-2.3"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
  // Each is below the next.
  const char* ordered[] = {"0.11.1-alpha",
                           "0.11.1-alpha.1",
                           "0.11.1-alpha.beta",
                           "0.11.1-beta.2",
                           "0.11.1-beta.11",
                           "0.11.1-rc.1",
                           "0.11.1",
                           "0.11.2",
                           "0.12.0",
                           "1.0.0",
                           "18446744073709551615.0.0"};
  // Only neighbours are compared, so the table must stay in ascending order. The pairs cover a
  // number ranking below a word (alpha.1 under alpha.beta), numbers compared by value and not as
  // text (beta.2 under beta.11), and a release ranking above its own pre-releases (rc.1 under
  // 0.11.1).
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    std::optional<Semver> a = parse_semver(ordered[i]);
    std::optional<Semver> b = parse_semver(ordered[i + 1]);
    // Ends the test before an unparsed entry would be dereferenced.
    ASSERT_TRUE(a && b) << ordered[i];
    EXPECT_LT(compare_semver(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    // The swapped call catches a comparison that gives the same sign in either order.
    EXPECT_GT(compare_semver(*b, *a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  // Build metadata after the "+" has no part in precedence, so the two compare as equal though
  // their texts differ.
  EXPECT_EQ(compare_semver(*parse_semver("1.2.3+build.7"), *parse_semver("1.2.3")), 0);
}

TEST(ContentLengthTest, OnlyPlainDecimalCountsWithin64Bits) {
  struct Case {
    const char* value;
    std::optional<uint64_t> total;
  };
  // The limit is tested on both sides: 2^64 - 1 is read, 2^64 is none. "0" must give a count of 0,
  // which the optional keeps apart from no count.
  const Case cases[] = {
      {"12", 12},
      {"+12", 12},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"1e3", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"0x10", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_content_length(c.value), c.total) << c.value;
}

TEST(ReleaseRecordTest, ReadsBothFormsAndNamesWhatIsWrong) {
  // This record has a top-level download and one per platform; the entry for the requested
  // platform wins, so url must be "l" and not "top".
  ReleaseRecord nested =
      *read_release(R"({"version":"0.12.0","notes":"Faster.","pub_date":"2026-01-02T03:04:05Z",)"
                    R"("platforms":{"windows-x86_64":{"url":"w","signature":"ws"},)"
                    R"("linux-x86_64":{"url":"l","signature":"ls"}},"url":"top","signature":"ts"})",
                    "linux-x86_64");
  EXPECT_EQ(nested.version, "0.12.0");
  EXPECT_EQ(nested.notes, "Faster.");
  EXPECT_EQ(nested.pub_date, "2026-01-02T03:04:05Z");
  EXPECT_EQ(nested.url, "l");
  EXPECT_EQ(nested.signature, "ls");
  // Without "platforms" the top-level pair is used; the unknown "extra" is passed over and absent
  // notes read as empty.
  ReleaseRecord top =
      *read_release(R"({"version":"1.0.0","url":"u","signature":"s","extra":[1]})", "linux-x86_64");
  EXPECT_EQ(top.url, "u");
  EXPECT_EQ(top.notes, "");

  const std::string prefix = "the update server's answer isn't a release record: ";
  struct Case {
    const char* body;
    std::string text;
  };
  // Columns count from 1: the closing brace is character 27 where `version` is missing, and the
  // second key's closing quote is character 28 where it is repeated. A bad version, an absent
  // platform and a top-level download without its signature carry no position.
  const Case cases[] = {
      {"not json",
       "syntax error while parsing value - invalid literal; last read: 'no' at line 1 column 2"},
      {R"({"url":"u","signature":"s"})", "missing field `version` at line 1 column 27"},
      {R"({"version":"1.2","url":"u","signature":"s"})",
       "the version \"1.2\" isn't a semantic version"},
      {R"({"version":"1.2.3","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       "the release has no download for linux-x86_64"},
      {R"({"version":"1.2.3","url":5,"signature":"s"})",
       "invalid type: integer `5`, expected a string at line 1 column 26"},
      {R"({"version":"1.2.3","url":"u"})", "missing field `signature`"},
      {R"({"version":"1.2.3","platforms":{"linux-x86_64":{"url":"u"}}})",
       "missing field `signature` at line 1 column 58"},
      {R"({"version":"1.2.3","version":"1.2.4","url":"u","signature":"s"})",
       "duplicate field `version` at line 1 column 28"},
      {R"({"version":"1.2.3","url":"u","signature":"s","pqSignature":"a","pqSignature":"b"})",
       "duplicate field `pqSignature` at line 1 column 76"},
      {"[]", "invalid type: sequence, expected struct RemoteRelease at line 1 column 2"},
  };
  for (const Case& c : cases) {
    Result<ReleaseRecord> r = read_release(c.body, "linux-x86_64");
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().text(), prefix + c.text) << c.body;
  }
}

TEST(UpdateAddressTest, TokenOriginsAndSchemes) {
  // The host's case is folded and the port filled in from the scheme, so that two spellings of one
  // origin compare equal.
  EXPECT_EQ(origin_of("https://Zorv.Example.com/x"), (Origin{"https", "zorv.example.com", 443}));
  EXPECT_EQ(origin_of("http://127.0.0.1:8080/a?b"), (Origin{"http", "127.0.0.1", 8080}));
  EXPECT_NE(origin_of("https://zorv.example.com:8443/"), origin_of("https://zorv.example.com/"));
  EXPECT_FALSE(origin_of("ftp://zorv.example.com/x"));
  EXPECT_FALSE(origin_of("file:///etc/passwd"));
  EXPECT_FALSE(origin_of("not an address"));

  const Origin https{"https", "zorv.example.com", 443};
  const Origin http{"http", "127.0.0.1", 8080};
  struct Case {
    const char* url;
    const Origin& server;
    std::optional<std::string> error;
  };
  // Another host is allowed, since only the scheme is judged here. The last address breaks both
  // rules for an https server and must be reported as neither http nor https.
  const Case cases[] = {
      {"https://cdn.example.com/i", https, std::nullopt},
      {"http://cdn.example.com/i", http, std::nullopt},
      {"https://cdn.example.com/i", http, std::nullopt},
      {"http://zorv.example.com/i", https,
       "http://zorv.example.com/i isn't https like the server's address"},
      {"ftp://cdn.example.com/i", http, "ftp://cdn.example.com/i isn't an http or https address"},
      {"file:///tmp/i", https, "file:///tmp/i isn't an http or https address"},
  };
  for (const Case& c : cases) {
    Result<void> r = check_address(c.url, c.server);
    // Success becomes an empty optional, so one comparison serves allowed and refused addresses
    // alike.
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error().text()), c.error) << c.url;
  }
  // A leading slash replaces the whole path and drops the base's query; a bare name, as in the
  // next case, replaces only the last segment.
  EXPECT_EQ(resolve_location("https://a.example/x/y?z", "/d/i"), "https://a.example/d/i");
  EXPECT_EQ(resolve_location("https://a.example/x/y", "i2"), "https://a.example/x/i2");
  // Going from https to http still resolves: refusing such a hop is left to check_address.
  EXPECT_EQ(resolve_location("https://a.example/x", "http://b.example/i"), "http://b.example/i");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(599), "599");
}

}  // namespace
}  // namespace zorv::update
