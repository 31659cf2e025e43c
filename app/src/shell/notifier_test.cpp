// Desktop notifications reach the session's notification server with their texts as
// written, in a D-Bus session of its own; without a server the notifier fails.
#include "shell/notifier.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/testing/bus_service.h"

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

TEST(NotifierTest, WithoutANotificationServerTheNotifierFails) {
  LibnotifyNotifier notifier;
  const Result<void> shown = notifier.notify("Conflicts detected", "1 file");
  ASSERT_FALSE(shown);
  EXPECT_TRUE(shown.error().message().starts_with("can't show a notification: "))
      << shown.error().message();
}

}  // namespace
}  // namespace zorv::shell
