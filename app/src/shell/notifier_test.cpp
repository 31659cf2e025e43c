// Desktop notifications reach the session's notification server with their texts as
// written, in a D-Bus session of its own, also those the supervisor raises for a new
// engine status; without a server the notifier fails.
#include "shell/notifier.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/testing/bus_service.h"
#include "supervisor/notices.h"
#include "supervisor/testing/harness.h"

namespace zorv::shell {
namespace {

using Json = nlohmann::json;

TEST(NotifierTest, TitlesAndBodiesArriveAsWritten) {
  zorv::testing::TempDir dir;
  testing::BusService server(ZORV_NOTIFICATIONS, dir.path());
  LibnotifyNotifier notifier;
  // The server reads bodies as markup: these must show exactly as the program wrote them.
  struct Case {
    const char* title;
    const char* body;
    const char* sent_body;
  };
  const Case cases[] = {
      {"Conflicts detected", "2 files changed on both sides", "2 files changed on both sides"},
      {"Deletes held", "<b>Work</b> & \"Notes\" 'x'",
       "&lt;b&gt;Work&lt;/b&gt; &amp; &quot;Notes&quot; &apos;x&apos;"},
      {"Title <i>&", "", ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(notifier.notify(c.title, c.body)) << c.title;
  }
  // Each call returns after the server's answer: the record is complete.
  const std::vector<std::string> calls = server.calls();
  ASSERT_EQ(calls.size(), std::size(cases));
  for (size_t i = 0; i < calls.size(); ++i) {
    const Json got = Json::parse(calls[i]);
    EXPECT_EQ(got["app"], "Zorv Sync");
    EXPECT_EQ(got["title"], cases[i].title);
    EXPECT_EQ(got["body"], cases[i].sent_body);
  }
}

TEST(NotifierTest, TheSupervisorsNoticesArriveWithTheirExactTitlesAndBodies) {
  zorv::testing::TempDir dir;
  testing::BusService server(ZORV_NOTIFICATIONS, dir.path());
  LibnotifyNotifier notifier;
  supervisor::testing::SupervisorHarness h(
      supervisor::testing::Engines::Fake, nullptr, "",
      [&](supervisor::SupervisorOptions& o) { o.notifier = &notifier; });
  const std::string pair = "aaaaaaaaaaaaaaaa";
  h.sign_in(supervisor::testing::test_config(
      "https://files.example.com",
      {PairConfig{pair, "/home/alice/Tom & Jerry", "/TJ", Mode::TwoWay, FirstSync::Merge, false}}));
  auto apply = [&](engine::Status s) {
    supervisor::apply_engine_status(h.supervisor(), h.generation(), std::move(s));
  };
  apply(engine::Status{});  // the first status is only remembered
  engine::Status s;
  s.conflicts.push_back({pair, "Reports/q3 <final>.xlsx", "c-1"});
  engine::PairView held;
  held.id = pair;
  held.hold = engine::Hold::deletes(42);
  s.pairs.push_back(held);
  s.signed_out = true;
  apply(s);
  s.pairs[0].hold = engine::Hold::remote_missing();
  apply(s);
  s.conflicts.push_back({pair, "b.txt", "c-2"});
  s.conflicts.push_back({pair, "c.txt", "c-3"});
  apply(s);
  // The server reads bodies as markup: escaped, they show exactly as written.
  const std::pair<std::string, std::string> expected[] = {
      {"Conflict detected",
       "q3 &lt;final&gt;.xlsx was changed here and on another device. It&apos;s paused until "
       "you pick a version in Zorv."},
      {"A folder needs your attention",
       "42 files were deleted from Tom &amp; Jerry at once. Syncing that folder is paused until "
       "you choose what to do."},
      {"Signed out", "Zorv Sync was signed out. Open it to sign in again."},
      {"A folder needs your attention",
       "Tom &amp; Jerry&apos;s folder was removed from the server."},
      {"Conflicts detected",
       "2 files were changed here and on another device. They&apos;re paused until you pick "
       "versions in Zorv."},
  };
  const std::vector<std::string> calls = server.calls();
  ASSERT_EQ(calls.size(), std::size(expected));
  for (size_t i = 0; i < calls.size(); ++i) {
    const Json got = Json::parse(calls[i]);
    EXPECT_EQ(got["app"], "Zorv Sync");
    EXPECT_EQ(got["title"], expected[i].first);
    EXPECT_EQ(got["body"], expected[i].second);
  }
  EXPECT_TRUE(h.log().lines().empty());
}

TEST(NotifierTest, WithoutANotificationServerTheNotifierFails) {
  LibnotifyNotifier notifier;
  const Result<void> shown = notifier.notify("Conflicts detected", "1 file");
  ASSERT_FALSE(shown);
  EXPECT_TRUE(shown.error().message().starts_with("can't show a notification: "))
      << shown.error().message();
}

}  // namespace
}  // namespace zorv::shell
