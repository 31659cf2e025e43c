/*
 * Runs the token functions against the in-memory store, with its injected errors standing for a
 * failing service. The log is captured in each test, because what is logged, and what is not, is
 * part of the behaviour checked.
 */
#include "secret/token.h"

#include <gtest/gtest.h>

#include "logging/test_log.h"
#include "secret/memory_store.h"

namespace zorv::secret {
namespace {

using logging::testing::TestLog;
using Lines = std::vector<std::string>;

TEST(TokenTest, LoadTrimsAndTellsNothingStoredApartFromFailures) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> read_error;
    std::optional<std::string> token;
    Lines log;
  };
  // The bytes C2 A0 are a no-break space in UTF-8: it is trimmed like ASCII white space, while the
  // space inside "tok 3" stays.
  const Case cases[] = {
      {"tok-1", std::nullopt, "tok-1", {}},
      {"  tok-2\r\n", std::nullopt, "tok-2", {}},
      {"\xC2\xA0tok 3\t", std::nullopt, "tok 3", {}},
      {" \n\t ", std::nullopt, std::nullopt, {}},  // blank: no token, silently
      {"", std::nullopt, std::nullopt, {}},
      {std::nullopt, std::nullopt, std::nullopt, {}},  // no entry, silently
      {"tok-4",
       "the store is locked",
       std::nullopt,
       {" WARN can't read the sign-in token: the store is locked"}},
  };
  for (const Case& c : cases) {
    // A new log and store for each row, so that a warning or an injected error can't leak into the
    // next one.
    TestLog log;
    MemorySecretStore store(c.stored);
    store.fail_reads(c.read_error);
    EXPECT_EQ(load_token(store), c.token) << c.stored.value_or("(none)");
    EXPECT_EQ(log.lines(), c.log);
    EXPECT_EQ(log.text().find("tok-"), std::string::npos);
  }
}

TEST(TokenTest, StoreReplacesOrHandsTheStoresErrorBack) {
  TestLog log;
  MemorySecretStore store(std::string("old"));
  ASSERT_TRUE(store_token(store, "new-token"));
  EXPECT_EQ(store.secret(), "new-token");
  store.fail_writes("no keyring");
  Result<void> failed = store_token(store, "newer-token");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no keyring");
  // The failed write must not have cleared or changed the earlier token.
  EXPECT_EQ(store.secret(), "new-token");
  EXPECT_EQ(log.lines(), Lines{});  // the caller reports it
}

TEST(TokenTest, DeleteLogsOnlyRealFailures) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> remove_error;
    Lines log;
  };
  const Case cases[] = {
      {"tok", std::nullopt, {}},
      {std::nullopt, std::nullopt, {}},  // no entry: silently done
      {"tok", "the store is gone", {" WARN can't remove the sign-in token: the store is gone"}},
  };
  for (const Case& c : cases) {
    TestLog log;
    MemorySecretStore store(c.stored);
    store.fail_removes(c.remove_error);
    delete_token(store);
    // An entry is left only where there was one and its removal failed: false, false and true for
    // the three rows.
    EXPECT_EQ(store.secret().has_value(), c.remove_error.has_value() && c.stored.has_value());
    EXPECT_EQ(log.lines(), c.log);
  }
}

}  // namespace
}  // namespace zorv::secret
