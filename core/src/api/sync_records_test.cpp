/*
 * Checks the conflict and device records that synchronisation exchanges with the server, first as
 * plain JSON and then over the wire. The SyncRecords tests need no server: they compare written
 * reports byte for byte and read replies from tables. The SyncEndpointsTest tests run the calls
 * against the test server, then look at the requests it recorded and the state it keeps. A
 * conflict report has to name an upload session that is still waiting, so those tests create one
 * first.
 */
#include <gtest/gtest.h>

#include "api/api_test_support.h"
#include "api/conflicts.h"
#include "api/devices.h"
#include "api/uploads.h"

namespace zorv::api {
namespace {

TEST(SyncRecords, ConflictReportKeysInByteOrderWithTheirPresenceRules) {
  // The two etags treat an empty text differently. An empty base is left out just like an absent
  // one, while an empty remote is written as "remoteEtag":"" and only an absent one drops the key.
  struct Case {
    std::optional<std::string> base, remote;
    const char* json;
  } cases[] = {
      {"b1", "r1",
       R"({"baseEtag":"b1","deviceId":"d","deviceName":"n","itemId":"i","remoteEtag":"r1","uploadId":"u"})"},
      {std::nullopt, std::nullopt,
       R"({"deviceId":"d","deviceName":"n","itemId":"i","uploadId":"u"})"},
      {"", "", R"({"deviceId":"d","deviceName":"n","itemId":"i","remoteEtag":"","uploadId":"u"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(conflict_report_json({c.base, "d", "n", "i", c.remote, "u"}).dump(), c.json);
  }
}

TEST(SyncRecords, ConflictAndDeviceRepliesFailWhole) {
  // Left without its closing brace so that each case can append further keys before closing the
  // object.
  const char* c = R"({"id":"c","itemId":"i","path":"/p")";
  // One bad record spoils the whole list: in the fourth body the first conflict is fine, yet the
  // 1.5 in the second fails the read. A resolvedAt may be null, absent or negative, but not a
  // fraction or a text.
  struct Case {
    std::string body;
    bool ok;
  } lists[] = {
      {R"({"conflicts":[]})", true},
      {std::string(R"({"conflicts":[)") + c + R"(,"resolution":null,"resolvedAt":null}]})", true},
      {std::string(R"({"conflicts":[)") + c + R"(,"resolution":"server","resolvedAt":-5}]})", true},
      {std::string(R"({"conflicts":[)") + c + R"(},)" + c + R"(,"resolvedAt":1.5}]})", false},
      {std::string(R"({"conflicts":[)") + c + R"(,"resolvedAt":"5"}]})", false},
      {R"({"conflicts":[{"id":"c","itemId":"i"}]})", false},
      {R"({"conflict":[]})", false},
  };
  for (const Case& l : lists) EXPECT_EQ(read_conflict_list(l.body).has_value(), l.ok) << l.body;
  Result<std::vector<SyncConflict>> read = read_conflict_list(
      std::string(R"({"conflicts":[)") + c + R"(,"resolution":"server","resolvedAt":7}]})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (std::vector<SyncConflict>{{"c", "i", "/p", "server", 7}}));

  // An event without a value here is one whose data must fail to read. An absent resolution and a
  // null one give the same event.
  struct Event {
    const char* data;
    std::optional<ConflictEvent> event;
  } events[] = {
      {R"({"id":"c","itemId":"i"})", ConflictEvent{"c", "i", std::nullopt}},
      {R"({"id":"c","itemId":"i","resolution":null,"x":[]})",
       ConflictEvent{"c", "i", std::nullopt}},
      {R"({"id":"c","itemId":"i","resolution":"both"})", ConflictEvent{"c", "i", "both"}},
      {R"({"id":"c"})", std::nullopt},
      {R"({"id":"c","itemId":5})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Event& e : events) {
    Result<ConflictEvent> r = read_conflict_event(e.data);
    // A failed read becomes nullopt, so one comparison covers both the accepted and the refused
    // data.
    EXPECT_EQ(r ? std::optional(*r) : std::nullopt, e.event) << e.data;
  }

  // Absent pairs read as an empty list, but null pairs fail, and so does a list in which just the
  // second device lacks its name.
  struct Devices {
    const char* body;
    std::optional<std::vector<SyncDevice>> devices;
  } devices[] = {
      {R"({"devices":[{"id":"a","name":"A"}]})", std::vector<SyncDevice>{{"a", "A", {}}}},
      {R"({"devices":[{"id":"a","name":"A","pairs":[{"remotePath":"/x"}]}]})",
       std::vector<SyncDevice>{{"a", "A", {{"/x"}}}}},
      {R"({"devices":[{"id":"a","name":"A","pairs":null}]})", std::nullopt},
      {R"({"devices":[{"id":"a","name":"A"},{"id":"b"}]})", std::nullopt},
      {R"({"devices":null})", std::nullopt},
  };
  for (const Devices& d : devices) {
    Result<std::vector<SyncDevice>> r = read_device_list(d.body);
    EXPECT_EQ(r ? std::optional(*r) : std::nullopt, d.devices) << d.body;
  }
}

TEST(SyncRecords, DeviceReportWordsAndKeyOrder) {
  // Several states share a word: Starting is reported as idle, and Offline as error.
  const std::pair<EngineState, const char*> engine[] = {
      {EngineState::Starting, "idle"},       {EngineState::Idle, "idle"},
      {EngineState::Syncing, "syncing"},     {EngineState::Paused, "paused"},
      {EngineState::Attention, "attention"}, {EngineState::Offline, "error"},
      {EngineState::Error, "error"},
  };
  for (auto [state, word] : engine) EXPECT_EQ(device_status_word(state), word);
  // The counts matter for an idle pair, where a single conflict or problem turns the word into
  // "attention". A syncing pair with 3 conflicts still says "syncing", and a paused one with both
  // still says "paused".
  struct Pair {
    PairState state;
    uint64_t conflicts, problems;
    const char* word;
  } pairs[] = {
      {PairState::Waiting, 0, 0, "syncing"},     {PairState::Syncing, 3, 0, "syncing"},
      {PairState::Idle, 0, 0, "idle"},           {PairState::Idle, 0, 1, "attention"},
      {PairState::Idle, 1, 0, "attention"},      {PairState::Paused, 1, 1, "paused"},
      {PairState::Attention, 0, 0, "attention"}, {PairState::Offline, 0, 0, "error"},
  };
  for (const Pair& p : pairs) {
    EXPECT_EQ(pair_status_word(p.state, p.conflicts, p.problems), p.word)
        << static_cast<int>(p.state) << " " << p.conflicts << " " << p.problems;
  }

  // With no last sync time the lastSyncAt key is absent, whereas the empty pairs list is still
  // written as [].
  DeviceReport r{"Laptop \"1\"", std::string(kDeviceOs), "1.4.2", "idle", {}, std::nullopt};
  EXPECT_EQ(
      device_report_json(r).dump(),
      R"({"name":"Laptop \"1\"","os":"Linux","appVersion":"1.4.2","status":"idle","pairs":[]})");
  // Here the key appears at the end, and the negative time is written unchanged.
  r.pairs = {{"/home/a/Docs", "/Docs", Mode::Backup, "attention"}};
  r.last_sync_at = -3;
  EXPECT_EQ(device_report_json(r).dump(),
            R"({"name":"Laptop \"1\"","os":"Linux","appVersion":"1.4.2","status":"idle",)"
            R"("pairs":[{"localPath":"/home/a/Docs","remotePath":"/Docs","mode":"backup",)"
            R"("status":"attention"}],"lastSyncAt":-3})");
}

class SyncEndpointsTest : public ServerTest {};

TEST_F(SyncEndpointsTest, ConflictsAreReportedAndListedWithTheResolvedOnes) {
  server().mkdir("/D");
  const std::string item = server().put_file("/D/a.txt", "theirs")["id"];
  ApiClient api = client();
  std::vector<std::string> ids;
  for (const char* name : {"a.txt", "b.txt"}) {
    // No part is sent to these sessions; they only have to be waiting so that the reports can name
    // them. Creating one for a.txt succeeds although that name is taken and the request says Fail.
    Result<UploadSession> up = run([&] {
      return create_upload(api, {"/D", name, 4, 0, OnConflict::Fail, {}, std::string(64, 'c')});
    });
    ASSERT_TRUE(up) << up.error().text();
    // The comparison goes through std::string because comparing two const char* values would
    // compare addresses. Only a.txt exists on the server, so b.txt is reported with an empty item
    // id.
    ConflictReport report{
        "base", "0123456789abcdef", "Laptop", name == std::string("a.txt") ? item : "", "", up->id};
    Result<SyncConflict> made = run([&] { return post_conflict(api, report); });
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_FALSE(made->resolution);
    // The report carries no path, so the server takes it from the upload that the report names.
    EXPECT_EQ(made->path, std::string("/D/") + name);
    EXPECT_EQ(server().requests_to("/api/v1/sync/conflicts").back().body,
              conflict_report_json(report).dump());
    ids.push_back(made->id);
  }
  // Resolving only the first conflict leaves one of each kind for the listing below.
  server().resolve_conflict(ids[0], "server", 1234);
  Result<std::vector<SyncConflict>> all = run([&] { return list_conflicts(api); });
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], (SyncConflict{ids[0], item, "/D/a.txt", "server", 1234}));
  EXPECT_EQ((*all)[1], (SyncConflict{ids[1], "", "/D/b.txt", std::nullopt, std::nullopt}));
  // Reports and listings share this path, so the last recorded request is the listing only because
  // it ran after both posts.
  testing::RecordedRequest listed = server().requests_to("/api/v1/sync/conflicts").back();
  EXPECT_EQ(listed.method, "GET");
  EXPECT_EQ(listed.query, "all=1");
  EXPECT_EQ(listed.auth, "bearer:alice");

