#!/usr/bin/env python3
"""The engine beside its peers on loopback, each measured in the same run.

  sync_peers_bench.py --build DIR [--old-build DIR] [--work DIR] [--runs R] [--files N]
                      [--big-mib M] [--idle-s S] [--edits K] [--only NAME,...] [--no-rclone]

Starts the project's test server, runs the engine through zorv-engine-runner, and puts
beside it curl (the same requests to the same endpoints, --parallel) and rclone (the same
tree to `rclone serve sftp` on 127.0.0.1). Measures, R times each (a fresh test server
and fresh random trees every run, engine and curl taking turns at going first):
  - initial upload and initial download of N x 4 KiB files and of one M MiB file, with
    the most connections each client kept open at once (the test server counts them),
    and beside the download of the small files what the disk alone takes to keep them:
    each one written beside its place, synced and renamed, 32 at once;
  - the no-change pass over 100,000, 400,000 and 1,000,000 files beside its baselines
    (bench_no_change_pass, R rounds, one tree at a time), file hashing (bench_hash) and the update signature checks (bench_update);
and once: the latency from a local edit of a small file to its content on the server
(median of K) and the runner's CPU time while idle for S seconds.
With --old-build, the engine runner of that build ("zorv old") is one more tool of every
initial transfer, taking turns with the others in the same runs (its own tree, its own
server folder; the test server is this build's), and each goal row has its old figure.
Prints a table of the goals (engine / baseline per run: median and min-max) and one of
every measurement. Nothing here is a test: no result is asserted.

curl and the engine upload different random trees of the same shape: a content the
server has already is only hashed, not written, and the engine would copy a known one on
the server instead of sending it. Each upload request carries its content's SHA-256, so
curl's time for an upload includes computing those (bench_sha256_files: OpenSSL with
1 MiB reads, four files at once, as the engine reads them); what else curl sends (URLs,
folders, the parts of a session as files) is made before its clock starts.

The small files of the runs stay until every transfer is timed: ext4 without a journal
slows the making of new files for minutes after many were deleted.

rclone: its WebDAV backend (rclone 1.60.1 here) paces every request of a remote at least
10 ms apart, however many transfers run (the pacer's minimum sleep; the flag that lowers
it, --webdav-pacer-min-sleep, came with 1.63), and it sends three requests per uploaded
file (MKCOL of the folder, PUT, PROPFIND of the result). Against `rclone serve webdav`
that caps it near 100 requests a second, 30 uploads or 90 downloads a second, which is
the pacer, not loopback. `--transfers`, `--checkers`, `--no-check-dest` or `--size-only`
don't lift it. Over SFTP rclone has no per-request pacer (only new connections are
paced), so it runs over `rclone serve sftp`, configured as a remote like its users do,
with 32 transfers and checkers; every downloaded file is then checked by an md5sum that
rclone asks the server for over SSH, as it does by default.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time
import urllib.parse

from peers import (KIB, MIB, OLD_MTIME_S, Curl, RcloneSftp, Runner, TestServer, cpu_seconds,
                   log)

# Transfers at once for curl and rclone: as many as the engine's transfer jobs.
PARALLEL = 32
NO_CHANGE_SIZES = (100_000, 400_000, 1_000_000)
NO_CHANGE_PER_FOLDER = 1_000


def spread(xs, fmt="%.2f", unit=""):
    """The median of the samples, with their min–max when there are more than one."""
    m = fmt % statistics.median(xs) + unit
    return m if len(xs) < 2 else "%s (%s–%s)" % (m, fmt % min(xs), fmt % max(xs))


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.work = tempfile.mkdtemp(prefix="zorv-bench-", dir=args.work)
        self.runner_exe = os.path.join(self.build, "tests/support/zorv-engine-runner")
        # tool -> the engine runner it runs: this build's, and the old build's if asked.
        self.engines = {"zorv": self.runner_exe}
        if args.old_build:
            self.engines["zorv old"] = os.path.join(os.path.abspath(args.old_build),
                                                    "tests/support/zorv-engine-runner")
        self.server = None
        self.pair_ids = iter("%016x" % (0xabcdef0123456000 + i) for i in range(10_000))
        self.samples = {}   # (what, tool) -> [seconds per run]
        self.shape = {}     # (what, tool) -> (files, bytes)
        self.links = {}     # (what, tool) -> [(connections, requests) at most at once, per run]
        self.goals = []     # rows of the goals table
        self.rows = []      # rows measured once, already written
        self.ratios = {}    # what -> [engine / baseline per run]
        self.hashing = {}   # what -> [seconds of curl's upload spent on the hashes, per run]

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def new_server(self, name):
        if self.server:
            self.server.close()
        self.server = TestServer(os.path.join(self.build, "testserver/src/zorv-testserver"),
                                 self.path(name, "server-data"))
        self.token = self.server.sign_in()
        self.server.call("PUT", "/_test/config", b'{"quickTransfers": true}')
        self.curl = Curl(self.server, self.token, self.path("curl.cfg"),
                         os.path.join(self.build, "bench/hash/bench_sha256_files"))

    def add(self, what, tool, seconds, files, size, connections=None):
        self.samples.setdefault((what, tool), []).append(seconds)
        self.shape[(what, tool)] = (files, size)
        if connections is not None:
            self.links.setdefault((what, tool), []).append(connections)
        log("  %-36s %-7s %8.2f s%s" % (what, tool, seconds,
                                         "" if connections is None else
                                         ", at most %d connections, %d requests" % connections))

    # --- trees -----------------------------------------------------------------------
    @staticmethod
    def small_tree(root, n):
        per = 100
        for i in range(n):
            d = os.path.join(root, "d%03d" % (i // per))
            if i % per == 0:
                os.makedirs(d, exist_ok=True)
            p = os.path.join(d, "f%05d.bin" % i)
            with open(p, "wb") as f:
                f.write(os.urandom(4 * KIB))
            os.utime(p, (OLD_MTIME_S, OLD_MTIME_S))

    @staticmethod
    def big_file(root, mib):
        os.makedirs(root, exist_ok=True)
        p = os.path.join(root, "big.bin")
        with open(p, "wb") as f:
            for _ in range(mib):
                f.write(os.urandom(MIB))
        os.utime(p, (OLD_MTIME_S, OLD_MTIME_S))

    def disk_floor(self, src, dest):
        """What keeping each downloaded file safe on disk costs alone: every file of `src`,
        read beforehand, written to a temporary file beside its place in `dest`, synced and
        renamed into place, 32 files at once (bench_disk_floor, threads of one process);
        the seconds of that."""
        settle_disk()
        out = subprocess.run([os.path.join(self.build, "bench/disk/bench_disk_floor"), src, dest,
                              str(PARALLEL)], check=True, capture_output=True, text=True).stdout
        return float(out.split()[-1])

    # --- the engine --------------------------------------------------------------------
    def start_engine(self, name, local, remote, exe=None):
        state = self.path("state-" + name)
        os.makedirs(state, exist_ok=True)
        os.makedirs(local, exist_ok=True)
        config = {
            "serverUrl": self.server.url, "username": "alice", "deviceId": "0123456789abcdef",
            "deviceName": "Bench", "pairs": [{
                "id": next(self.pair_ids), "localPath": local, "remotePath": remote,
                "mode": "two-way", "paused": False, "firstSync": "merge"}],
            "paused": False, "order": "path"}
        with open(os.path.join(state, "config.json"), "w") as f:
            json.dump(config, f, indent=2)
        return self.start_engine_again(name, exe)

    def start_engine_again(self, name, exe=None):
        return Runner(exe or self.runner_exe, self.path("state-" + name), self.token,
                      self.path("trash-" + name))

    def engine_transfer(self, name, local, remote, count, key, exe=None):
        """Runs the engine (this build's, or the runner `exe`) until `count` transfers of
        kind `key` are recorded and it is idle; the seconds from its start, and the runner
        (still running)."""
        t0 = time.monotonic()
        r = self.start_engine(name, local, remote, exe)
        r.wait(lambda s: s.get(key, 0) + s.get("copies", 0) >= count and s.get("state") == "idle",
               3600)
        return time.monotonic() - t0, r

    # --- initial transfers -------------------------------------------------------------
    def transfers(self, run, kind):
        if kind == "small":
            n = self.args.files
            label, count, size = "%s × 4 KiB" % format(n, ","), n, n * 4 * KIB
            make = lambda d: self.small_tree(d, n)
            curl_up = lambda src, remote: self.curl.upload_tree(src, remote, PARALLEL)
        else:
            mib = self.args.big_mib
            label = "1 GiB" if mib == 1024 else "%d MiB" % mib
            count, size = 1, mib * MIB
            make = lambda d: self.big_file(d, mib)
            curl_up = lambda src, remote: self.curl.upload_session(
                os.path.join(src, "big.bin"), remote, self.path("parts"))
        base = self.path("run%d" % run, kind)
        tools = list(self.engines) + ["curl"]
        # A folder name for each tool's tree and server folder ("zorv old" -> "zorv-old").
        slug = {tool: tool.replace(" ", "-") for tool in tools}
        trees = {tool: os.path.join(base, slug[tool] + "-src") for tool in tools}
        for tree in trees.values():
            make(tree)
        up, down = label + ": initial upload", label + ": initial download"
        log("%s, run %d:" % (label, run + 1))

        def engine(tool, what, local, key, tag):
            settle_disk()
            self.server.count_connections()
            secs, runner = self.engine_transfer("%s-%s-%s-%d" % (slug[tool], kind, tag, run),
                                                local, "/%s-%s" % (slug[tool], kind), count, key,
                                                self.engines[tool])
            most = self.server.most_connections()
            runner.stop()
            self.add(what, tool, secs, count, size, most)

        def curl(what, step):
            settle_disk()
            self.server.count_connections()
            secs = step()
            if isinstance(secs, tuple):  # an upload: with the hashes its requests carry
                secs, hashed = secs
                self.hashing.setdefault(what, []).append(hashed)
            self.add(what, "curl", secs, count, size, self.server.most_connections())

        # Each run a different tool goes first: the tools' order turned by the run's number.
        def order(steps):
            k = run % len(steps)
            return steps[k:] + steps[:k]

        ups = [lambda t=t: engine(t, up, trees[t], "uploads", "up") for t in self.engines]
        ups.append(lambda: curl(up, lambda: curl_up(trees["curl"], "/curl-" + kind)))
        for step in order(ups):
            step()
        downs = [lambda t=t: engine(t, down, os.path.join(base, slug[t] + "-down"), "downloads",
                                    "down") for t in self.engines]
        downs.append(lambda: curl(down, lambda: self.curl.download_tree(
            "/curl-" + kind, os.path.join(base, "curl-down"), PARALLEL)))
        for step in order(downs):
            step()
        if kind == "small":
            self.add(down, "disk", self.disk_floor(trees["curl"], os.path.join(base, "disk-down")),
                     count, size)
        if self.args.rclone:
            rclone = RcloneSftp(os.path.join(base, "sftp-root"), self.path("rclone.conf"),
                                PARALLEL)
            try:
                settle_disk()
                self.add(up, "rclone", rclone.copy(trees["zorv"], "bench:"), count, size)
                settle_disk()
                self.add(down, "rclone", rclone.copy("bench:", os.path.join(base, "rclone-down")),
                         count, size)
            finally:
                rclone.close()
        remove_large_files(base)

    def initial_transfers(self, kinds):
        for run in range(self.args.runs):
            self.new_server("run%d" % run)
            for kind in kinds:
                self.transfers(run, kind)
            self.server.close()
            self.server = None
            remove_large_files(self.path("run%d" % run))
        # The small files go once every transfer is timed (see remove_large_files).
        for run in range(self.args.runs):
            shutil.rmtree(self.path("run%d" % run), ignore_errors=True)

    # --- once --------------------------------------------------------------------------
    def latency(self):
        log("latency:")
        self.new_server("latency")
        local = self.path("latency", "pair")  # beside the server's data, not around it
        for i in range(20):
            os.makedirs(local, exist_ok=True)
            p = os.path.join(local, "f%02d.txt" % i)
            with open(p, "w") as f:
                f.write("file %d\n" % i)
            os.utime(p, (OLD_MTIME_S, OLD_MTIME_S))
        _, runner = self.engine_transfer("latency", local, "/latency", 20, "uploads")
        target = os.path.join(local, "f07.txt")
        server_path = "/_test/content?path=" + urllib.parse.quote("/latency/f07.txt", safe="")
        zorv = []
        for k in range(self.args.edits):
            content = ("edit %d " % k).encode() * (k + 1)
            time.sleep(0.3)
            t0 = time.monotonic()
            with open(target, "wb") as f:
                f.write(content)
            while self.server.call("GET", server_path) != content:
                time.sleep(0.005)
                if time.monotonic() - t0 > 60:
                    raise RuntimeError("the edit never reached the server")
            zorv.append(time.monotonic() - t0)
        runner.stop()
        # The floor: the same small upload sent by curl at once.
        self.server.mkdir("/latency-curl")
        curl = []
        for k in range(self.args.edits):
            with open(target, "wb") as f:
                f.write(("curl %d " % k).encode() * (k + 1))
            url = self.curl.simple_upload_url("/latency-curl", "f%02d.txt" % k, target)
            cfg = self.curl.write_cfg([{"url": url, "upload-file": target,
                                        "output": "/dev/null"}])
            t0 = time.monotonic()
            subprocess.run(["curl", "-sS", "--fail", "-H", "Expect:", "-K", cfg], check=True)
            curl.append(time.monotonic() - t0)
        notes = {"zorv": "; watcher 400 ms, then a file younger than 1.15 s waits",
                 "curl": "; one simple upload, sent at once"}
        for tool, times in (("zorv", zorv), ("curl", curl)):
            self.rows.append(("edit to server, median of %d" % len(times), tool,
                              "%.3f" % statistics.median(times), "", "",
                              "min %.3f, max %.3f" % (min(times), max(times)) + notes[tool]))

    def idle(self):
        """A restarted engine on a synced pair of N files, once its first pass is over."""
        log("idle:")
        self.new_server("idle")
        local = self.path("idle", "pair")
        self.small_tree(local, self.args.files)
        _, runner = self.engine_transfer("idle", local, "/idle", self.args.files, "uploads")
        runner.stop()
        runner = self.start_engine_again("idle")
        runner.wait(lambda s: s.get("state") == "idle" and s.get("lastSync") is not None, 600)
        time.sleep(2)
        engine0, server0 = cpu_seconds(runner.proc.pid), self.server.cpu_s()
        time.sleep(self.args.idle_s)
        engine_cpu = cpu_seconds(runner.proc.pid) - engine0
        server_cpu = self.server.cpu_s() - server0
        runner.stop()
        what = "idle %d s, %s files synced: CPU s" % (self.args.idle_s,
                                                      format(self.args.files, ","))
        for tool, cpu in (("zorv", engine_cpu), ("test server", server_cpu)):
            self.rows.append((what, tool, "%.3f" % cpu, "", "",
                              "%.2f%% of one core" % (100 * cpu / self.args.idle_s)))

    def native(self):
        """The core's own benchmarks, each beside its own baselines."""
        log("no-change pass and hashing:")
        os.makedirs(self.path("no-change"), exist_ok=True)
        os.makedirs(self.path("hash"), exist_ok=True)
        r = subprocess.run([os.path.join(self.build, "bench/no_change_pass/bench_no_change_pass"),
                            "--sizes", ",".join(map(str, NO_CHANGE_SIZES)),
                            "--per-folder", str(NO_CHANGE_PER_FOLDER),
                            "--rounds", str(self.args.runs), "--dir", self.path("no-change")],
                           check=True, capture_output=True, text=True)
        log(r.stdout)
        # "files N round R: scan S rows S compare S plan S", and one table line per size:
        # files folders set-up scan rows compare plan pass ratio median peak us/file.
        rounds = {}
        for line in r.stderr.splitlines():
            if line.startswith("files ") and " round " in line:
                head, times = line.split(":", 1)
                f = times.split()
                rounds.setdefault(int(head.split()[1]), []).append(
                    dict(zip(f[::2], map(float, f[1::2]))))
        peaks = {}
        for line in r.stdout.splitlines():
            f = line.split()
            if len(f) == 12 and f[0].isdigit():
                peaks[int(f[0])] = float(f[10])
        per_file = {}
        for files in NO_CHANGE_SIZES:
            runs = rounds[files]
            what = "no-change pass, %s files in folders of %s" % (format(files, ","),
                                                                 format(NO_CHANGE_PER_FOLDER, ","))
            for key, name in (("scan", "scan of the folder (baseline)"),
                              ("rows", "base and mirror rows (baseline)"),
                              ("compare", "scan_and_compare"), ("plan", "plan")):
                self.rows.append(("%s: %s" % (what, name), "",
                                  spread([x[key] for x in runs], "%.3f"), "", "", ""))
            passes = [x["compare"] + x["plan"] for x in runs]
            per_file[files] = statistics.median(passes) / files
            self.ratios[what] = [(x["compare"] + x["plan"]) / (x["scan"] + x["rows"])
                                 for x in runs]
            self.goals.append((what + ": scan, comparison and plan", spread(passes, "%.3f"),
                               "folder scan + row reads",
                               spread([x["scan"] + x["rows"] for x in runs], "%.3f"),
                               spread(self.ratios[what], unit=" ×"),
                               "≤ 1.0 ×; peak ≤ 256 MiB above start",
                               "%s; peak %.1f MiB" % (
                                   "yes" if statistics.median(self.ratios[what]) <= 1.0
                                   and peaks[files] <= 256 else "no", peaks[files])))
        first = NO_CHANGE_SIZES[0]
        for files in NO_CHANGE_SIZES[1:]:
            self.rows.append(("no-change pass: time per file at %s / at %s files" % (
                format(files, ","), format(first, ",")), "",
                "%.2f ×" % (per_file[files] / per_file[first]), "", "", "linear: about 1 ×"))
        out = subprocess.run([os.path.join(self.build, "bench/hash/bench_hash"),
                              "--dir", self.path("hash")],
                             check=True, capture_output=True, text=True).stdout
        log(out)
        for line in out.splitlines():
            parts = line.rsplit(None, 2)
            if len(parts) == 3 and all(p.replace(".", "").isdigit() for p in parts[1:]):
                # bench_hash prints MB/s; the table's rates are MiB/s.
                self.rows.append(("SHA-256 of 1 GiB: " + parts[0].strip(), "", parts[1], "",
                                  "%.0f" % (1024 / float(parts[1])), ""))

    def update(self):
        """Both update signature checks beside minisign -V and OpenSSL's SHAKE256, where
        this build has that benchmark."""
        exe = os.path.join(self.build, "bench/update/bench_update")
        if not os.path.exists(exe):
            log("bench_update isn't built here: skipped")
            return
        os.makedirs(self.path("update"), exist_ok=True)
        out = subprocess.run([exe, "--dir", self.path("update")], check=True,
                             capture_output=True, text=True).stdout
        log(out)
        for line in out.splitlines():
            parts = line.rsplit(None, 2)
            if len(parts) == 3 and all(p.replace(".", "").isdigit() for p in parts[1:]):
                self.rows.append(("update checks of 256 MiB: " + parts[0].strip(), "", parts[1],
                                  "", parts[2], ""))

    # --- the tables --------------------------------------------------------------------
    def transfer_goals(self):
        """Goal rows of the initial transfers, first in the table."""
        big = "1 GiB" if self.args.big_mib == 1024 else "%d MiB" % self.args.big_mib
        small = "%s × 4 KiB" % format(self.args.files, ",")
        rows = []
        down = small + ": initial download"
        for what, goal in ((small + ": initial upload", 2.0),
                           (down, 2.5),
                           (big + ": initial download", 1.5),
                           (big + ": initial upload", 1.25)):
            for tool in self.engines:
                zorv, curl = self.samples.get((what, tool)), self.samples.get((what, "curl"))
                if not zorv or not curl:
                    continue
                name = what if tool == "zorv" else "%s (%s)" % (what, tool)
                ratios = [z / c for z, c in zip(zorv, curl)]
                rows.append((name, spread(zorv), "curl", spread(curl), spread(ratios, unit=" ×"),
                             "≤ %g ×" % goal,
                             "yes" if statistics.median(ratios) <= goal else "no"))
            if what == down:
                # The small download beside what the disk alone takes to keep its files.
                disk = self.samples.get((what, "disk"))
                for tool in self.engines:
                    zorv = self.samples.get((what, tool))
                    if not zorv or not disk:
                        continue
                    name = what if tool == "zorv" else "%s (%s)" % (what, tool)
                    ratios = [z / d for z, d in zip(zorv, disk)]
                    rows.append((name, spread(zorv), "disk floor", spread(disk),
                                 spread(ratios, unit=" ×"), "≤ 2 ×",
                                 "yes" if statistics.median(ratios) <= 2 else "no"))
        zorv, curl = self.links.get((down, "zorv")), self.links.get((down, "curl"))
        if zorv and curl:
            most = [c for c, _ in zorv]
            after = 1 + max((i for i, r in enumerate(rows) if r[0].startswith(down)), default=-1)
            rows[after:after] = [
                (down + ", most connections open at once", spread(most, "%d"), "curl",
                 spread([c for c, _ in curl], "%d"), "", "≥ 24",
                 "yes" if statistics.median(most) >= 24 else "no"),
                (down + ", most requests in progress at once", spread([r for _, r in zorv], "%d"),
                 "curl", spread([r for _, r in curl], "%d"), "", "", "")]
        return rows

    def measured_rows(self):
        rows = []
        whats = list(dict.fromkeys(what for what, _ in self.samples))
        tools = ["zorv", "zorv old", "curl", "disk", "rclone"]
        for what, tool in sorted(self.samples,
                                 key=lambda k: (whats.index(k[0]), tools.index(k[1]))):
            secs = self.samples[(what, tool)]
            files, size = self.shape[(what, tool)]
            rate = [files / s for s in secs] if files > 1 else None
            note = ""
            if (what, tool) in self.links:
                links = self.links[(what, tool)]
                note = "at once: %s connections, %s requests" % (
                    spread([c for c, _ in links], "%d"), spread([r for _, r in links], "%d"))
            if tool == "curl" and what in self.hashing:
                note = "; ".join([note, "of which the SHA-256 each request carries: %s s" %
                                  spread(self.hashing[what], "%.2f")])
            if tool == "rclone":
                note = "; ".join(filter(None, [note, "SFTP, %d transfers" % PARALLEL]))
            if tool == "disk":
                note = ("the disk alone: each file written beside its place, synced and renamed, "
                        "%d at once (threads of one C++ process)" % PARALLEL)
            rows.append((what, tool, spread(secs), spread(rate, "%.0f") if rate else "",
                         spread([size / MIB / s for s in secs], "%.1f"), note))
        return rows + self.rows

    @staticmethod
    def print_table(head, rows):
        widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
        line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
        print(line(head))
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        for r in rows:
            print(line(r))

    def print_tables(self, load_before):
        runs = self.args.runs
        print("engine beside curl --parallel (same endpoints) and rclone (SFTP) on 127.0.0.1; "
              "%d cores; load average %s before, %s after" %
              (os.cpu_count(), load_before, load_average()))
        print("each figure: median of %d runs (min–max); ratios are taken run by run\n" % runs)
        self.print_table(("row", "zorv s", "baseline", "baseline s", "zorv / baseline", "goal",
                          "met (median)"), self.transfer_goals() + self.goals)
        print()
        self.print_table(("benchmark", "tool", "s", "files/s", "MiB/s", "note"),
                         self.measured_rows())

    def close(self):
        if self.server:
            self.server.close()
        shutil.rmtree(self.work, ignore_errors=True)


def settle_disk():
    """Writes back what earlier steps left dirty (the trees just made, a blob the server
    kept, a download that curl didn't sync) before a timed step starts, so that no tool
    pays for another's writes."""
    os.sync()


def remove_large_files(top):
    """Removes the files of at least 1 MiB under `top` (the large file's copies and the
    server's blobs of it), keeping the small ones until every transfer is timed: on a file
    system without a journal (this machine's), ext4 passes over the inodes of files deleted
    within the last minute (five, while their inode table blocks are dirty) whenever it
    makes a new file, and 10,000 files deleted just before a run slowed every tool's
    creation of 10,000 more, by a third and more."""
    for root, _, files in os.walk(top):
        for name in files:
            p = os.path.join(root, name)
            if os.lstat(p).st_size >= MIB:
                os.remove(p)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True, help="build folder of the bench preset")
    p.add_argument("--old-build", default=None,
                   help="a bench build of the old engine, measured beside this one")
    p.add_argument("--work", default=None, help="where the trees go (a temporary folder)")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--files", type=int, default=10_000)
    p.add_argument("--big-mib", type=int, default=1024)
    p.add_argument("--idle-s", type=int, default=60)
    p.add_argument("--edits", type=int, default=15)
    p.add_argument("--only", default="small,big,latency,idle,native,update")
    p.add_argument("--no-rclone", dest="rclone", action="store_false")
    args = p.parse_args()
    load_before = load_average()
    bench = Bench(args)
    try:
        only = args.only.split(",")
        kinds = [k for k in ("small", "big") if k in only]
        if kinds:
            bench.initial_transfers(kinds)
        for name in ("native", "update", "latency", "idle"):
            if name in only:
                getattr(bench, name)()
        bench.print_tables(load_before)
    finally:
        bench.close()


if __name__ == "__main__":
    main()
