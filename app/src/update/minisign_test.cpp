// verify_minisign on files that Debian's minisign signs at test time, and on edits of
// them, each also checked with `minisign -V`.
#include "update/minisign.h"

#include <gtest/gtest.h>

#include <functional>

#include "model/base64.h"
#include "platform/test_process.h"
#include "update/test_support.h"

namespace zorv::update {
namespace {

using testing::Bytes;
using zorv::testing::read_file;
using zorv::testing::run_process;
using zorv::testing::write_file;

constexpr const char* kComment = "zorv-sync 0.12.0 version:0.12.0";

std::filesystem::path test_pub() { return testing::test_keys() / "minisign-test.pub"; }

// The key id in a public-key file's comment line, "… minisign public key <ID>", in the
// 16 digits our texts use: minisign writes it without leading zeros.
std::string comment_key_id(const std::filesystem::path& pub) {
  const std::string text = read_file(pub);
  const std::string first = text.substr(0, text.find('\n'));
  std::string id = first.substr(first.rfind(' ') + 1);
  // An id printed with 15 digits gets one zero in front, so it compares equal to the text of
  // minisign_key_id_text.
  if (id.size() < 16) id.insert(0, 16 - id.size(), '0');
  return id;
}

void run_ok(const std::vector<std::string>& argv) {
  auto r = run_process(argv);
  // A failed ASSERT leaves only this helper, not its caller, so the setup goes on to its next
  // step. argv[1] is the minisign action, which tells the failing step apart.
  ASSERT_EQ(r.exit_code, 0) << argv[1] << ": " << r.err << r.out;
}

// Signs one message in several ways once for the whole suite, as every signing starts a process,
// and lets the tests share the results. The tests treat the message, the signature files and the
// key as fixed: edits are made on copies, so the order of the tests doesn't matter.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come first: path() reads dir_, and every later step asks it for a file name.
    dir_ = new zorv::testing::TempFolder();
    message_ = new Bytes(testing::seeded_bytes(200 * 1024, 7102));
    write_file(path("message"), testing::text_of(*message_));
    const std::string key = (testing::test_keys() / "minisign-test.key").string();
    run_ok(
        {ZORV_MINISIGN, "-S", "-s", key, "-m", path("message"), "-x", path("ED"), "-t", kComment});
    // "ED" and "Ed" differ only in case, so the temporary folder has to be on a case-sensitive
    // file system, or this signature would overwrite the one before.
    run_ok({ZORV_MINISIGN, "-S", "-l", "-s", key, "-m", path("message"), "-x", path("Ed"), "-t",
            kComment});
    // -W leaves the secret key without a password, so neither this step nor the signing with that
    // key stops to ask for one. The pair is new in each run, which is why the tests read its id
    // from other.pub.
    run_ok({ZORV_MINISIGN, "-G", "-W", "-p", path("other.pub"), "-s", path("other.key")});
    run_ok({ZORV_MINISIGN, "-S", "-s", path("other.key"), "-m", path("message"), "-x",
            path("other"), "-t", kComment});
    key_ = new MinisignPublicKey(*read_minisign_public_key(read_file(test_pub())));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete message_;
    delete dir_;
  }
  static std::string path(const char* name) { return (*dir_ / name).string(); }
  static std::string sig(const char* name) { return read_file(path(name)); }

  // minisign's own verdict on `message` and the signature text `minisig`.
  static bool minisign_accepts(const Bytes& message, const std::string& minisig) {
    // Both files are overwritten by each call, so the verdict belongs to the latest pair and calls
    // must not overlap.
    write_file(path("edited"), testing::text_of(message));
    write_file(path("edited.minisig"), minisig);
    // minisign gets the key as a file, not through our reader, so its verdict doesn't depend on
    // the code under test.
    auto r = run_process({ZORV_MINISIGN, "-V", "-q", "-p", test_pub().string(), "-m",
                          path("edited"), "-x", path("edited.minisig")});
    return r.exit_code == 0;
  }