  // A report naming no waiting upload is refused; a list that doesn't read fails whole.
  Result<SyncConflict> orphan = run([&] {
    return post_conflict(api, {std::nullopt, "d", "n", item, "e", "nope"});
  });
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(is_status(orphan.error(), 404));
  // The status is 200 but resolvedAt is a fraction, so the failure comes from reading the body and
  // counts as Network, not Http.
  server().add_fault(
      {{"path", "/api/v1/sync/conflicts"},
       {"status", 200},
       {"body", R"({"conflicts":[{"id":"c","itemId":"i","path":"/p","resolvedAt":1.5}]})"}});
  Result<std::vector<SyncConflict>> broken = run([&] { return list_conflicts(api); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(api_error(broken.error())->kind, ApiError::Kind::Network);
}

TEST_F(SyncEndpointsTest, DeviceReportsArePutUnderTheDeviceAndDevicesListed) {
  ApiClient api = client();
  DeviceReport report{"Laptop",
                      std::string(kDeviceOs),
                      "1.4.2",
                      "syncing",
                      {{"/home/a/D", "/D", Mode::TwoWay, "syncing"}},
                      1700000000000};
  Result<void> put = run([&] { return put_device_report(api, "0123456789abcdef", report); });
  ASSERT_TRUE(put) << put.error().text();
  testing::RecordedRequest sent = server().requests().back();
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.path, "/api/v1/sync/devices/0123456789abcdef");
  EXPECT_EQ(sent.query, "");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.body, device_report_json(report).dump());
  // The server's copy is compared as parsed JSON, in which key order plays no part; the line
  // before has already compared the exact bytes.
  EXPECT_EQ(server().device_reports()["0123456789abcdef"], nlohmann::json::parse(sent.body));

