/*
 * Pins the text form of the configuration enums and records: the word each value is written as,
 * the wording of messages about unknown words, the key order of the written JSON, and the refusal
 * of text that is not valid UTF-8. The enum tests go through written_words, which turns positions
 * into values, writes them and reads them back. The record tests build configs in memory and
 * compare the compact dump or the error text.
 */
#include "model/config.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

// Each value is written as the word at its own position, for json and ordered_json alike.
template <class E>
std::vector<std::string> written_words(size_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    // The cast takes the enum's values to run from 0 without gaps, so count must not exceed their
    // number.
    nlohmann::json plain = static_cast<E>(i);
    nlohmann::ordered_json ordered = static_cast<E>(i);
    EXPECT_EQ(plain.dump(), ordered.dump());
    // Two values sharing one word would fail here, since the word can only read back as one of
    // them.
    EXPECT_EQ(from_word<E>(plain.get<std::string>()), static_cast<E>(i));
    out.push_back(plain.get<std::string>());
  }
  return out;
}

TEST(ConfigEnums, AreWrittenAsTheirWordsInDeclarationOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(written_words<Mode>(2), (V{"two-way", "backup"}));
  EXPECT_EQ(written_words<FirstSync>(3), (V{"merge", "computer-wins", "server-wins"}));
  EXPECT_EQ(written_words<TransferOrder>(3), (V{"path", "newest", "smallest"}));
  EXPECT_EQ(written_words<EngineState>(7),
            (V{"starting", "idle", "syncing", "paused", "attention", "offline", "error"}));
  EXPECT_EQ(written_words<PairState>(6),
            (V{"waiting", "syncing", "idle", "paused", "attention", "offline"}));
  EXPECT_EQ(written_words<Phase>(3), (V{"checking", "folders", "syncing"}));
  EXPECT_EQ(static_cast<int>(Mode::Backup), 1);
  EXPECT_EQ(static_cast<int>(TransferOrder::Smallest), 2);
  EXPECT_FALSE(from_word<Mode>("Backup"));  // letter case counts
  EXPECT_FALSE(from_word<Mode>(""));
}

TEST(ConfigEnums, MessagesListTheWords) {
  EXPECT_EQ(unknown_variant("x", EnumWords<Mode>::words),
            "unknown variant `x`, expected `two-way` or `backup`");
  EXPECT_EQ(unknown_variant("", EnumWords<TransferOrder>::words),
            "unknown variant ``, expected one of `path`, `newest`, `smallest`");
  // A single word stands alone, without the `or` and `one of` of the longer lists above.
  const std::string_view one[] = {"only"};
  EXPECT_EQ(list_words(one), "`only`");
}

TEST(ConfigRecords, WriteEveryKeyInRecordOrder) {
  AgentConfig c;
  c.server_url = "https://s";
  c.pairs.push_back(PairConfig{"p", "C:\\x", "/r", Mode::Backup, FirstSync::ServerWins, true});
  Result<nlohmann::ordered_json> j = agent_config_json(c);
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(j->dump(),
            R"({"serverUrl":"https://s","username":"","deviceId":"","deviceName":"","pairs":[)"
            R"({"id":"p","localPath":"C:\\x","remotePath":"/r","mode":"backup",)"
            R"("firstSync":"server-wins","paused":true}],"paused":false,"order":"path"})");
}

TEST(ConfigRecords, RefuseTextsWithoutUnicodeForm) {
  // \xc3 opens a two-byte UTF-8 sequence whose second byte never comes.
  PairConfig p{"p", "/x/\xc3", "/r"};
  Result<nlohmann::ordered_json> j = pair_config_json(p);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().text(), "path contains invalid UTF-8 characters");

  AgentConfig c;
  c.device_name = "\xff";
  Result<nlohmann::ordered_json> a = agent_config_json(c);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "text contains invalid UTF-8 characters");
  // Cleared first, so that the pair's path is the only bad text left to report.
  c.device_name.clear();
  c.pairs.push_back(p);
  a = agent_config_json(c);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace zorv