  // Static because gtest makes a new fixture object for each test; pointers let SetUpTestSuite and
  // TearDownTestSuite decide when the objects live.
  static zorv::testing::TempFolder* dir_;
  static Bytes* message_;
  static MinisignPublicKey* key_;
};
zorv::testing::TempFolder* Minisign::dir_ = nullptr;
Bytes* Minisign::message_ = nullptr;
MinisignPublicKey* Minisign::key_ = nullptr;

// The signature file with line `number` (from 1) replaced by edit(line).
std::string edit_line(const std::string& file, int number,
                      const std::function<std::string(const std::string&)>& edit) {
  std::string out;
  size_t at = 0;
  for (int n = 1; at < file.size(); ++n) {
    const size_t end = file.find('\n', at);
    const std::string line = file.substr(at, end - at);
    // `edit` sees the line without its LF, which is put back here, so an edit can't join two lines
    // by accident.
    out += (n == number ? edit(line) : line) + "\n";
    at = end + 1;
  }
  return out;
}

// Line 2 with its decoded byte `index` set to `value`.
std::string with_struct_byte(const std::string& file, size_t index, std::uint8_t value) {
  // Bytes 0 and 1 are the algorithm, 2 to 9 the key id and 10 to 73 the signature. The line is
  // encoded again at its full size, so the file still passes the format checks and any refusal is
  // due to the byte itself.
  return edit_line(file, 2, [&](const std::string& line) {
    Bytes bytes = *decode_base64(line);
    bytes[index] = value;
    return encode_base64(bytes);
  });
}

TEST_F(Minisign, VerifiesWhatMinisignSignsBothWays) {
  for (const char* name : {"ED", "Ed"}) {
    auto got = verify_minisign(*message_, sig(name), *key_);
    ASSERT_TRUE(got) << name << ": " << got.error().text();
    EXPECT_EQ(got->trusted_comment, kComment);
    EXPECT_EQ(signed_version(got->trusted_comment), "0.12.0");
  }
  // minisign -S wrote "ED" (prehashed) without -l and legacy "Ed" with it.
  for (const char* name : {"ED", "Ed"}) {
    const std::string file = sig(name);
    const size_t line2 = file.find('\n') + 1;
    auto bytes = decode_base64(file.substr(line2, file.find('\n', line2) - line2));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(testing::text_of(*bytes).substr(0, 2), name);
  }
}

