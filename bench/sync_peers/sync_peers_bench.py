#!/usr/bin/env python3
"""The engine beside its peers on loopback, each measured in the same run.

  sync_peers_bench.py --build DIR [--work DIR] [--files N] [--big-mib M] [--idle-s S]
                      [--edits K] [--only NAME,...]

Starts the project's test server, runs the engine through zorv-engine-runner, and puts
beside it curl (the same requests to the same endpoints, --parallel) and rclone (the same
tree to `rclone serve webdav` on 127.0.0.1). Measures:
  - initial upload and initial download of N x 4 KiB files and of one M MiB file;
  - the latency from a local edit of a small file to its content on the server (median);
  - the runner's CPU time while idle for S seconds (utime+stime from /proc);
  - the no-change pass over 100,000 files and file hashing (bench_no_change_pass and
    bench_hash, whose rows are folded into the table);
  - both signature checks of a 256 MiB update beside minisign -V and OpenSSL's SHAKE256
    (bench_update, folded in the same way).
Prints one table. Nothing here is a test: no result is asserted.
"""
import argparse
import hashlib
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

KIB = 1024
MIB = 1024 * 1024
OLD_MTIME_S = 1_600_000_000
# curl's transfers at once: as many as the engine's transfer jobs.
CURL_PARALLEL = 32
PAIR_IDS = iter("%016x" % (0xabcdef0123456000 + i) for i in range(1000))


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def rows_of(cmd):
    """The rows "name seconds number" that one of the native benchmarks prints."""
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    log(out)
    for line in out.splitlines():
        parts = line.rsplit(None, 2)
        if len(parts) == 3 and all(p.replace(".", "").isdigit() for p in parts[1:]):
            yield parts[0].strip(), parts[1], parts[2]


