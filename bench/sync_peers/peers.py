"""The peers a benchmark runs: the project's test server, the engine (through
zorv-engine-runner), curl and rclone, each driven as a process of its own."""
import hashlib
import http.client
import json
import os
import secrets
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

KIB = 1024
MIB = 1024 * 1024
OLD_MTIME_S = 1_600_000_000


def log(*args):
    print(*args, file=sys.stderr, flush=True)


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

    def sign_in(self):
        """Makes the user "alice" and gives a token of hers."""
        self.call("POST", "/_test/users",
                  json.dumps({"username": "alice", "password": "pw"}).encode())
        return self.call("POST", "/_test/tokens",
                         json.dumps({"username": "alice"}).encode())["token"]

    def count_connections(self):
        """Counts connections from now on: once the connections of earlier clients are
        seen closed, the most open at once starts again from this call's own. The server
        sees a gone client's event stream only when it writes to it: ending every stream
        (no client runs now) closes those."""
        self.call("POST", "/_test/events/close")
        deadline = time.monotonic() + 20
        while self.call("GET", "/_test/connections")["open"] > 1:
            if time.monotonic() > deadline:
                raise RuntimeError("earlier connections stay open")
            time.sleep(0.01)
        self.call("DELETE", "/_test/connections")

    def most_connections(self):
        """The most connections open at once and the most requests in progress at once
        since count_connections()."""
        c = self.call("GET", "/_test/connections")
        return c["most"], c["mostRequests"]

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


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for_port(port, proc, what):
    """Waits until something accepts connections on the port (or the process ends)."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(what + " didn't start")


class Curl:
    """curl sending the interface's own requests, many at once (--parallel); the bearer
    token goes in its config file, never on a command line."""

    def __init__(self, server, token, cfg, hasher):
        self.server = server
        self.token = token
        self.cfg = cfg
        self.hasher = hasher  # computes the hashes that upload requests carry

    def run(self, entries, parallel):
        """Sends every entry (curl config keys), `parallel` at once; the seconds taken."""
        self.write_cfg(entries)
        t0 = time.monotonic()
        self.send(parallel)
        return time.monotonic() - t0

    def send(self, parallel):
        """Runs curl on the config file written last."""
        subprocess.run(["curl", "-sS", "--no-progress-meter", "--fail", "--create-dirs",
                        "--parallel", "--parallel-immediate", "--parallel-max", str(parallel),
                        "-H", "Expect:", "-K", self.cfg], check=True,
                       stdout=subprocess.DEVNULL)

    def write_cfg(self, entries):
        with open(os.open(self.cfg, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write('header = "Authorization: Bearer %s"\n' % self.token)
            for e in entries:
                for k, v in e.items():
                    f.write('%s = "%s"\n' % (k, v))
        return self.cfg

    def simple_upload_url(self, parent, name, path, digest=None):
        if digest is None:
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
        q = urllib.parse.urlencode({"space": "sync", "parentPath": parent, "name": name,
                                    "size": os.path.getsize(path), "mtime": OLD_MTIME_S * 1000,
                                    "onConflict": "fail", "sha256": digest})
        return self.server.url + "/api/v1/uploads/simple?" + q

    def content_url(self, item_id):
        return (self.server.url + "/api/v1/files/content?space=sync&id=" +
                urllib.parse.quote(item_id))

    def upload_tree(self, src, remote, parallel):
        """Simple uploads of every file of a two-level tree (folders made beforehand): the
        seconds taken, with the SHA-256 that each request carries computed in them, and
        those of the hashes alone."""
        self.server.mkdir(remote)
        files = []
        for d in sorted(os.listdir(src)):
            self.server.mkdir(remote + "/" + d)
            for name in sorted(os.listdir(os.path.join(src, d))):
                files.append((remote + "/" + d, name, os.path.join(src, d, name)))
        t0 = time.monotonic()
        digests = sha256_of_files(self.hasher, [p for _, _, p in files])
        hashed = time.monotonic() - t0
        self.write_cfg([{"url": self.simple_upload_url(parent, name, p, digests[p]),
                         "upload-file": p, "output": "/dev/null"} for parent, name, p in files])
        self.send(parallel)
        return time.monotonic() - t0, hashed

    def download_tree(self, remote, dest, parallel):
        entries = []
        for path, (item_id, _) in sorted(self.server.files_under(remote).items()):
            entries.append({"url": self.content_url(item_id),
                            "output": os.path.join(dest, path[len(remote) + 1:])})
        return self.run(entries, parallel)

    def upload_session(self, path, remote, parts_dir, part_size=8 * MIB):
        """The session upload as the engine sends it: create, the parts three at a time,
        complete. The part files are made before the clock starts; the SHA-256 that the
        request opening the session carries is computed in it.
        The seconds taken, and those of the hash alone."""
        self.server.mkdir(remote)
        size = os.path.getsize(path)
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
        digest = sha256_of_files(self.hasher, [path])[path]
        hashed = time.monotonic() - t0
        body = json.dumps({"parentPath": remote, "name": os.path.basename(path), "size": size,
                           "mtime": OLD_MTIME_S * 1000, "onConflict": "fail",
                           "sha256": digest}).encode()
        session = self.server.call("POST", "/api/v1/uploads?space=sync", body, auth)["upload"]
        sid = urllib.parse.quote(session["id"], safe="")
        base = self.server.url + "/api/v1/uploads/" + sid
        self.write_cfg([{"url": base + "/parts/%d?space=sync" % i, "upload-file": p,
                         "output": "/dev/null"} for i, p in enumerate(parts)])
        subprocess.run(["curl", "-sS", "--no-progress-meter", "--fail", "--parallel",
                        "--parallel-max", "3", "-H", "Expect:", "-K", self.cfg], check=True,
                       stdout=subprocess.DEVNULL)
        self.server.call("POST", "/api/v1/uploads/%s/complete?space=sync" % sid, b"", auth)
        took = time.monotonic() - t0
        shutil.rmtree(parts_dir)
        return took, hashed


def sha256_of_files(hasher, paths):
    """path -> SHA-256 (hex) of each file, by `hasher` (bench_sha256_files: OpenSSL, 1 MiB
    reads, four files at once)."""
    out = subprocess.run([hasher], input="".join(p + "\n" for p in paths), check=True,
                         capture_output=True, text=True).stdout
    return dict(line.split(" ", 1)[::-1] for line in out.splitlines())


class RcloneSftp:
    """rclone copying to and from `rclone serve sftp` on 127.0.0.1, configured as a user
    configures a remote (a section in its config file, which rclone completes with what
    it finds out about the server's shell). Over WebDAV, rclone 1.60 spaces every
    request of a backend at least 10 ms apart (its pacer, not configurable before 1.63),
    which caps it near 100 requests a second; SFTP has no such pacer."""

    def __init__(self, root, conf, transfers):
        os.makedirs(root, exist_ok=True)
        self.conf = conf
        self.transfers = transfers
        port = free_port()
        password = secrets.token_hex(16)
        # The password goes through the environment (RCLONE_<FLAG>), not a command line.
        self.server = subprocess.Popen(
            ["rclone", "--config", os.devnull, "serve", "sftp", root, "--addr",
             "127.0.0.1:%d" % port, "--user", "bench"],
            env=dict(os.environ, RCLONE_PASS=password),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        obscured = subprocess.run(["rclone", "obscure", "-"], input=password, text=True,
                                  capture_output=True, check=True).stdout.strip()
        with open(os.open(conf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write("[bench]\ntype = sftp\nhost = 127.0.0.1\nport = %d\nuser = bench\n"
                    "pass = %s\n" % (port, obscured))
        wait_for_port(port, self.server, "rclone serve sftp")

    def copy(self, src, dest):
        """`rclone copy` with `bench:` naming the server; the seconds taken."""
        t0 = time.monotonic()
        r = subprocess.run(["rclone", "--config", self.conf, "copy", src, dest,
                            "--transfers", str(self.transfers), "--checkers",
                            str(self.transfers)], capture_output=True, text=True)
        took = time.monotonic() - t0
        if r.returncode != 0:
            raise RuntimeError("rclone copy %s %s: %s" % (src, dest, r.stderr[-2000:]))
        return took

    def close(self):
        self.server.terminate()
        self.server.wait()