TEST_F(Minisign, AgreesWithMinisignOnEdits) {
  const std::string ed = sig("ED");
  const std::string legacy = sig("Ed");
  const std::string id = comment_key_id(test_pub());
  Bytes flipped = *message_;
  // One bit of one byte, with the length unchanged; `shorter` covers a change of length.
  flipped[1234] ^= 0x40;
  const Bytes shorter(message_->begin(), message_->end() - 1);
  std::string crlf;
  for (char c : ed) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const size_t line3 = ed.find("\ntrusted comment: ") + 1;
  const size_t line4 = ed.find('\n', line3) + 1;
  const size_t line2 = ed.find('\n') + 1;
  const Bytes sig_bytes = *decode_base64(ed.substr(line2, ed.find('\n', line2) - line2));
  const std::string other_id = comment_key_id(path("other.pub"));
  // The id that the "key id edited" case should report. Its flipped bit is in the lowest byte, so
  // only the last digit of the printed id changes: a first byte of 3A becomes 3B, and the text
  // ends in 3B.
  const std::string edited_id = [&] {
    std::array<std::uint8_t, 8> k;
    std::copy_n(sig_bytes.begin() + 2, 8, k.begin());
    k[0] ^= 1;
    return minisign_key_id_text(k);
  }();
  const std::string no_match = "the minisign signature doesn't match the download";
  auto comment_not_signed = [&](const std::string& comment) {
    return "the minisign trusted comment \"" + comment + "\" isn't signed by key " + id;
  };

  struct Case {
    const char* what;
    std::string minisig;
    // A reference, so the cases share the 200 KB message instead of copying it; what it refers to
    // must outlive the array.
    const Bytes& message;
    std::string want;  // "" for success
  };
  const Case cases[] = {
      {"prehashed, as signed", ed, *message_, ""},
      {"legacy, as signed", legacy, *message_, ""},
      {"CR LF line ends", crlf, *message_, ""},
      {"no line end at the end", ed.substr(0, ed.size() - 1), *message_, ""},
      {"untrusted comment edited",
       edit_line(ed, 1, [](const std::string& l) { return l + " (edited)"; }), *message_, ""},
      {"another key", sig("other"), *message_,
       "the minisign signature is from key " + other_id + ", not from key " + id},
      {"key id edited", with_struct_byte(ed, 2, sig_bytes[2] ^ 1), *message_,
       "the minisign signature is from key " + edited_id + ", not from key " + id},
      {"prehashed relabelled legacy", with_struct_byte(ed, 1, 'd'), *message_, no_match},
      {"legacy relabelled prehashed", with_struct_byte(legacy, 1, 'D'), *message_, no_match},
      {"another algorithm", with_struct_byte(ed, 1, 'X'), *message_,
       "the minisign signature's algorithm is \"EX\", not \"ED\" or \"Ed\""},
      {"trusted comment edited",
       edit_line(ed, 3,
                 [](std::string) { return "trusted comment: zorv-sync 0.12.0 version:9.9.9"; }),
       *message_, comment_not_signed("zorv-sync 0.12.0 version:9.9.9")},
      {"trusted comment with a blank added",
       edit_line(ed, 3, [](const std::string& l) { return l + " "; }), *message_,
       comment_not_signed(std::string(kComment) + " ")},
      {"file changed, prehashed", ed, flipped, no_match},
      {"file changed, legacy", legacy, flipped, no_match},
      {"file one byte shorter", ed, shorter, no_match},
      {"signature byte flipped", with_struct_byte(ed, 30, sig_bytes[30] ^ 0x10), *message_,
       no_match},
      {"global signature flipped",
       edit_line(ed, 4,
                 [](const std::string& l) {
                   std::string edited = l;
                   // Swaps in a different character that is valid base64 too. Position 10 is well
                   // before the padding, so the line still decodes to 64 bytes and the failure
                   // comes from the signature check.
                   edited[10] = l[10] == 'A' ? 'B' : 'A';
                   return edited;
                 }),
       *message_, comment_not_signed(kComment)},
      {"cut inside line 2", ed.substr(0, ed.find('\n') + 40), *message_,
       "the minisign signature is cut short: it has 2 of its 4 lines"},
      {"cut after line 3", ed.substr(0, line4), *message_,
       "the minisign signature is cut short: it has 3 of its 4 lines"},
      {"cut inside line 4", ed.substr(0, line4 + 30), *message_,
       "the minisign signature's line 4 isn't base64 of 64 bytes"},
      {"empty file", "", *message_, "the minisign signature is cut short: it has 0 of its 4 lines"},
      {"line 1 without its prefix",
       edit_line(ed, 1, [](const std::string& l) { return l.substr(1); }), *message_,
       "the minisign signature's line 1 isn't an untrusted comment"},
      {"line 3 without its prefix",
       edit_line(ed, 3, [](const std::string& l) { return l.substr(8); }), *message_,
       "the minisign signature's line 3 isn't a trusted comment"},
      {"padding gone from line 2",
       edit_line(ed, 2, [](const std::string& l) { return l.substr(0, l.find('=')); }), *message_,
       "the minisign signature's line 2 isn't base64 of 74 bytes"},
  };
  for (const Case& c : cases) {
    auto got = verify_minisign(c.message, c.minisig, *key_);
    // Success is turned into "", so one comparison covers both outcomes and a failure must have
    // exactly the wanted text.
    EXPECT_EQ(got ? "" : got.error().text(), c.want) << c.what;
    // The same input goes to minisign, which must accept it just when we do: being stricter or
    // laxer than the real tool fails the test.
    EXPECT_EQ(minisign_accepts(c.message, c.minisig), c.want.empty()) << c.what;
  }
}

