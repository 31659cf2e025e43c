// The install flow against the test server, with the real supervisor and stand-in
// engines: a recording script as the installer, the failure tables with their exact texts
// (each leaves syncing running and nothing in updates/), where the token goes, the size,
// stall and whole-download bounds, and two installs at once.
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "model/base64.h"
#include "shell/single_instance.h"
#include "update/minisign.h"
#include "update/updater_test_support.h"

namespace zorv::update::testing {
namespace {

using supervisor::testing::eventually;

// Where the test server serves the file put under the name "inst"; the tests count the requests to
// this path to tell how often a download ran.
const std::string kDownload = "/downloads/inst";

// A signed installer that records how it was started into `out`, then exits 0.
std::string recording_script(const std::filesystem::path& out, const std::filesystem::path& lock) {
  // Stdout isn't looked at, since inside the braces it is the record itself. The session line
  // appears only when it holds, so a failed probe shows as a missing line. The rename comes last:
  // a test that sees `record` finds it whole, with `copy` already written. Both paths sit in
  // single quotes, so neither may contain one.
  return "#!/bin/sh\n"
         "out='" +
         out.string() +
         "'\n"
         "{\n"
         "  for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
         "  stat -c %a \"$0\"\n"
         "  if flock -n '" +
         lock.string() +
         "' true; then echo lock-free; else echo lock-held; fi\n"
         "  [ \"$(ps -o sid= -p $$ | tr -d ' ')\" = \"$$\" ] && echo own-session\n"
         "  readlink /proc/$$/fd/0; readlink /proc/$$/fd/2\n"
         "} > \"$out/record.tmp\"\n"
         "cp \"$0\" \"$out/copy\"\n"
         "mv \"$out/record.tmp\" \"$out/record\"\n"
         "exit 0\n";
}

// Runs the install flow with a real instance lock on disk, so that the flow's two lock hooks act
// on something the started script and a second claim can probe from outside.
class InstallTest : public UpdaterFixture {
 protected:
  void SetUp() override {
    sign_in();
    // Read once sign_in() is through, so that it belongs to the engine each test starts with.
    generation_ = h_.generation();
    std::filesystem::create_directories(runtime_dir_.path());
    paths_ = shell::instance_paths(h_.state_dir(), runtime_dir_.path());
    Result<std::unique_ptr<shell::RunningInstance>> claimed = shell::try_claim_instance(paths_);
    // Two levels: the claim can fail, or succeed with a null instance when the lock is held
    // elsewhere.
    ASSERT_TRUE(claimed && *claimed);
    instance_ = std::move(*claimed);
    // Called after the engine's stop and just before the installer starts; without it the
    // recording script would print lock-held.
    options_.hooks.release_instance_lock = [this] { instance_->release_lock(); };
    options_.hooks.retake_instance_lock = [this] { return instance_->retake_lock(); };
    // Only handed on as the argument of --relaunch, and the test scripts never run it. A fixed
    // path keeps the expected record independent of where the test binary lies.
    options_.executable = "/opt/zorv/zorv-sync";
  }

  // Signed once for the whole test process. For tests in which the installer's content doesn't
  // matter: it passes every check and exits 0 at once.
  static const SignedFile& plain() {
    static const SignedFile f = sign_file("#!/bin/sh\nexit 0\n", "timestamp:1 version:0.12.0");
    return f;
  }

  // The run failed with `text`: "failed" during the install, logged, the engine the one
  // that ran before, nothing left in updates/.
  void expect_failed_install(const Result<void>& r, const std::string& text,
                             const std::string& row) {
    // An ASSERT ends only this helper, not the test that called it, so a table loop still goes on
    // to its next row.
    ASSERT_FALSE(r) << row;
    EXPECT_EQ(r.error().text(), text) << row;
    EXPECT_EQ(state(), UpdateState(us::Failed{text, us::UpdateStep::Install})) << row;
    // The last line, so nothing may be logged after the failure, not even by the engine restart
    // that follows it.
    EXPECT_EQ(h_.log().lines().back(), "ERROR update failed: " + text) << row;
    EXPECT_TRUE(h_.engine_handle().has_value()) << row;
    // install_offered_update() asks for a restart after every failed run, also when the engine was
    // never stopped. The same number shows that the request left the running engine alone. A
    // failure after the stop raises it, so this helper doesn't fit that case.
    EXPECT_EQ(h_.generation(), generation_) << row;
    // The installer is written only after both signatures passed, so these failures come before
    // there is a file to remove.
    EXPECT_TRUE(files_in(updates_dir()).empty()) << row;
    EXPECT_FALSE(exited_) << row;
  }

