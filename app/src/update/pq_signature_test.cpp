// verify_pq_signature against keys and signatures that @noble/post-quantum makes at test
// time (oracle/oracle.mjs), and against that library's own verdicts on mutated inputs.
#include "update/pq_signature.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "model/base64.h"
#include "platform/test_process.h"
#include "update/test_support.h"

namespace zorv::update {
namespace {

using testing::Bytes;

// Runs the oracle script under Node and parses its output as JSON. A non-zero exit becomes an
// exception that carries the script's error text, so a broken oracle stops the test instead of
// passing for a verdict.
nlohmann::json run_oracle(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ZORV_NODE, ZORV_UPDATE_ORACLE};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = zorv::testing::run_process(argv);
  if (r.exit_code != 0) throw std::runtime_error("the oracle failed: " + r.err);
  return nlohmann::json::parse(r.out);
}

// The result as one text: "" for success, else the error's text.
std::string outcome(const Result<void>& r) { return r ? "" : r.error().text(); }

// The oracle has to start a process and make keys and signatures, so its answer is fetched once
// for the suite and kept behind static pointers. The tests treat the shared data as read-only: one
// that needs other bytes copies *message_ first.
class PqSignature : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    message_ = new Bytes(testing::seeded_bytes(64 * 1024, 7103));
    zorv::testing::TempFolder dir;
    // The oracle is given only the path, so the message must be on disk before it runs.
    zorv::testing::write_file(dir / "message", testing::text_of(*message_));
    oracle_ = new nlohmann::json(
        run_oracle({"cases", testing::pq_test_seed(), (dir / "message").string()}));
  }
  static void TearDownTestSuite() {
    delete message_;
    delete oracle_;
  }
  // A name the oracle didn't send becomes a null here, and get<std::string> throws on null: a
  // missing entry fails the test rather than passing as an empty text.
  static std::string get(const char* name) { return (*oracle_)[name].get<std::string>(); }

  static Bytes* message_;
  static nlohmann::json* oracle_;
};
Bytes* PqSignature::message_ = nullptr;
nlohmann::json* PqSignature::oracle_ = nullptr;

const std::string kKeyB64(kPqKeyNotBase64);
const std::string kSigB64(kPqSignatureNotBase64);
const std::string kNotSigned(kPqNotSigned);