TEST(MinisignKey, ReadsThePublicKeyFileAndItsBase64Form) {
  const std::string file = read_file(test_pub());
  auto key = read_minisign_public_key(file);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(minisign_key_id_text(key->key_id), comment_key_id(test_pub()));
  const std::string b64 = encode_base64(testing::bytes_of(file));
  EXPECT_EQ(b64.size(), 152u);
  // The LF at the end checks that white space around the base64 is trimmed, as in a value read
  // from a text file.
  auto again = read_minisign_public_key_base64(b64 + "\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->key, key->key);

  const std::string comment = file.substr(0, file.find('\n') + 1);
  const std::string line =
      file.substr(comment.size(), file.find('\n', comment.size()) - comment.size());
  Bytes raw = *decode_base64(line);
  // "ED" is a valid label for a signature but not for a public key, so the reader has to refuse it
  // here.
  raw[1] = 'D';
  const std::pair<std::string, std::string> bad[] = {
      {comment, "the minisign public key is cut short: it has 1 of its 2 lines"},
      {file.substr(1), "the minisign public key's line 1 isn't an untrusted comment"},
      {comment + encode_base64(raw) + "\n",
       "the minisign public key's algorithm is \"ED\", not \"Ed\""},
      {comment + line.substr(4) + "\n",
       "the minisign public key's line 2 isn't base64 of 42 bytes"},
      {read_file(testing::test_keys() / "minisign-test.key"),
       "the minisign public key's line 2 isn't base64 of 42 bytes"},
      {file + "x\n", "the minisign public key has more than 2 lines"},
  };
  for (const auto& [text, want] : bad) {
    auto got = read_minisign_public_key(text);
    EXPECT_EQ(got ? "" : got.error().text(), want) << text;
  }
  // Without its first character the text has 151 characters, which is no multiple of four and so
  // can't be padded base64.
  auto not_b64 = read_minisign_public_key_base64(b64.substr(1));
  EXPECT_EQ(not_b64 ? "" : not_b64.error().text(), "the minisign public key isn't base64");
}

TEST(MinisignKey, ReadsTheReleaseFieldForm) {
  const std::string file = "untrusted comment: x\nRUQ\ntrusted comment: y\nZZ\n";
  EXPECT_EQ(read_minisig_base64(" " + encode_base64(testing::bytes_of(file)) + "\n"), file);
  // The "-" isn't in the standard base64 alphabet, nor is it white space that trimming would
  // remove.
  auto bad = read_minisig_base64("dW50cnVzdGVk-");
  EXPECT_EQ(bad ? "" : bad.error().text(), "the minisign signature isn't base64");
}

TEST(SignedVersion, TakesTheOneVersionToken) {
  // The second text is the version or, for a refused comment, the whole failure message.
  // "myversion:1.0" shows that the prefix must start the token, and the last case that even two
  // equal versions are refused.
  const std::pair<std::string, std::string> cases[] = {
      {"zorv-sync 0.12.0 version:0.12.0", "0.12.0"},
      {"version:1.2.3\tfile:zorv", "1.2.3"},
      {"timestamp:1\tfile:zorv version:0.12.0-beta.1", "0.12.0-beta.1"},
      {"no version here", "the trusted comment \"no version here\" names no version"},
      {"version:", "the trusted comment \"version:\" names no version"},
      {"myversion:1.0", "the trusted comment \"myversion:1.0\" names no version"},
      {"", "the trusted comment \"\" names no version"},
      {"version:1 version:2",
       "the trusted comment \"version:1 version:2\" names more than one version"},
      {"version:1 version:1",
       "the trusted comment \"version:1 version:1\" names more than one version"},
  };
  for (const auto& [comment, want] : cases) {
    auto got = signed_version(comment);
    EXPECT_EQ(got ? *got : got.error().text(), want) << comment;
  }
}

}  // namespace
}  // namespace zorv::update
