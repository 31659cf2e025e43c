/*
 * Checks the JSON text that the web UI receives. Sample records are built in memory, turned into
 * JSON by the functions under test, written as compact text and compared with golden files or with
 * the library's own dump(). The samples build on one another: the running snapshot is the
 * signed-out one with more fields set, so a change to a shared sample alters several golden texts.
 * The remaining tests feed in bad UTF-8, strings that need escapes and wrong order words.
 */
#include "supervisor/snapshot.h"

#include <gtest/gtest.h>

#include "supervisor/testing/golden.h"
#include "supervisor/testing/harness.h"

namespace zorv::supervisor {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::expect_golden;

// A failed result is noted by EXPECT_TRUE and gives "", so the test goes on without reading a
// missing value. compact_text is dereferenced without a check: only samples whose strings are
// valid UTF-8 belong here.
std::string text_of(const Result<ordered_json>& j) {
  EXPECT_TRUE(j) << (j ? "" : j.error().message());
  return j ? *compact_text(*j) : std::string();
}

PairConfig pair(std::string id, std::string local, std::string remote, Mode mode, FirstSync first,
                bool paused) {
  return PairConfig{std::move(id), std::move(local), std::move(remote), mode, first, paused};
}

// Holds a configuration but no sign-in, so signed_in keeps its default false. Status, progress,
// avatar and accent stay unset and must come out as null, not be left out.
AppSnapshot signed_out_snapshot() {
  AppSnapshot s;
  s.server_url = "https://files.example.com";
  s.username = "alice";
  s.device_name = "Alice's laptop";
  s.computer_name = "alice-laptop";
  s.pairs = {pair("0a1b2c3d4e5f6071", "/home/alice/Documents", "/Documents", Mode::TwoWay,
                  FirstSync::Merge, false),
             pair("8192a3b4c5d6e7f8", "/home/alice/Pictures", "/Backups/Pictures", Mode::Backup,
                  FirstSync::ComputerWins, true)};
  s.paused = true;
  s.order = TransferOrder::Smallest;
  s.version = "0.11.1";
  s.state_dir = "/home/alice/.local/share/Zorv Sync";
  return s;
}

// The two pairs repeat the ids, paths and modes of signed_out_snapshot(). The conflict and the
// problem both name the first pair, which is why its counters are 1 and 1.
engine::Status sample_status() {
  engine::Status st;
  st.state = EngineState::Syncing;
  st.detail = "Syncing";
  st.online = true;
  st.paused = false;
  engine::PairView a;
  a.id = "0a1b2c3d4e5f6071";
  a.local_path = "/home/alice/Documents";
  a.remote_path = "/Documents";
  a.mode = Mode::TwoWay;
  a.hold = engine::Hold::deletes(42);
  a.state = PairState::Attention;
  a.last_sync = 1714564800000;
  a.conflicts = 1;
  a.problems = 1;
  engine::PairView b;
  b.id = "8192a3b4c5d6e7f8";
  b.local_path = "/home/alice/Pictures";
  b.remote_path = "/Backups/Pictures";
  b.mode = Mode::Backup;
  b.paused = true;
  b.state = PairState::Paused;
  st.pairs = {a, b};
  st.conflicts = {{"0a1b2c3d4e5f6071", "notes/plan.txt", "c-17"}};
  st.problems = {{"0a1b2c3d4e5f6071", "tmp/report.docx", "open in Office"}};
  st.last_sync = 1714564800000;
  st.activity = {{1714564801000, "0a1b2c3d4e5f6071", "notes/plan.txt", "up", "Uploaded changes"},
                 {1714564700000, "", "", "info", "Signed in as alice"}};
  st.uploads = 12;
  st.downloads = 3;
  st.copies = 1;
  st.busy = true;
  return st;
}

engine::Progress sample_progress() {
  engine::Progress p;
  p.pair = "0a1b2c3d4e5f6071";
  p.phase = Phase::Syncing;
  p.done = 3;
  p.total = 10;
  p.bytes_done = 4096;
  p.bytes_total = 1048576;
  p.bytes_moving = 65536;
  p.uploads = 7;
  p.downloads = 3;
  p.started_at = 1714564790000;
  return p;
}

TEST(SnapshotJsonTest, GoldenSnapshots) {
  AppSnapshot before;
  before.device_name = "alice-laptop";
  before.computer_name = "alice-laptop";
  before.version = "0.11.1";
  before.state_dir = "/home/alice/.local/share/Zorv Sync";
  expect_golden("snapshot-before-sign-in.json", text_of(snapshot_json(before)));

  expect_golden("snapshot-signed-out-with-config.json",
                text_of(snapshot_json(signed_out_snapshot())));

  AppSnapshot running = signed_out_snapshot();
  running.signed_in = true;
  running.paused = false;
  running.status = sample_status();
  running.progress = sample_progress();
  running.update = update_state::Available{"0.12.0", "Faster uploads."};
  running.avatar = "data:image/png;base64,iVBORw0KGgo=";
  running.accent = "green";
  const std::string text = text_of(snapshot_json(running));
  expect_golden("snapshot-with-status-and-progress.json", text);
  // Compact: no whitespace between tokens (status.json's copy is indented).
  EXPECT_EQ(ordered_json::parse(text).dump(), text);
  // The status inside the snapshot must be the same text as a status written alone. The closing
  // comma holds because progress follows status in the key order.
  EXPECT_NE(text.find("\"status\":" + ordered_json(sample_status()).dump() + ","),
            std::string::npos);
}

TEST(SnapshotJsonTest, EveryHoldAndItsDebugText) {
  struct Case {
    engine::Hold hold;
    std::string golden;
    std::string debug;
  };
  const Case cases[] = {
      {engine::Hold::local_missing(), "hold-local-missing.json", "LocalMissing"},
      {engine::Hold::remote_missing(), "hold-remote-missing.json", "RemoteMissing"},
      {engine::Hold::deletes(42), "hold-deletes.json", "Deletes { count: 42 }"},
  };
  for (const Case& c : cases) {
    expect_golden(c.golden, *compact_text(hold_json(c.hold)));
    EXPECT_EQ(hold_debug_text(c.hold), c.debug);
  }
  // The largest 64-bit count, 2^64 - 1: a detour through a signed or floating type would print
  // another number.
  EXPECT_EQ(hold_debug_text(engine::Hold::deletes(18446744073709551615ull)),
            "Deletes { count: 18446744073709551615 }");
}

TEST(SnapshotJsonTest, EveryUpdateState) {
  struct Case {
    UpdateState state;
    std::string golden;
  };
  // Downloading appears twice because its total size is optional. The line break in the notes of
  // Available sends them through the escaping path of write_string.
  const Case cases[] = {
      {update_state::Idle{}, "update-state-idle.json"},
      {update_state::Checking{}, "update-state-checking.json"},
      {update_state::UpToDate{1714564800000}, "update-state-up-to-date.json"},
      {update_state::Available{"0.12.0", "Faster uploads.\nFewer prompts."},
       "update-state-available.json"},
      {update_state::Downloading{"0.12.0", 1048576, 8388608}, "update-state-downloading.json"},
      {update_state::Downloading{"0.12.0", 1048576, std::nullopt},
       "update-state-downloading-size-unknown.json"},
      {update_state::Installing{"0.12.0"}, "update-state-installing.json"},
      {update_state::Failed{"the download isn't signed with Zorv's post-quantum update key",
                            update_state::UpdateStep::Install},
       "update-state-failed.json"},
  };
  for (const Case& c : cases) expect_golden(c.golden, *compact_text(update_state_json(c.state)));
}

TEST(SnapshotJsonTest, ProgressTransferAndRemoteFolder) {
  expect_golden("progress.json", *compact_text(progress_json(sample_progress())));
  expect_golden("transfer.json",
                *compact_text(transfer_json(engine::TransferProgress{
                    "0a1b2c3d4e5f6071", "Photos/2024/beach.jpg", true, 524288, 2097152})));
  expect_golden("remote-folder.json",
                *compact_text(remote_folder_json(
                    RemoteFolder{"Documents", "/Documents", {"desktop-office", "old-laptop"}})));
}

TEST(SnapshotJsonTest, BadTextsFailAsValues) {
  AppSnapshot s = signed_out_snapshot();
  // The byte 0xFF occurs in no valid UTF-8. A bad path is refused while the snapshot is built; the
  // bad string below is found only when compact_text writes it, where the library's exception
  // becomes an error value.
  s.pairs[0].local_path = "/home/alice/\xff";
  Result<ordered_json> j = snapshot_json(s);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().message(), "path contains invalid UTF-8 characters");
  Result<std::string> t = compact_text(ordered_json{{"text", "bad\xff"}});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "text contains invalid UTF-8 characters");
}