class TestServer:
    """The project's test server: it prints "port N" and ends when its stdin closes."""

    def __init__(self, exe, data):
        self.proc = subprocess.Popen([exe, "--data", data], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("port "):
            raise RuntimeError("the test server didn't start")
        self.port = int(line.split()[1])
        self.url = "http://127.0.0.1:%d" % self.port

    def call(self, method, path, body=b"", headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        if r.status // 100 != 2:
            raise RuntimeError("%s %s: %d %s" % (method, path, r.status, data[:200]))
        return json.loads(data) if data[:1] in (b"{", b"[") else data

    def mkdir(self, path):
        self.call("POST", "/_test/mkdir?path=" + urllib.parse.quote(path, safe=""))

    def files_under(self, prefix):
        """path -> (id, size) of every file under the server folder `prefix`."""
        items = self.call("GET", "/_test/tree")["items"]
        return {i["path"]: (i["id"], i.get("size", 0)) for i in items
                if i["type"] == "file" and i["path"].startswith(prefix + "/")}

    def cpu_s(self):
        return cpu_seconds(self.proc.pid)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the whole line (11 and 12 after the name).
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Runner:
    """zorv-engine-runner on a state folder; its JSON lines are read on a thread."""

    def __init__(self, exe, state, token, trash):
        env = dict(os.environ, ZORV_RUNNER_TOKEN=token)
        self.proc = subprocess.Popen(
            [exe, "--state", state, "--trash-dir", trash, "--log",
             os.path.join(state, "runner.log")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.status = {}
        self.passes = 0
        self.cv = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                j = json.loads(line)
            except ValueError:
                continue
            with self.cv:
                if j.get("event") == "status":
                    self.status = j["status"]
                elif j.get("event") == "pass":
                    self.passes = j["passes"]
                self.cv.notify_all()
        with self.cv:
            self.cv.notify_all()

    def wait(self, done, limit_s):
        deadline = time.monotonic() + limit_s
        with self.cv:
            while not done(self.status):
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise RuntimeError("the engine didn't get there: %s" %
                                       json.dumps(self.status)[:500])
                self.cv.wait(min(left, 0.5))

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.work = tempfile.mkdtemp(prefix="zorv-bench-", dir=args.work)
        self.server = TestServer(os.path.join(self.build, "testserver/src/zorv-testserver"),
                                 os.path.join(self.work, "server-data"))
        self.server.call("POST", "/_test/users",
                         json.dumps({"username": "alice", "password": "pw"}).encode())
        self.token = self.server.call("POST", "/_test/tokens",
                                      json.dumps({"username": "alice"}).encode())["token"]
        self.server.call("PUT", "/_test/config", json.dumps({"quickTransfers": True}).encode())
        self.runner_exe = os.path.join(self.build, "tests/support/zorv-engine-runner")
        self.rows = []
        self.rclone_conf = os.path.join(self.work, "rclone.conf")
        open(self.rclone_conf, "w").close()
        self.webdav = None

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def row(self, what, tool, seconds, files, size, note=""):
        self.rows.append((what, tool, "%.2f" % seconds,
                          "%.0f" % (files / seconds) if files > 1 else "",
                          "%.1f" % (size / MIB / seconds), note))
        log("  %-34s %-8s %8.2f s" % (what, tool, seconds))

    # --- trees -----------------------------------------------------------------------
    def small_tree(self, root, n):
        per = 100
        for i in range(n):
            d = os.path.join(root, "d%03d" % (i // per))
            if i % per == 0:
                os.makedirs(d, exist_ok=True)
            p = os.path.join(d, "f%05d.bin" % i)
            with open(p, "wb") as f:
                f.write(os.urandom(4 * KIB))
            os.utime(p, (OLD_MTIME_S, OLD_MTIME_S))

    def big_file(self, root, mib):
        os.makedirs(root, exist_ok=True)
        p = os.path.join(root, "big.bin")
        with open(p, "wb") as f:
            for _ in range(mib):
                f.write(os.urandom(MIB))
        os.utime(p, (OLD_MTIME_S, OLD_MTIME_S))
        return p

    # --- the engine --------------------------------------------------------------------
    def start_engine(self, name, local, remote):
        state = self.path("state-" + name)
        os.makedirs(state, exist_ok=True)
        os.makedirs(local, exist_ok=True)
        config = {
            "serverUrl": self.server.url, "username": "alice", "deviceId": "0123456789abcdef",
            "deviceName": "Bench", "pairs": [{
                "id": next(PAIR_IDS), "localPath": local, "remotePath": remote,
                "mode": "two-way", "paused": False, "firstSync": "merge"}],
            "paused": False, "order": "path"}
        with open(os.path.join(state, "config.json"), "w") as f:
            json.dump(config, f, indent=2)
        return Runner(self.runner_exe, state, self.token, self.path("trash-" + name))

    def engine_transfer(self, name, local, remote, count, key):
        """Runs the engine until `count` transfers of kind `key` are recorded and it is idle."""
        t0 = time.monotonic()
        r = self.start_engine(name, local, remote)
        r.wait(lambda s: s.get(key, 0) + s.get("copies", 0) >= count and s.get("state") == "idle",
               3600)
        return time.monotonic() - t0, r

    # --- curl --------------------------------------------------------------------------
    def curl(self, entries, parallel):
        cfg = self.write_cfg(entries)
        t0 = time.monotonic()
        subprocess.run(["curl", "-sS", "--no-progress-meter", "--fail", "--create-dirs",
                        "--parallel", "--parallel-immediate", "--parallel-max", str(parallel),
                        "-H", "Expect:", "-K", cfg], check=True,
                       stdout=subprocess.DEVNULL)
        return time.monotonic() - t0

    def simple_upload_url(self, parent, name, path):
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        q = urllib.parse.urlencode({"space": "sync", "parentPath": parent, "name": name,
                                    "size": os.path.getsize(path), "mtime": OLD_MTIME_S * 1000,
                                    "onConflict": "fail", "sha256": digest})
        return self.server.url + "/api/v1/uploads/simple?" + q

    def content_url(self, item_id):
        return self.server.url + "/api/v1/files/content?space=sync&id=" + urllib.parse.quote(item_id)

    def curl_upload_tree(self, src, remote):
        self.server.mkdir(remote)
        entries = []
        for d in sorted(os.listdir(src)):
            self.server.mkdir(remote + "/" + d)
            for name in sorted(os.listdir(os.path.join(src, d))):
                p = os.path.join(src, d, name)
                entries.append({"url": self.simple_upload_url(remote + "/" + d, name, p),
                                "upload-file": p, "output": "/dev/null"})
        return self.curl(entries, CURL_PARALLEL)

    def curl_download_tree(self, remote, dest):
        entries = []
        for path, (item_id, _) in sorted(self.server.files_under(remote).items()):
            entries.append({"url": self.content_url(item_id),
                            "output": os.path.join(dest, path[len(remote) + 1:])})
        return self.curl(entries, CURL_PARALLEL)

    def curl_upload_session(self, path, remote):
        """The session upload as the engine sends it: create, parts three at a time, complete."""
        self.server.mkdir(remote)
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            h = hashlib.sha256()
            for chunk in iter(lambda: f.read(8 * MIB), b""):
                h.update(chunk)
        part_size = 8 * MIB
        parts_dir = self.path("parts")
        os.makedirs(parts_dir, exist_ok=True)
        parts = []
        with open(path, "rb") as f:
            for i, chunk in enumerate(iter(lambda: f.read(part_size), b"")):
                pp = os.path.join(parts_dir, "p%05d" % i)
                with open(pp, "wb") as out:
                    out.write(chunk)
                parts.append(pp)
        auth = {"Authorization": "Bearer " + self.token, "Content-Type": "application/json"}
        t0 = time.monotonic()
        body = json.dumps({"parentPath": remote, "name": "big.bin", "size": size,
                           "mtime": OLD_MTIME_S * 1000, "onConflict": "fail",
                           "sha256": h.hexdigest()}).encode()
        session = self.server.call("POST", "/api/v1/uploads?space=sync", body, auth)["upload"]
        base = self.server.url + "/api/v1/uploads/" + urllib.parse.quote(session["id"], safe="")
        entries = [{"url": base + "/parts/%d?space=sync" % i, "upload-file": p,
                    "output": "/dev/null"} for i, p in enumerate(parts)]
        subprocess.run(["curl", "-sS", "--no-progress-meter", "--fail", "--parallel",
                        "--parallel-max", "3", "-H", "Expect:", "-K",
                        self.write_cfg(entries)], check=True, stdout=subprocess.DEVNULL)
        self.server.call("POST", "/api/v1/uploads/%s/complete?space=sync" %
                         urllib.parse.quote(session["id"], safe=""), b"", auth)
        took = time.monotonic() - t0
        shutil.rmtree(parts_dir)
        return took

    def write_cfg(self, entries):
        """A curl config file with the bearer header first (kept out of command lines)."""
        cfg = self.path("curl.cfg")
        with open(os.open(cfg, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write('header = "Authorization: Bearer %s"\n' % self.token)
            for e in entries:
                for k, v in e.items():
                    f.write('%s = "%s"\n' % (k, v))
        return cfg

    # --- rclone ------------------------------------------------------------------------
    def rclone_serve(self, root):
        os.makedirs(root, exist_ok=True)
        import socket
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        self.webdav = subprocess.Popen(
            ["rclone", "--config", self.rclone_conf, "serve", "webdav", root, "--addr",
             "127.0.0.1:%d" % port], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(500):
            try:
                http.client.HTTPConnection("127.0.0.1", port, timeout=1).request("OPTIONS", "/")
                break
            except OSError:
                time.sleep(0.02)
        self.webdav_url = "http://127.0.0.1:%d" % port

    def rclone_copy(self, src, dest):
        t0 = time.monotonic()
        subprocess.run(["rclone", "--config", self.rclone_conf, "copy", src, dest,
                        "--webdav-url", self.webdav_url, "--webdav-vendor", "rclone", "--transfers", "32",
                        "--checkers", "32"],
                       check=True)
        return time.monotonic() - t0

    # --- the benchmarks ----------------------------------------------------------------
    def transfers(self, label, make, count, size, curl_up, curl_down):
        src = self.path(label, "src")
        make(src)
        remote = "/zorv-" + label
        log(label + ":")
        up, runner = self.engine_transfer(label + "-up", src, remote, count, "uploads")
        self.row(label + ": initial upload", "zorv", up, count, size)
        runner.stop()
        self.row(label + ": initial upload", "curl", curl_up(src, "/curl-" + label), count, size)
        self.rclone_serve(self.path(label, "webdav"))
        self.row(label + ": initial upload", "rclone", self.rclone_copy(src, ":webdav:/"),
                 count, size)

        down, runner = self.engine_transfer(label + "-down", self.path(label, "zorv-down"), remote,
                                            count, "downloads")
        runner.stop()
        self.row(label + ": initial download", "zorv", down, count, size)
        self.row(label + ": initial download", "curl",
                 curl_down("/curl-" + label, self.path(label, "curl-down")), count, size)
        self.row(label + ": initial download", "rclone",
                 self.rclone_copy(":webdav:/", self.path(label, "rclone-down")), count, size)
        self.webdav.terminate()
        self.webdav.wait()
        shutil.rmtree(self.path(label))

    def small(self):
        n = self.args.files
        self.transfers("small", lambda d: self.small_tree(d, n), n, n * 4 * KIB,
                       self.curl_upload_tree, self.curl_download_tree)

    def big(self):
        mib = self.args.big_mib

        def curl_up(src, remote):
            return self.curl_upload_session(os.path.join(src, "big.bin"), remote)

        self.transfers("big", lambda d: self.big_file(d, mib), 1, mib * MIB, curl_up,
                       self.curl_download_tree)

    def latency(self):
        log("latency:")
        local = self.path("latency")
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
            url = self.simple_upload_url("/latency-curl", "f%02d.txt" % k, target)
            cfg = self.write_cfg([{"url": url, "upload-file": target, "output": "/dev/null"}])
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
        local = self.path("idle")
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
        what = "idle %d s, %d files synced: CPU s" % (self.args.idle_s, self.args.files)
        for tool, cpu in (("zorv", engine_cpu), ("server", server_cpu)):
            self.rows.append((what, tool, "%.3f" % cpu, "", "",
                              "%.3f%% of one core" % (100 * cpu / self.args.idle_s)))

    def start_engine_again(self, name):
        state = self.path("state-" + name)
        return Runner(self.runner_exe, state, self.token, self.path("trash-" + name))

    def native(self):
        """The core's own benchmarks (each beside its own baselines), folded into the table."""
        files = 100_000
        os.makedirs(self.path("no-change"), exist_ok=True)
        os.makedirs(self.path("hash"), exist_ok=True)
        for name, secs, peak in rows_of([
                os.path.join(self.build, "bench/no_change_pass/bench_no_change_pass"),
                "--files", str(files), "--dir", self.path("no-change")]):
            self.rows.append(("no-change pass, %d files: %s" % (files, name), "", secs, "",
                              "", "peak %s MiB" % peak))
        for name, secs, rate in rows_of([os.path.join(self.build, "bench/hash/bench_hash"),
                                         "--dir", self.path("hash")]):
            self.rows.append(("SHA-256 of 1 GiB: " + name, "", secs, "", rate, ""))

    def update(self):
        """Both update signature checks beside minisign -V and OpenSSL's SHAKE256."""
        os.makedirs(self.path("update"), exist_ok=True)
        for name, secs, rate in rows_of([os.path.join(self.build, "bench/update/bench_update"),
                                         "--dir", self.path("update")]):
            self.rows.append(("update checks of 256 MiB: " + name, "", secs, "", rate, ""))

    def print_table(self):
        head = ("benchmark", "tool", "s", "files/s", "MiB/s", "note")
        widths = [max(len(str(r[i])) for r in self.rows + [head]) for i in range(len(head))]
        line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
        print(line(head))
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        for r in self.rows:
            print(line(r))

    def close(self):
        self.server.close()
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True, help="build folder of the bench preset")
    p.add_argument("--work", default=None, help="where the trees go (a temporary folder)")
    p.add_argument("--files", type=int, default=10_000)
    p.add_argument("--big-mib", type=int, default=1024)
    p.add_argument("--idle-s", type=int, default=60)
    p.add_argument("--edits", type=int, default=15)
    p.add_argument("--only", default="small,big,latency,idle,native,update")
    args = p.parse_args()
    bench = Bench(args)
    try:
        for name in args.only.split(","):
            getattr(bench, name)()
        print(("engine beside curl --parallel (same endpoints) and rclone (WebDAV) on 127.0.0.1;"
               " %d cores") % os.cpu_count())
        bench.print_table()
    finally:
        bench.close()


if __name__ == "__main__":
    main()
