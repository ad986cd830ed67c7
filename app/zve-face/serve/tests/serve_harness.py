"""Starts `zve-face serve` for a test: a fresh working folder, a free
loopback port, and a server that dies with the test (SIGKILL when the test
process goes, whatever way it goes)."""

import ctypes
import http.client
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests
DETECTION_DIR = "/home/ubuntu/models"
DETECTION_FILES = ["p%d_det1.zve" % i for i in range(1, 6)] + ["r_det2.zve", "o_det3.zve"]
EMBEDDING_FILES = ["LightenedCNN_deploy_O1.zve", "fc_weight.bin", "fc_bias.bin"]


def inputs():
    """(networks folder, photos folder), or exit with SKIP naming what is missing."""
    nets = os.environ.get("ZVE_NETWORKS_DIR", "")
    photos = os.environ.get("ZVE_PHOTOS_DIR", "")
    missing = []
    if not nets or not all(os.path.isfile(os.path.join(nets, "ruvo", f)) for f in EMBEDDING_FILES):
        missing.append("ZVE_NETWORKS_DIR with ruvo/ (embedding network and parameters)")
    if not all(os.path.isfile(os.path.join(DETECTION_DIR, f)) for f in DETECTION_FILES):
        missing.append("the detection networks in " + DETECTION_DIR)
    if not photos or not os.path.isdir(os.path.join(photos, "clmtrackr")):
        missing.append("ZVE_PHOTOS_DIR with clmtrackr/")
    if missing:
        print("skipped: needs " + "; ".join(missing))
        sys.exit(SKIP)
    return nets, photos


def _die_with_parent():
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def multipart(parts):
    """parts: [(field, filename, content type, bytes)] -> (body, content type)."""
    boundary = "zve" + uuid.uuid4().hex
    body = b""
    for field, filename, ctype, data in parts:
        body += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                 "Content-Type: %s\r\n\r\n" % (boundary, field, filename, ctype)).encode() + data + b"\r\n"
    body += ("--%s--\r\n" % boundary).encode()
    return body, "multipart/form-data; boundary=" + boundary


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body
        ctype = headers.get("Content-Type", "")
        self.json = json.loads(body) if ctype.startswith("application/json") and body else None

    def __repr__(self):
        return "HTTP %d %r" % (self.status, self.json if self.json is not None else self.body[:80])


class Server:
    """zve-face serve in a temporary folder (or `folder`), on a free port."""

    def __init__(self, binary, nets, *args, bind="127.0.0.1", token=None, folder=None, wait_ready=True,
                 env=None, terminal=None):
        """terminal: a pty's file descriptor to take the server's stderr instead of a file."""
        self.folder = folder or tempfile.mkdtemp(prefix="zve_serve_test_")
        self.own_folder = folder is None
        ruvo = os.path.join(self.folder, "ruvo")
        os.makedirs(ruvo, exist_ok=True)
        for f in EMBEDDING_FILES:
            link = os.path.join(ruvo, f)
            if not os.path.exists(link):
                os.symlink(os.path.join(os.path.abspath(nets), "ruvo", f), link)
        self.bind = bind
        self.token = token or (env or {}).get("ZVE_FACE_TOKEN")
        if token:
            args = ("--token", token) + args
        self.stderr_path = os.path.join(self.folder, "serve.stderr")
        self.stdout_lines = []
        self.token_file = None
        stderr = open(self.stderr_path, "w")
        self.proc = subprocess.Popen([binary, "serve", "--bind", bind, "--port", "0"] + list(args),
                                     cwd=self.folder, stdout=subprocess.PIPE,
                                     stderr=terminal if terminal is not None else stderr, text=True,
                                     env=dict(os.environ, **(env or {})), preexec_fn=_die_with_parent)
        stderr.close()
        self.port = None
        deadline = time.time() + 30
        while self.port is None:
            line = self._line(deadline)
            m = re.search(r"listening on http://\[?[^\s\]]+\]?:(\d+)/", line)
            if m:
                self.port = int(m.group(1))
        # The library prints on stdout (a line per enrolment): keep reading it,
        # or the pipe fills and the worker blocks.
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()
        if wait_ready:
            self.wait_ready()

    def _line(self, deadline):
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("zve-face serve ended (status %d): %s" % (self.proc.returncode, self.stderr()))
            ready, _, _ = select.select([self.proc.stdout], [], [], max(0.0, deadline - time.time()))
            if not ready:
                raise RuntimeError("zve-face serve did not start in time: " + self.stderr())
            line = self.proc.stdout.readline()
            self._seen(line)
            return line

    def _seen(self, line):
        # A token the server made is written to a file, not to its output.
        self.stdout_lines.append(line)
        m = re.search(r"token written to (\S+)", line)
        if m:
            self.token_file = os.path.join(self.folder, m.group(1))
            with open(self.token_file) as f:
                self.token = f.read().strip()

    def _drain(self):
        for line in self.proc.stdout:
            self._seen(line)

    def stderr(self):
        with open(self.stderr_path) as f:
            return f.read()

    def wait_ready(self, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            a = self.request("GET", "/api/health", token=self.token)
            if a.status == 200 and a.json["ready"]:
                return a.json
            time.sleep(0.1)
        raise RuntimeError("zve-face serve not ready in time: " + self.stderr())

    def request(self, method, path, body=None, content_type=None, token=None, headers=None, timeout=60):
        conn = http.client.HTTPConnection(self.bind, self.port, timeout=timeout)
        h = dict(headers or {})
        if content_type:
            h["Content-Type"] = content_type
        if token:
            h["Authorization"] = "Bearer " + token
        try:
            conn.request(method, path, body=body, headers=h)
            res = conn.getresponse()
            return Answer(res.status, dict(res.getheaders()), res.read())
        finally:
            conn.close()

    def identify(self, data, content_type="image/jpeg", **kw):
        return self.request("POST", "/api/identify", data, content_type, **kw)

    def enrol(self, name, pictures, label=None, key=None, query="", **kw):
        """pictures: [(filename, content type, bytes)]; key: the Idempotency-Key (a new one by default)."""
        from urllib.parse import quote
        body, ctype = multipart([("p%d" % i, n, t, d) for i, (n, t, d) in enumerate(pictures)])
        path = "/api/enrol?name=" + quote(name, safe="")
        if label is not None:
            path += "&label=%s" % label
        headers = dict(kw.pop("headers", None) or {})
        headers.setdefault("Idempotency-Key", key or uuid.uuid4().hex)
        return self.request("POST", path + query, body, ctype, headers=headers, **kw)

    def _status_kb(self, field):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return -1

    def rss_kb(self):
        return self._status_kb("VmRSS")

    def peak_rss_mb(self):
        """The most memory the server has held resident so far, in MB (-1 unread)."""
        kb = self._status_kb("VmHWM")
        return kb / 1024.0 if kb >= 0 else -1.0

    def stop(self):
        if self.proc.stdout.closed:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)
        self.proc.stdout.close()
        # SIGTERM ends the server with status 0; anything else (a crash, a
        # sanitizer's report at exit) fails the test.
        status, log = self.proc.returncode, self.stderr()
        if self.own_folder:
            shutil.rmtree(self.folder, ignore_errors=True)
        if status != 0:
            raise RuntimeError("zve-face serve ended with status %d:\n%s" % (status, log[-4000:]))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class SharedServer:
    """A mixin for a unittest.TestCase whose tests share one server, started
    once for the class with the arguments `server_args` (binary, networks, ...)."""

    server_args = ()

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = Server(*cls.server_args)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        super().tearDownClass()


def read(path):
    with open(path, "rb") as f:
        return f.read()