TEST_F(PqSignature, EdgeCases) {
  const std::string key = get("key");
  const std::string sig = get("signature");
  // The oracle's key must equal the committed file byte for byte, the final line end included: a
  // case below drops the last character to get the key without it.
  ASSERT_EQ(key, zorv::testing::read_file(testing::test_keys() / "pq-test.pub"));
  // An ML-DSA-65 signature is 3,309 bytes, a multiple of 3, so its base64 is 1,103 groups of 4
  // characters without padding. Each "=" appended to it below is therefore superfluous.
  ASSERT_EQ(sig.size(), 4412u);
  ASSERT_NE(sig.find_first_of("+/"), std::string::npos);  // so URL-safe differs

  auto url_safe = [](std::string s) {
    for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return s;
  };
  // Trimming only reaches the ends of a text, so the inner line ends stay and the decoder has to
  // refuse them. 4,412 characters give 58 full lines and a last one of 4.
  auto wrapped = [](const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i += 76) out += s.substr(i, 76) + "\n";
    return out;
  };
  // 3,308 bytes need one "=": the padding and the unused bits can be tested on them.
  const auto sig_bytes = *decode_base64(sig);
  const std::string short_sig = encode_base64(std::span(sig_bytes).first(sig_bytes.size() - 1));
  ASSERT_EQ(short_sig.back(), '=');
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string odd_bits = short_sig;
  // The last group holds 2 bytes, 16 bits in 3 characters, so the character before the "=" has 4
  // used bits and 2 unused ones. In canonical base64 these are zero and its index is a multiple of
  // 4; "| 1" turns, for example, 'A' (0) into 'B' (1), which stands for the same bytes.
  char& last = odd_bits[odd_bits.size() - 2];
  last = alphabet[alphabet.find(last) | 1];  // the lowest of its two unused bits set
  Bytes changed = *message_;
  changed[changed.size() / 2] ^= 0x01;
  Bytes longer = *message_;
  longer.push_back(0);
  std::string flipped_key = key;
  // The text stays valid base64, so the failure has to come from the check of the signature.
  // Character 1,000 starts the group for byte 750, well past the 22 bytes that precede the raw key
  // in the DER.
  flipped_key[1000] = flipped_key[1000] == 'A' ? 'B' : 'A';

  // `message` and `want` are references, so the 64 KiB message isn't copied for each row; what a
  // row names must outlive the table.
  struct Case {
    const char* what;
    const Bytes& message;
    std::string signature;
    std::string key;
    const std::string& want;
  };
  const std::string ok;
  // The wanted text shows which step stops an input. Empty text is valid base64 for no bytes, so
  // empty inputs get past the decoder and want kNotSigned rather than a base64 error.
  const Case cases[] = {
      {"valid, key text with its line end", *message_, sig, key, ok},
      {"valid, key text without it", *message_, sig, key.substr(0, key.size() - 1), ok},
      {"blanks and line ends around both", *message_, " \r\n\t" + sig + "\n ", "\n" + key + "\r\n",
       ok},
      {"U+00A0 and U+3000 around the signature", *message_, "\xc2\xa0" + sig + "\xe3\x80\x80", key,
       ok},
      {"wrapped at 76 columns", *message_, wrapped(sig), key, kSigB64},
      {"a blank inside", *message_, sig.substr(0, 100) + " " + sig.substr(100), key, kSigB64},
      {"superfluous padding", *message_, sig + "====", key, kSigB64},
      {"one superfluous \"=\"", *message_, sig + "=", key, kSigB64},
      {"padding missing", *message_, short_sig.substr(0, short_sig.size() - 1), key, kSigB64},
      {"padding present, signature a byte short", *message_, short_sig, key, kNotSigned},
      {"unused bits set", *message_, odd_bits, key, kSigB64},
      {"URL-safe signature", *message_, url_safe(sig), key, kSigB64},
      {"URL-safe key", *message_, sig, url_safe(key), kKeyB64},
      {"both texts bad: the key's text", *message_, url_safe(sig), url_safe(key), kKeyB64},
      {"zero width space before the signature", *message_, "\xe2\x80\x8b" + sig, key, kSigB64},
      {"byte order mark before the key", *message_, sig, "\xef\xbb\xbf" + key, kKeyB64},
      {"empty signature", *message_, "", key, kNotSigned},
      {"signature of white space only", *message_, " \n", key, kNotSigned},
      {"empty key", *message_, sig, "", kNotSigned},
      {"signed with context \"x\"", *message_, get("signatureWithContext"), key, kNotSigned},
      {"SHA-256 of the file signed", *message_, get("signatureOfSha256"), key, kNotSigned},
      {"HashML-DSA with SHA-512", *message_, get("hashSignatureSha512"), key, kNotSigned},
      {"file changed in one byte", changed, sig, key, kNotSigned},
      {"file one byte longer", longer, sig, key, kNotSigned},
      {"a key character changed", *message_, sig, flipped_key, kNotSigned},
      {"ML-DSA-44 key and signature", *message_, get("signature44"), get("key44"), kNotSigned},
      {"ML-DSA-87 key and signature", *message_, get("signature87"), get("key87"), kNotSigned},
      {"ML-DSA-44 key, ML-DSA-65 signature", *message_, sig, get("key44"), kNotSigned},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(verify_pq_signature(c.message, c.signature, c.key)), c.want) << c.what;
  }
}

// The 25 code points with Unicode's White_Space property, in UTF-8. The zero width space, U+200B,
// isn't one of them, and EdgeCases expects it to be refused.
TEST_F(PqSignature, TrimsEveryWhiteSpaceCodePoint) {
  const std::string key = get("key");
  const std::string sig = get("signature");
  const char* white[] = {"\t",           "\n",           "\v",
                         "\f",           "\r",           " ",
                         "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80",
                         "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
                         "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
                         "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
                         "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
                         "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
                         "\xe3\x80\x80"};
  for (const char* w : white) {
    // The key already ends in a line end, so there the trimming has to get through two characters
    // in a row, `w` and then "\n".
    EXPECT_EQ(outcome(verify_pq_signature(*message_, w + sig + w, w + key + w)), "") << w;
  }
}

TEST_F(PqSignature, AgreesWithTheOracleOnSeededMutations) {
  const auto cases = run_oracle({"mutations", testing::pq_test_seed(), "200", "19"});
  ASSERT_EQ(cases.size(), 200u);
  // Translates the oracle's verdict words into the texts of outcome(). An unknown word makes at()
  // throw, so it can't go unnoticed.
  const std::map<std::string, std::string> texts = {
      {"ok", ""}, {"key", kKeyB64}, {"sig", kSigB64}, {"bad", kNotSigned}};
  std::map<std::string, int> seen;
  for (const auto& c : cases) {
    const std::string hex = c["message"].get<std::string>();
    Bytes message;
    // Two hexadecimal digits make one byte: "0a1f" gives 0x0a and 0x1f.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      message.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    const std::string verdict = c["verdict"].get<std::string>();
    ++seen[verdict];
    EXPECT_EQ(outcome(verify_pq_signature(message, c["signature"].get<std::string>(),
                                          c["key"].get<std::string>())),
              texts.at(verdict))
        << "mutation kinds " << c["kinds"].dump();
  }
  // Each of the four outcomes is among them, so the agreement says something.
  for (const auto& [verdict, text] : texts) EXPECT_GE(seen[verdict], 10) << verdict;
}

}  // namespace
}  // namespace zorv::update