// The text is the library's compact dump() whatever the strings hold.
TEST(SnapshotJsonTest, CompactTextIsTheLibrarysCompactDump) {
  // These strings take both paths of write_string: the first two are copied as they stand, the
  // others hold a quote, a backslash, a control byte, 0x7F or a higher byte and go through the
  // library. The explicit length 5 keeps the NUL and the x after it.
  const std::string texts[] = {"",
                               "plain text / 100%",
                               "say \"hi\"",
                               "back\\slash",
                               "tab\tline\n",
                               std::string("nul\0x", 5),
                               "\x01\x1f\x7f",
                               "caf\xc3\xa9 \xe2\x9c\x93"};
  for (const std::string& t : texts) {
    // Each text serves as a key and as a value, since write_string writes both; the numbers, true
    // and null take the branch that calls dump().
    const ordered_json j = {{t, t}, {"list", {t, 1, -2, 0.5, 1e300, true, nullptr}}, {"o", {}}};
    EXPECT_EQ(*compact_text(j), j.dump()) << t;
  }
  EXPECT_EQ(*compact_text(ordered_json::array()), "[]");
  EXPECT_EQ(*compact_text(ordered_json::object()), "{}");
}

TEST(TransferOrderTest, OnlyTheThreeWordsExactly) {
  struct Case {
    json value;
    std::optional<TransferOrder> order;
  };
  // Case and spaces count. A value that is not a string is refused by its type before any word is
  // compared, so the number, null and the array give an error, not an exception.
  const Case cases[] = {
      {"path", TransferOrder::Path},
      {"newest", TransferOrder::Newest},
      {"smallest", TransferOrder::Smallest},
      {"Newest", std::nullopt},
      {" newest", std::nullopt},
      {1, std::nullopt},
      {nullptr, std::nullopt},
      {json::array({"newest"}), std::nullopt},
  };
  for (const Case& c : cases) {
    Result<TransferOrder> r = parse_transfer_order(c.value);
    EXPECT_EQ(r ? std::optional<TransferOrder>(*r) : std::nullopt, c.order) << c.value.dump();
  }
}

}  // namespace
}  // namespace zorv::supervisor
