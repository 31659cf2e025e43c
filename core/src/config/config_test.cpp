/*
 * Pins down how a config is read, saved, created and named, using exact error texts, exact file
 * bytes and full round trips. Parsing tests hand text straight to read_config_text, while file
 * tests work in a TempFolder, where put plants raw bytes, save_config and load_config run on the
 * folder, and slurp reads back what is on disk. sample() supplies a filled-in config, built anew
 * on each call, so a test may change its copy freely. The last tests cover ids and device names,
 * with EnvVar changing the process environment and restoring it afterwards.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "model/json_read.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system temporary folder, removed with its content.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a mutable string
    // and holds the real folder name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "zorv-config-XXXXXX").string();
    // A constructor cannot use the ASSERT macros, and going on without a folder would let the
    // tests write to some other place.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing, which matters in a
    // destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Binary mode keeps the bytes exact. A file that cannot be opened gives an empty string, so
// comparisons with non-empty text fail as they should.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream closes on return, so the bytes are in the file before the next call looks at it. The
// parent folder must exist already, because a failed open goes unreported.
void put(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// This text is 49 bytes long, so a byte appended directly to it stands in column 50, which the
// trailing character cases count on.
constexpr const char* kMinimal = R"({"serverUrl":"s","deviceId":"d","deviceName":"n"})";

TEST(ConfigRead, ReportsEachFailureWithItsPlace) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count bytes from 1. A duplicate is placed at the end of the repeated key: in
  // {"paused":true,"paused":true} the second closing quote is byte 23. A missing field is placed
  // at the closing brace of its object, and a wrong scalar at its last byte. A wrong map or list
  // is placed just before its bracket, hence column 10 for {"pairs": {}}. The UTF-8 failure
  // carries no place.
  const Case cases[] = {
      {"{\"serverUrl\":\"s\xff\"}", "stream did not contain valid UTF-8"},
      {std::string(kMinimal) + "x", "trailing characters at line 1 column 50"},
      {std::string(kMinimal) + "\n  x", "trailing characters at line 2 column 3"},
      {std::string(kMinimal) + "{}", "trailing characters at line 1 column 50"},
      {R"({"paused":true,"paused":true})", "duplicate field `paused` at line 1 column 23"},
      {R"({"order":"path","order":"path"})", "duplicate field `order` at line 1 column 23"},
      {R"({"pairs":[{"id":"a","id":"a"}]})", "duplicate field `id` at line 1 column 24"},
      {R"({"serverUrl":"s","deviceName":"n"})", "missing field `deviceId` at line 1 column 34"},
      {"{\n  \"serverUrl\": \"s\",\n  \"deviceName\": \"n\"\n}",
       "missing field `deviceId` at line 4 column 1"},
      {R"({"deviceId":"d"})", "missing field `serverUrl` at line 1 column 16"},
      {R"({"serverUrl":"s","deviceId":"d","deviceName":"n","pairs":[{"id":"i","remotePath":"/r"}]})",
       "missing field `localPath` at line 1 column 86"},
      {R"({"username":null})", "invalid type: null, expected a string at line 1 column 16"},
      {R"({"paused":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 15"},
      {R"({"pairs": {}})", "invalid type: map, expected a sequence at line 1 column 10"},
      {R"({"pairs":["x"]})",
       "invalid type: string \"x\", expected struct PairConfig at line 1 column 13"},
      {R"({"pairs":[{"localPath":5}]})",
       "invalid type: integer `5`, expected path string at line 1 column 24"},
      {R"({"deviceName":1.50})",
       "invalid type: floating point `1.5`, expected a string at line 1 column 18"},
      {R"({"order":{"newest":1}})", "invalid type: integer `1`, expected unit at line 1 column 20"},
      {R"({"order":"oldest"})",
       "unknown variant `oldest`, expected one of `path`, `newest`, `smallest` at line 1 column "
       "17"},
      {R"({"pairs":[{"mode":"sync"}]})",
       "unknown variant `sync`, expected `two-way` or `backup` at line 1 column 24"},
      {R"({"pairs":[{"firstSync":{"local":null}}]})",
       "unknown variant `local`, expected one of `merge`, `computer-wins`, `server-wins` at line 1 "
       "column 31"},
      {R"({"order":"Path"})",
       "unknown variant `Path`, expected one of `path`, `newest`, `smallest` at line 1 column 15"},
      {R"({"order":5})", "expected value at line 1 column 10"},
      {R"({"order":null})", "expected value at line 1 column 10"},
      {R"({"order": true})", "expected value at line 1 column 11"},
      {R"({"order":["path"]})", "expected value at line 1 column 10"},
      {R"({"order":{"newest":null,"x":1}})", "expected value at line 1 column 23"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      // The first broken rule in document order wins.
      {R"({"username":null} x)", "invalid type: null, expected a string at line 1 column 16"},
      {R"({"paused":true,"paused":true,!)", "duplicate field `paused` at line 1 column 23"},
      {R"({"deviceId":"d")", "EOF while parsing an object at line 1 column 15"},
  };
  for (const Case& c : cases) {
    Result<AgentConfig> r = read_config_text(c.text);
    // This must be ASSERT rather than EXPECT, since the next line asks for an error that a
    // successful result does not have.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.message) << c.text;
  }
}

TEST(ConfigRead, TakesDefaultsSkipsUnknownKeysAndKeepsValuesAsRead) {
  Result<AgentConfig> r = read_config_text(kMinimal);
  ASSERT_TRUE(r) << r.error().text();
  // Only the three keys present in the text are set here, so the comparison also checks the
  // defaults of the remaining members.
  AgentConfig want;
  want.server_url = "s";
  want.device_id = "d";
  want.device_name = "n";
  EXPECT_EQ(*r, want);  // empty user name, no pairs, not paused, order "path"

  // The second text gathers input that must be accepted: blanks around the document, empty
  // strings, a key repeated inside a skipped value, two pairs with one id, and variants written
  // both as a plain word and as an object holding null.
  r = read_config_text(R"( {"serverUrl":" https://x/ ","deviceId":"","deviceName":"",
      "extra":{"a":[1,-2.5e3,{"b":null}],"extra":"twice is fine"},
      "pairs":[{"id":"p","localPath":"C:\\Users\\me","remotePath":"/r","future":[]},
               {"id":"p","localPath":"","remotePath":"","mode":{"backup":null},
                "firstSync":"server-wins","paused":true}],
      "order":{"newest":null},"paused":true} )");
  ASSERT_TRUE(r) << r.error().text();
  // Reading leaves the blanks and the final slash alone. Slashes are stripped when a config is
  // created, not when it is loaded.
  EXPECT_EQ(r->server_url, " https://x/ ");
  EXPECT_TRUE(r->paused);
  EXPECT_EQ(r->order, TransferOrder::Newest);
  ASSERT_EQ(r->pairs.size(), 2u);
  // The two literals look alike but differ: the raw string holds doubled backslashes, which JSON
  // unescaping halves, while here the C++ compiler does the halving.
  EXPECT_EQ(r->pairs[0].local_path.native(), "C:\\Users\\me");
  // The first pair leaves out mode, firstSync and paused, so these three checks show the defaults
  // of a pair.
  EXPECT_EQ(r->pairs[0].mode, Mode::TwoWay);
  EXPECT_EQ(r->pairs[0].first_sync, FirstSync::Merge);
  EXPECT_FALSE(r->pairs[0].paused);
  EXPECT_EQ(r->pairs[1].id, "p");  // ids are not made distinct
  EXPECT_EQ(r->pairs[1].mode, Mode::Backup);
  EXPECT_EQ(r->pairs[1].first_sync, FirstSync::ServerWins);
  EXPECT_TRUE(r->pairs[1].paused);
}

AgentConfig sample() {
  AgentConfig c;
  c.server_url = "https://files.example/zorv";
  c.username = "ann";
  c.device_id = "0123456789abcdef";
  // One name covers the escaping rules: quotes, a tab with a short escape, a control byte without
  // one, a two-byte UTF-8 letter, and a slash that needs no escape.
  c.device_name = "Ann's \"PC\"\t\x01 \xc3\xa9/";
  // The values are positional: id, local path, remote path, mode, first sync, paused. Reordering
  // the members of PairConfig would change their meaning here.
  c.pairs.push_back(PairConfig{"aaaaaaaaaaaaaaaa", "C:\\Users\\ann\\Docs", "/Docs", Mode::Backup,
                               FirstSync::ComputerWins, true});
  c.pairs.push_back(PairConfig{"bbbbbbbbbbbbbbbb", "/home/ann/\xe6\x97\xa5", "/", Mode::TwoWay,
                               FirstSync::Merge, false});
  c.paused = true;
  c.order = TransferOrder::Smallest;
  return c;
}

// Comparing whole files fixes the key order, the two-space indent and the absence of a final
// newline, none of which a round trip alone would notice.
TEST(ConfigSave, WritesTheExactFileAndReadsItBack) {
  TempFolder tmp;
  fs::path state = tmp.path() / "a" / "Zorv Sync";  // missing parents are created
  AgentConfig c = sample();
  ASSERT_TRUE(save_config(c, state));
  const std::string want =
      "{\n"
      "  \"serverUrl\": \"https://files.example/zorv\",\n"
      "  \"username\": \"ann\",\n"
      "  \"deviceId\": \"0123456789abcdef\",\n"
      "  \"deviceName\": \"Ann's \\\"PC\\\"\\t\\u0001 \xc3\xa9/\",\n"
      "  \"pairs\": [\n"
      "    {\n"
      "      \"id\": \"aaaaaaaaaaaaaaaa\",\n"
      "      \"localPath\": \"C:\\\\Users\\\\ann\\\\Docs\",\n"
      "      \"remotePath\": \"/Docs\",\n"
      "      \"mode\": \"backup\",\n"
      "      \"firstSync\": \"computer-wins\",\n"
      "      \"paused\": true\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"bbbbbbbbbbbbbbbb\",\n"
      "      \"localPath\": \"/home/ann/\xe6\x97\xa5\",\n"
      "      \"remotePath\": \"/\",\n"
      "      \"mode\": \"two-way\",\n"
      "      \"firstSync\": \"merge\",\n"
      "      \"paused\": false\n"
      "    }\n"
      "  ],\n"
      "  \"paused\": true,\n"
      "  \"order\": \"smallest\"\n"
      "}";
  EXPECT_EQ(slurp(state / "config.json"), want);
  // The new content goes through config.json.tmp, which a successful save renames away.
  EXPECT_FALSE(fs::exists(state / "config.json.tmp"));
  Result<AgentConfig> back = load_config(state);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, c);

  // Without pairs, with defaults: every key is still written.
  AgentConfig bare;
  // This save goes to the same folder, so it also replaces an existing file, with shorter content.
  ASSERT_TRUE(save_config(bare, state));
  EXPECT_EQ(slurp(state / "config.json"),
            "{\n  \"serverUrl\": \"\",\n  \"username\": \"\",\n  \"deviceId\": \"\",\n"
            "  \"deviceName\": \"\",\n  \"pairs\": [],\n  \"paused\": false,\n"
            "  \"order\": \"path\"\n}");
  back = load_config(state);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bare);
}

TEST(ConfigSave, DropsSkippedKeysOnTheNextSave) {
  TempFolder tmp;
  // The file is planted by hand because AgentConfig has no member for the unknown key, so
  // save_config could not write it.
  put(tmp.path() / "config.json",
      R"({"serverUrl":"s","deviceId":"d","deviceName":"n","theme":{"dark":[true]}})");
  Result<AgentConfig> c = load_config(tmp.path());
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(save_config(*c, tmp.path()));
  std::string text = slurp(tmp.path() / "config.json");
  EXPECT_EQ(text.find("theme"), std::string::npos) << text;
  // Losing the unknown key must not change the known values.
  EXPECT_EQ(load_config(tmp.path()).value(), *c);
}

TEST(ConfigSave, RefusesAPathWithoutUnicodeFormAndWritesNothing) {
  TempFolder tmp;
  AgentConfig c = sample();
  // The byte 0xFF occurs in no valid UTF-8 text. It sits in the second pair, so the refusal comes
  // after a first pair that converts without trouble.
  c.pairs[1].local_path = "/home/ann/\xff";
  Result<void> r = save_config(c, tmp.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "path contains invalid UTF-8 characters");
  // Neither name may exist after the refusal, so that a config converted halfway does not reach
  // the disk.
  EXPECT_FALSE(fs::exists(tmp.path() / "config.json"));
  EXPECT_FALSE(fs::exists(tmp.path() / "config.json.tmp"));
}

TEST(ConfigFiles, FailuresAreTheSystemsErrors) {
  TempFolder tmp;
  Result<AgentConfig> missing = load_config(tmp.path());
  ASSERT_FALSE(missing);
  // Comparing with std::errc tests the portable meaning of the code instead of a platform's error
  // number.
  EXPECT_EQ(missing.error().os_code(), std::errc::no_such_file_or_directory);

  // The state folder cannot be made: a file stands in its place.
  put(tmp.path() / "file", "x");
  Result<void> r = save_config(sample(), tmp.path() / "file" / "state");
  ASSERT_FALSE(r);
  // Which code the system picks is left open; the check is that the error carries one at all.
  EXPECT_TRUE(r.error().os_code()) << r.error().text();

  // The rename fails (a folder with content holds the name): the old name is untouched
  // and the temporary file stays behind with the whole new content.
  fs::create_directories(tmp.path() / "s" / "config.json" / "inner");
  r = save_config(sample(), tmp.path() / "s");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().os_code()) << r.error().text();
  EXPECT_TRUE(fs::is_directory(tmp.path() / "s" / "config.json" / "inner"));
  // config_file_text gives the text that save_config writes, so equality shows the temporary file
  // was complete before the rename was tried.
  EXPECT_EQ(slurp(tmp.path() / "s" / "config.json.tmp"), config_file_text(sample()).value());
}

TEST(ConfigSave, ReplacesAnOlderFileAndALeftoverTemporaryFile) {
  TempFolder tmp;
  // This stands for a save that stopped before its rename. The next save must succeed with the old
  // temporary file in the way.
  put(tmp.path() / "config.json.tmp", std::string(10000, 'x'));
  ASSERT_TRUE(save_config(sample(), tmp.path()));
  AgentConfig changed = clone_agent_config(sample());
  // Without pairs the second text is shorter than the one it replaces, so an old tail left behind
  // it would make the load fail on trailing characters.
  changed.pairs.clear();
  ASSERT_TRUE(save_config(changed, tmp.path()));
  EXPECT_EQ(load_config(tmp.path()).value(), changed);
  EXPECT_FALSE(fs::exists(tmp.path() / "config.json.tmp"));
}

// Accepts 16 lower-case hex digits with a 4 at index 12, the first digit of byte 6, as in
// 0011223344554677. The size is tested first, which keeps id[12] within range.
bool is_id(const std::string& id) {
  return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string::npos &&
         id[12] == '4';
}

TEST(NewConfig, StripsOnlySlashesAndMakesAFreshDevice) {
  // All trailing slashes go, not just one, while blanks in the user name and device name stay.
  AgentConfig c = new_agent_config("https://x.example///", " ann ", "  ");
  EXPECT_EQ(c.server_url, "https://x.example");
  EXPECT_EQ(c.username, " ann ");
  EXPECT_EQ(c.device_name, "  ");
  EXPECT_TRUE(is_id(c.device_id)) << c.device_id;
  EXPECT_TRUE(c.pairs.empty());
  EXPECT_FALSE(c.paused);
  EXPECT_EQ(c.order, TransferOrder::Path);
  // A backslash is not a slash, and in the next case the final blank keeps the slash before it
  // from being trailing.
  EXPECT_EQ(new_agent_config("https://x\\", "", "").server_url, "https://x\\");
  EXPECT_EQ(new_agent_config("https://x/ ", "", "").server_url, "https://x/ ");
  // Stripping has no lower limit, so a URL made of slashes alone ends up empty.
  EXPECT_EQ(new_agent_config("///", "", "").server_url, "");

  AgentConfig copy = clone_agent_config(sample());
  copy.pairs[0].local_path = "elsewhere";
  copy.device_name = "other";
  EXPECT_EQ(sample().pairs[0].local_path.native(), "C:\\Users\\ann\\Docs");
  EXPECT_NE(copy, sample());
}

// Eight of the sixteen bytes appear, two hex digits each. The high half of byte 6 is forced to 4
// and its low half is kept, so 0xFF becomes 0x4F and 0x00 becomes 0x40.
TEST(NewId, IsTheHeadOfAVersion4Uuid) {
  uint8_t zeros[16] = {};
  uint8_t ones[16];
  std::fill(std::begin(ones), std::end(ones), 0xFF);
  uint8_t counting[16];
  // Multiplying by 17 repeats the index in both hex digits: 3 gives 51, which is 0x33, and 15
  // gives 255, which still fits a byte.
  for (int i = 0; i < 16; ++i) counting[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(id_from_bytes(zeros), "0000000000004000");
  EXPECT_EQ(id_from_bytes(ones), "ffffffffffff4fff");
  EXPECT_EQ(id_from_bytes(counting), "0011223344554677");  // byte 6 0x66 becomes 0x46

  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_id();
    EXPECT_TRUE(is_id(id)) << id;
    seen.insert(id);
  }
  // The set drops repeats, so 200 entries mean that no two ids were equal.
  EXPECT_EQ(seen.size(), 200u);
}

// The first source that is set and valid Unicode decides, even when it is blank; a blank choice
// then turns into "My computer" instead of passing to the next source. So "  " with "box" gives
// "My computer", but "\xff" with "box" gives "box".
TEST(DeviceName, FollowsTheVariablesThenTheKernel) {
  using O = std::optional<std::string>;
  struct Case {
    O computername, hostname, kernel;
    std::string want;
  };
  const Case cases[] = {
      {"pc", "box", "kern", "pc"},
      {"  ", "box", "kern", "My computer"},  // a blank COMPUTERNAME wins over HOSTNAME
      {"", "box", "kern", "My computer"},
      {"\xe3\x80\x80\t", "box", "kern", "My computer"},  // Unicode blanks count as blank
      {std::nullopt, " box ", "kern", " box "},          // returned untrimmed
      {"\xff", "box", "kern", "box"},                    // not Unicode: as if unset
      {std::nullopt, "", "kern", "My computer"},
      {std::nullopt, std::nullopt, "kern", "kern"},
      {"\xff", "\xfe", "kern", "kern"},
      {std::nullopt, std::nullopt, " ", "My computer"},
      {std::nullopt, std::nullopt, std::nullopt, "My computer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_device_name(c.computername, c.hostname, c.kernel), c.want)
        << c.computername.value_or("(unset)") << " / " << c.hostname.value_or("(unset)");
  }
}

// Sets or unsets an environment variable for the life of the object.
class EnvVar {
 public:
  // The name is kept as a pointer, so it must outlive the object; the tests pass literals. A null
  // value unsets the variable.
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty means the variable was not set, which is different from being set to an empty string and
  // is restored differently.
  std::optional<std::string> old_;
};

// Each block ends the life of its EnvVar objects, so the variables are restored before the next
// combination is set up.
TEST(DeviceName, ReadsTheEnvironment) {
  {
    EnvVar a("COMPUTERNAME", "  ");
    EnvVar b("HOSTNAME", "box");
    EXPECT_EQ(default_device_name(), "My computer");
  }
  {
    EnvVar a("COMPUTERNAME", nullptr);
    EnvVar b("HOSTNAME", " box ");
    EXPECT_EQ(default_device_name(), " box ");
  }
  {
    EnvVar a("COMPUTERNAME", nullptr);
    EnvVar b("HOSTNAME", nullptr);
    // The buffer starts zeroed and gethostname is told it is one byte shorter, so the name stays
    // terminated even if it is cut off.
    char kernel[256] = {};
    ASSERT_EQ(::gethostname(kernel, sizeof kernel - 1), 0);
    std::string k = kernel;
    // The kernel name depends on the machine, so the expected result is worked out here. An empty
    // name also counts as blank, since find_first_not_of then returns npos.
    bool blank = k.find_first_not_of(" \t\n\r") == std::string::npos;
    EXPECT_EQ(default_device_name(), blank ? "My computer" : k);
  }
}

}  // namespace
}  // namespace zorv