  // The consecutive distinct update states the tray got from its `from`th call on.
  std::vector<UpdateState> states_since(size_t from) {
    // The tray is also called for changes that don't touch the update, which would show as
    // repeats. Only neighbours are merged: A, A, B, A gives A, B, A.
    std::vector<UpdateState> out;
    const auto trays = h_.shell().trays();
    for (size_t i = from; i < trays.size(); ++i) {
      // The empty() test must come first, as back() on an empty vector is undefined.
      if (out.empty() || !(out.back() == trays[i].update)) out.push_back(trays[i].update);
    }
    return out;
  }

  zorv::testing::TempFolder runtime_dir_;
  shell::InstancePaths paths_;
  std::unique_ptr<shell::RunningInstance> instance_;
  // The engine's generation at set-up: unchanged means the same engine still runs, higher means it
  // was started anew.
  uint64_t generation_ = 0;
};

TEST_F(InstallTest, StartsTheCheckedInstallerAndEnds) {
  zorv::testing::TempFolder out;
  // The script carries the lock's path, so it can only be built and signed once SetUp() has filled
  // paths_.
  const SignedFile f = sign_file(recording_script(out.path(), paths_.lock), "version:0.12.0");
  offer("0.12.0", f);
  check(false);
  ASSERT_TRUE(std::holds_alternative<us::Available>(state()));
  // Taken after the check, so that the "available" state it brought isn't among the states
  // compared below.
  const size_t before = h_.shell().trays().size();

  Result<void> r = install();
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(exited_);
  // Waited for before waitpid(), which has no time limit: a script that hangs before its rename
  // fails here instead of blocking the test.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out / "record"); }));
  int status = -1;
  // The exit hook keeps this process alive where end_process() would end it, so the installer is
  // still its child and has to be reaped.
  ASSERT_EQ(::waitpid(installer_pid_, &status, 0), installer_pid_);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::filesystem::path installer = updates_dir() / "zorv-sync-installer-0.12.0";
  // The five arguments, one a line, then the file's mode, the lock probe, the session probe, and
  // where stdin and stderr lead.
  EXPECT_EQ(read_file(out / "record"),
            "--passive\n--parent-pid\n" + std::to_string(::getpid()) +
                "\n--relaunch\n/opt/zorv/zorv-sync\n700\nlock-free\nown-session\n/dev/null\n"
                "/dev/null\n");
  // The script copied itself from $0, so this compares what really ran with what was signed.
  EXPECT_EQ(read_file(out / "copy"), f.bytes);
  struct stat st {};
  ASSERT_EQ(::stat(updates_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(installer.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // One chunk: the state at 0, the state at the whole size, then "installing".
  std::vector<UpdateState> states = states_since(before);
  const uint64_t size = f.bytes.size();
  // The first state has no total because it is set before the request is made. The second takes
  // its total from Content-Length, and comes without a wait because fetch_file() starts with its
  // last report dated 1000 ms back.
  EXPECT_EQ(states, (std::vector<UpdateState>{us::Downloading{"0.12.0", 0, std::nullopt},
                                              us::Downloading{"0.12.0", size, size},
                                              us::Installing{"0.12.0"}}));
  // Levels are padded to the width of "ERROR", hence the leading space.
  EXPECT_EQ(h_.log().lines().back(), " INFO installing Zorv Sync 0.12.0");
  // Only the failure path restarts the engine; after a successful start it stays stopped for the
  // installer.
  EXPECT_FALSE(h_.engine_handle().has_value());
  // The stored server got its token on the download too.
  EXPECT_EQ(server_.requests_to(kDownload).at(0).auth, "bearer:alice");
  EXPECT_EQ(server_.requests_to(kDownload).at(0).header("Accept"), "application/octet-stream");
}

TEST_F(InstallTest, AnInstallerThatCantStartBringsTheEngineAndLockBack) {
  // Properly signed, so every check passes, but without a "#!" line the kernel refuses to execute
  // it. The run therefore fails at the latest point, with the engine stopped, the file written and
  // the lock released.
  offer("0.12.0", sign_file("not a program\n", "version:0.12.0"));
  Result<void> r = install();
  ASSERT_FALSE(r);
  const std::string text = "starting the installer: Exec format error (os error 8)";
  EXPECT_EQ(r.error().text(), text);
  EXPECT_EQ(state(), UpdateState(us::Failed{text, us::UpdateStep::Install}));
  ASSERT_TRUE(eventually([&] { return h_.engine_handle().has_value(); }));
  // Higher, not equal: this failure comes after the engine's stop, so the restart had real work to
  // do.
  EXPECT_GT(h_.generation(), generation_);
  EXPECT_TRUE(files_in(updates_dir()).empty());
  Result<std::unique_ptr<shell::RunningInstance>> other = shell::try_claim_instance(paths_);
  ASSERT_TRUE(other);
  // A null instance without an error means that the lock is taken, here by instance_ through the
  // retake hook.
  EXPECT_EQ(*other, nullptr) << "the lock wasn't taken back";
}

TEST_F(InstallTest, FailuresOfTheDownloadAndItsChecks) {
  const SignedFile& f = plain();
  // A well-formed post-quantum signature, but over other bytes, so that only the match with the
  // download can fail.
  const SignedFile other_pq = sign_file("something else\n", "version:0.12.0");
  const std::string url = server_.url() + kDownload;
  server_.put_installer("inst", f.bytes);
  struct Case {
    std::string row;
    Json record;
    std::string text;
  };
  auto with = [&](const std::string& key, Json value) {
    Json r = release("0.12.0", url, f);
    // A discarded value marks "leave the key out". It can't be nullptr, because a JSON null is a
    // row of its own.
    if (value.is_discarded()) {
      r.erase(key);
    } else {
      r[key] = std::move(value);
    }
    return r;
  };
  const std::string no_pq = std::string(kNoPqSignature);
  // The post-quantum rows all keep a good minisign signature, which is checked first; otherwise
  // they would fail there with another text. A signature that is absent or not a string gives the
  // bare text, while one that fails its check gets the "checking the update" prefix.
  const Case cases[] = {
      {"404", release("0.12.0", server_.url() + "/downloads/missing", f),
       "downloading the update: Download request failed with status: `404 Not Found`"},
      {"pq missing", with("pqSignature", Json(Json::value_t::discarded)), no_pq},
      {"pq null", with("pqSignature", nullptr), no_pq},
      {"pq number", with("pqSignature", 7), no_pq},
      {"pq object", with("pqSignature", Json::object()), no_pq},
      {"pq of other bytes", with("pqSignature", other_pq.pq),
       "checking the update: the download isn't signed with Zorv's post-quantum update key"},
      {"pq not base64", with("pqSignature", "%%%"),
       "checking the update: the post-quantum signature isn't base64"},
      {"ftp address", release("0.12.0", "ftp://127.0.0.1/inst", f),
       "downloading the update: ftp://127.0.0.1/inst isn't an http or https address"},
  };
  for (const Case& c : cases) {
    server_.set_update(c.record.dump());
    expect_failed_install(install(), c.text, c.row);
    // The failed run must have used up its offer, or the next row would install this row's release
    // instead of asking the server.
    EXPECT_FALSE(take_pending()) << c.row;
  }
}

// A .minisig file edited in its second line: the algorithm and key id, and the signature.
std::string edit_signature_line(const std::string& minisig,
                                const std::function<void(Bytes&)>& edit) {
  std::vector<std::string> lines;
  std::stringstream in(minisig);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Counted from 0, so at(1) is the second line. It throws when the file is too short, and the
  // write to lines[1] below relies on that.
  Bytes sig = *decode_base64(lines.at(1));
  edit(sig);
  lines[1] = encode_base64(sig);
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

TEST_F(InstallTest, FailuresOfTheMinisignSignatureAndItsVersion) {
  const SignedFile& f = plain();
  const std::string url = server_.url() + kDownload;
  server_.put_installer("inst", f.bytes);
  zorv::testing::TempFolder keys;
  // -W makes a key pair without a password, so neither this run nor the signing one stops at a
  // prompt.
  must_run({ZORV_MINISIGN, "-G", "-W", "-p", (keys / "o.pub").string(), "-s",
            (keys / "o.key").string()});
  zorv::testing::TempFolder dir;
  write_file(dir / "file", f.bytes);
  // Signs the right bytes with the right version, so the key is the only thing wrong with this
  // signature.
  must_run({ZORV_MINISIGN, "-S", "-s", (keys / "o.key").string(), "-m", (dir / "file").string(),
            "-x", (dir / "sig").string(), "-t", "version:0.12.0"});
  const std::string foreign = read_file(dir / "sig");
  auto signed_as = [&](const std::string& comment) {
    SignedFile s = f;
    // Only the minisign part is replaced. The bytes stay the same, so the post-quantum signature
    // of `f` still fits them.
    s.minisig = sign_file(f.bytes, comment).minisig;
    return s;
  };
  auto with_minisig = [&](std::string minisig) {
    SignedFile s = f;
    s.minisig = std::move(minisig);
    return s;
  };
  std::string edited = f.minisig;
  // 14 is the length of "version:0.12.0". The comment's own signature is left as it was and no
  // longer fits the text.
  edited.replace(edited.find("version:0.12.0"), 14, "version:0.12.9");
  const std::string key_id = minisign_key_id_text(
      read_minisign_public_key(read_file(test_keys() / "minisign-test.pub"))->key_id);
  const std::string p = "downloading the update: ";
  struct Case {
    std::string row;
    std::string version;
    SignedFile file;
    std::string text;
  };
  // The legacy row turns "ED" into "Ed", which claims a signature over the file itself instead of
  // its hash, so the same signature no longer matches. For the truncated row, the search starts
  // before the final newline: in "a\nb\nc\nd\n", of size 8, it starts at 6, finds 5 and keeps the
  // first 6 characters, three whole lines.
  const Case cases[] = {
      {"another key", "0.12.0", with_minisig(foreign), ""},
      {"another algorithm", "0.12.0",
       with_minisig(edit_signature_line(f.minisig, [](Bytes& b) { b[1] = 'X'; })),
       p + "the minisign signature's algorithm is \"EX\", not \"ED\" or \"Ed\""},
      {"legacy algorithm over a prehashed signature", "0.12.0",
       with_minisig(edit_signature_line(f.minisig, [](Bytes& b) { b[1] = 'd'; })),
       p + "the minisign signature doesn't match the download"},
      {"edited trusted comment", "0.12.0", with_minisig(edited),
       p + "the minisign trusted comment \"timestamp:1 version:0.12.9\" isn't signed by key " +
           key_id},
      {"truncated", "0.12.0",
       with_minisig(f.minisig.substr(0, f.minisig.rfind('\n', f.minisig.size() - 2) + 1)),
       p + "the minisign signature is cut short: it has 3 of its 4 lines"},
      {"signed version differs", "0.12.0", signed_as("version:0.12.1"),
       p + "the signed version 0.12.1 isn't the offered version 0.12.0"},
      {"no signed version", "0.12.0", signed_as("timestamp:1"),
       p + "the trusted comment \"timestamp:1\" names no version"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    if (text.empty()) {  // the foreign key's id, as this build prints it
      const std::string id =
          minisign_key_id_text(read_minisign_public_key(read_file(keys / "o.pub"))->key_id);
      text = p + "the minisign signature is from key " + id + ", not from key " + key_id;
    }
    server_.set_update(release(c.version, url, c.file).dump());
    expect_failed_install(install(), text, c.row);
  }
  // A signed version at or below the oldest the key may sign, offered to an older build.
  options_.running_version = "0.10.0";
  // The bound itself is refused too: comparing 0.11.1 with 0.11.1 gives 0, and only a result above
  // 0 passes. Offered and signed version agree, so the check before this one lets it through.
  server_.set_update(release("0.11.1", url, signed_as("version:0.11.1")).dump());
  expect_failed_install(install(), p + "the signed version 0.11.1 isn't above 0.11.1", "old");
}

TEST_F(InstallTest, ABuildWithoutKeysRefusesEveryInstall) {
  offer("0.12.0", plain());
  options_.keys.reset();
  expect_failed_install(install(), "this build has no update keys", "no keys");
  // The keys are looked for before the first "downloading" state, so nothing is fetched that
  // couldn't be checked.
  EXPECT_TRUE(server_.requests_to(kDownload).empty());
}

TEST_F(InstallTest, NothingOfferedOrSignedOutLeavesTheStateAlone) {
  // A recognisable state to compare with. Failures before download_and_install() return directly,
  // without a "failed" state, a log line or an engine restart.
  h_.supervisor().set_update_state(us::UpToDate{5});
  Result<void> r = install();  // the server offers nothing (204)
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Zorv Sync is already up to date");
  EXPECT_EQ(state(), UpdateState(us::UpToDate{5}));
  EXPECT_EQ(h_.generation(), generation_);

  server_.set_update("{}", 503);
  r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Could not fetch a valid release JSON from the remote: the server "
            "answered 503 Service Unavailable");
  EXPECT_EQ(state(), UpdateState(us::UpToDate{5}));

  h_.supervisor().lock_state()->token.reset();
  r = install();
  ASSERT_FALSE(r);
  // The server is still set to answer 503, so this text shows that the missing sign-in is reported
  // ahead of the server's answer.
  EXPECT_EQ(r.error().text(), "sign in to check for updates");
  EXPECT_EQ(state(), UpdateState(us::UpToDate{5}));
  EXPECT_TRUE(files_in(updates_dir()).empty());
}

TEST_F(InstallTest, AFailedRunDropsTheOfferAndTheNextOneAsksAgain) {
  offer("0.12.0", sign_file("not a program\n", "version:0.12.0"));
  check(false);
  const size_t checks = server_.requests_to("/api/v1/sync/app/update").size();
  EXPECT_FALSE(install());
  // No new request: the first install takes the release that the check left pending.
  EXPECT_EQ(server_.requests_to("/api/v1/sync/app/update").size(), checks);
  EXPECT_FALSE(install());
  // Taking the pending release also cleared it, so the second install has to ask for one.
  EXPECT_EQ(server_.requests_to("/api/v1/sync/app/update").size(), checks + 1);
  EXPECT_EQ(server_.requests_to(kDownload).size(), 2u);
}

TEST_F(InstallTest, TheTokenNeverLeavesTheServersOrigin) {
  zorv::testing::TestServer foreign;
  foreign.put_installer("inst", plain().bytes);
  // A download address on another host.
  server_.set_update(release("0.12.0", foreign.url() + kDownload, plain()).dump());
  Result<void> r = install();
  // A download from another host is allowed: the signatures decide whether the file is accepted,
  // and the origin only decides whether the token is sent.
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(foreign.requests_to(kDownload).size(), 1u);
  EXPECT_EQ(foreign.requests_to(kDownload)[0].auth, "none");
  ::waitpid(installer_pid_, nullptr, 0);
}

TEST_F(InstallTest, ARedirectToAnotherHostLosesTheToken) {
  zorv::testing::TestServer foreign;
  foreign.put_installer("inst", plain().bytes);
  offer("0.12.0", plain());
  server_.add_fault({{"path", kDownload},
                     {"status", 302},
                     {"headers", {{"Location", foreign.url() + kDownload}}}});
  Result<void> r = install();
  ASSERT_TRUE(r) << r.error().text();
  // The first hop is on the server's own origin and keeps the token; it has to be dropped between
  // the hops of one download.
  EXPECT_EQ(server_.requests_to(kDownload).at(0).auth, "bearer:alice");
  ASSERT_EQ(foreign.requests_to(kDownload).size(), 1u);
  EXPECT_EQ(foreign.requests_to(kDownload)[0].auth, "none");
  ::waitpid(installer_pid_, nullptr, 0);
}

TEST_F(InstallTest, SizeCapAndStallBound) {
  options_.max_download = 1000;
  // One byte over the cap. The check is "greater than", so a file of exactly 1000 bytes would
  // pass.
  const std::string big(1001, 'x');
  const std::string too_large = "downloading the update: the update is larger than 1000 bytes";
  // By the announced length, before the body.
  offer("0.12.0", sign_file(big, "version:0.12.0"));
  expect_failed_install(install(), too_large, "by Content-Length");
  // By the bytes, without a length.
  offer("0.12.0", sign_file(big, "version:0.12.0"), "inst", true);
  // With no announced length, the running count refuses the file before the chunk that crosses the
  // cap is added to the buffer.
  expect_failed_install(install(), too_large, "by bytes");

  options_.max_download = kMaxDownload;
  // Well below the 3000 ms pause set up below, so the stall limit is what ends the download.
  options_.stall_limit = std::chrono::milliseconds(200);
  offer("0.12.0", plain());
  // The server stops after the first bytes for longer than the bound.
  server_.add_fault({{"path", kDownload}, {"slowChunk", 4}, {"slowIntervalMs", 3000}});
  Result<void> r = install();
  ASSERT_FALSE(r);
  // Searching backwards from position 0 can match only at the start, which makes this a test for
  // the prefix.
  EXPECT_EQ(r.error().text().rfind("downloading the update: ", 0), 0u) << r.error().text();
  EXPECT_NE(r.error().text().find("no data moved for 200 ms"), std::string::npos)
      << r.error().text();
}

// A host that keeps sending a byte now and then, never stalling, can't keep the download
// going past the request's bound: it fails, and the install's claim is given back, so the
// next check and install run.
TEST_F(InstallTest, TheWholeDownloadIsBounded) {
  options_.request_timeout = std::chrono::milliseconds(1000);
  // The stall limit keeps its default, and a byte every 20 ms never reaches it, so only the bound
  // on the whole request can end this download.
  ASSERT_EQ(options_.stall_limit, kDownloadStallLimit);
  // Signed but not executable, so the second install below passes its checks and then fails at the
  // start, with a text that shows how far it got.
  offer("0.12.0", sign_file(std::string(1000, '#'), "version:0.12.0"));
  // One byte every 20 ms: at least 20 s for the whole file.
  server_.add_fault({{"path", kDownload}, {"slowChunk", 1}, {"slowIntervalMs", 20}});
  Result<void> r = install();
  ASSERT_FALSE(r);
  const std::string text = r.error().text();
  EXPECT_EQ(text.rfind("downloading the update: ", 0), 0u) << text;
  EXPECT_NE(text.find("timed out"), std::string::npos) << text;
  expect_failed_install(r, text, "dripping");
  EXPECT_EQ(server_.requests_to(kDownload).size(), 1u);

  check(true);
  EXPECT_EQ(state(), UpdateState(us::Available{"0.12.0", "Faster uploads."}));
  Result<void> again = install();
  // A claim still held would make this call return success without doing anything, so the failure
  // itself proves that the claim was given back.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "starting the installer: Exec format error (os error 8)");
  EXPECT_EQ(server_.requests_to(kDownload).size(), 2u);
}

// Each row fails (the bytes aren't the signed ones) with nothing left behind; the ones
// the HTTP library refuses itself fail before the body, the others give the total our
// own reader makes of them.
TEST_F(InstallTest, ContentLengthsThatArentCountsGiveNoTotal) {
  const SignedFile& f = plain();
  // One byte more than was signed, so even a row whose body is read to the end fails at the
  // signature.
  const std::string served = f.bytes + "!";
  const uint64_t size = served.size();
  const std::string refused = "downloading the update: error sending request for url (" +
                              server_.url() + kDownload + "): Invalid Content-Length: value";
  const std::string mismatch =
      "downloading the update: the minisign signature doesn't match the download";
  struct Case {
    std::string value;
    std::optional<uint64_t> total;  // in the progress states
    std::string text;
  };
  // A leading plus is accepted and still gives the size. 18446744073709551616 is 2^64, one more
  // than a uint64_t holds, so it counts as no total instead of wrapping to 0.
  const Case cases[] = {{"", std::nullopt, refused},
                        {"-1", std::nullopt, refused},
                        {"+" + std::to_string(size), size, mismatch},
                        {"18446744073709551616", std::nullopt, mismatch},
                        {"1e3", std::nullopt, mismatch}};
  for (const Case& c : cases) {
    offer("0.12.0", f);
    // After offer(), so that the longer bytes replace the signed ones while the release keeps its
    // signatures. Served without a length of its own, which leaves the header added below as the
    // only one.
    server_.put_installer("inst", served, true);
    server_.add_fault({{"path", kDownload}, {"headers", {{"Content-Length", c.value}}}});
    const size_t before = h_.shell().trays().size();
    expect_failed_install(install(), c.text, "Content-Length \"" + c.value + "\"");
    size_t progress = 0;
    for (const UpdateState& s : states_since(before)) {
      // Skips the opening state, which has 0 bytes done and no total in every row.
      if (const auto* d = std::get_if<us::Downloading>(&s); d && d->done > 0) {
        ++progress;
        EXPECT_EQ(d->total, c.total) << c.value;
      }
    }
    // Without this count, a row that never reported progress would pass with its total unchecked.
    EXPECT_EQ(progress, c.text == refused ? 0u : 1u) << c.value;
  }
}

TEST_F(InstallTest, TwoInstallsAtOnceDownloadOnce) {
  offer("0.12.0", plain());
  check(false);
  server_.add_fault({{"path", kDownload}, {"hold", "dl"}});
  auto first = h_.spawn([this] { return install_offered_update(h_.supervisor(), options_); });
  // Once the request has arrived, the first install holds the claim and has set its "downloading"
  // state, so the second can't overtake it.
  ASSERT_TRUE(eventually([&] { return server_.requests_to(kDownload).size() == 1; }));
  // The second finds the install claimed and does nothing.
  Result<void> second = install();
  // Finding the claim taken counts as success, not as an error, and leaves the first run's state
  // as it is.
  EXPECT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<us::Downloading>(state()));
  // Must come before first.get(), which would otherwise wait for a download that is still held.
  server_.release("dl");
  Result<void> r = first.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(server_.requests_to(kDownload).size(), 1u);
  ::waitpid(installer_pid_, nullptr, 0);
}

TEST_F(InstallTest, ManyChunksWithoutTimePassingGiveOneProgressState) {
  offer("0.12.0", plain());
  // 3 MiB, enough for many chunks. These aren't the signed bytes, so the run fails at the
  // signature, after all the progress states are out.
  server_.put_installer("inst", std::string(3 << 20, 'z'), true);
  const size_t before = h_.shell().trays().size();
  ASSERT_FALSE(install());
  size_t downloading = 0;
  for (const UpdateState& s : states_since(before)) {
    // Each later chunk would report a higher count and so a distinct state, which means that
    // states_since() can't hide extra reports by merging them.
    if (std::holds_alternative<us::Downloading>(s)) ++downloading;
  }
  EXPECT_EQ(downloading, 2u);  // done 0, then the first chunk's
}

}  // namespace
}  // namespace zorv::update::testing