  server().add_device(
      {{"id", "fedcba9876543210"}, {"name", "Desk"}, {"pairs", nlohmann::json::array()}});
  Result<std::vector<SyncDevice>> devices = run([&] { return list_devices(api); });
  ASSERT_TRUE(devices) << devices.error().text();
  // The first device is listed because its report was put above. Of its pair only the remote path
  // comes back, without the local path, mode or status.
  EXPECT_EQ(*devices, (std::vector<SyncDevice>{{"0123456789abcdef", "Laptop", {{"/D"}}},
                                               {"fedcba9876543210", "Desk", {}}}));
  EXPECT_EQ(server().requests().back().path, "/api/v1/sync/devices");

  // An id read from a damaged configuration stays one path segment: "../" can't leave
  // the devices path.
  Result<void> odd = run([&] { return put_device_report(api, "x/../../../me", report); });
  EXPECT_FALSE(odd);
  EXPECT_EQ(server().requests().back().path, "/api/v1/sync/devices/x/../../../me");
  // Taken as path steps, x/../../../me would climb from devices/x to devices, to sync and to v1,
  // and so end at /api/v1/me. That no request arrived there shows that the id did not climb.
  EXPECT_TRUE(server().requests_to("/api/v1/me").empty());

  // The trailing * lets the fault match the path with the device id after it.
  server().add_fault({{"path", "/api/v1/sync/devices*"}, {"status", 401}});
  Result<void> refused = run([&] { return put_device_report(api, "0123456789abcdef", report); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_status(refused.error(), 401));
}

}  // namespace
}  // namespace zorv::api
