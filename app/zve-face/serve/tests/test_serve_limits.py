"""What a client cannot do to zve-face serve, on a free loopback port: the
protocol refusals answered at once, the Host and token checks made at the
head, slow and silent clients that hold no thread, the connection limit per
address, and the server's peak memory under the largest requests the
default limits allow.

usage: test_serve_limits.py ZVE_FACE_BINARY  (ZVE_NETWORKS_DIR, ZVE_PHOTOS_DIR set)
"""

import concurrent.futures
import os
import re
import select
import socket
import struct
import sys
import threading
import time
import unittest
import zlib

from serve_harness import Server, SharedServer, inputs, multipart, read

BINARY = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else ""
NETS, PHOTOS = inputs()
CLM = os.path.join(PHOTOS, "clmtrackr")
AT_ONCE = 1.0  # seconds: an answer "at once", with room for a loaded machine
PEAK_RSS_MB = 600  # the documented bound on the default limits


def grey_png(side):
    """A grey PNG of side x side pixels: small on the wire, large decoded."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    row = b"\x00" + b"\x80" * (3 * side)
    packer = zlib.compressobj(9)
    idat = b"".join(packer.compress(row) for _ in range(side)) + packer.flush()
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", idat) + chunk(b"IEND", b""))


def connect(server, timeout=10):
    s = socket.create_connection(("127.0.0.1", server.port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def answer_of(sock, timeout=10):
    """(status, headers as a dict with lower-case names, body) of one answer; the
    interim 100 Continue is returned as it is."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        part = sock.recv(65536)
        if not part:
            break
        data += part
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and len(lines[0].split()) > 1 else 0
    headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        part = sock.recv(65536)
        if not part:
            break
        body += part
    return status, headers, body[:length], body[length:]


def exchange(server, raw, timeout=10):
    """Sends raw bytes and returns (status, headers, body, seconds to the answer)."""
    with connect(server, timeout) as s:
        start = time.monotonic()
        s.sendall(raw)
        status, headers, body, _ = answer_of(s, timeout)
        return status, headers, body, time.monotonic() - start


class Protocol(SharedServer, unittest.TestCase):
    """One server on the default limits; every refusal comes at once."""

    server_args = (BINARY, NETS)

    def test_refusals_at_once(self):
        host = b"Host: 127.0.0.1\r\n"
        post = b"POST /api/identify HTTP/1.1\r\n" + host
        cases = [
            ("unknown method", b"BREW /api/health HTTP/1.1\r\n" + host + b"\r\n", 405),
            ("9 KB header", b"GET /api/health HTTP/1.1\r\n" + host + b"X-Big: " + b"a" * 9000 + b"\r\n\r\n", 431),
            ("9 KB header still coming", b"GET /api/health HTTP/1.1\r\n" + host + b"X-Big: " + b"a" * 9000, 431),
            ("9 KB request line", b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n", 414),
            ("negative Content-Length", post + b"Content-Type: image/jpeg\r\nContent-Length: -1\r\n\r\n", 400),
            ("Content-Length and Transfer-Encoding", post + b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400),
            ("two Content-Lengths", post + b"Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 400),
            ("a transfer coding other than chunked", post + b"Transfer-Encoding: gzip\r\n\r\n", 501),
            ("Content-Length above the limit", post + b"Content-Type: image/jpeg\r\nContent-Length: 9000000000\r\n\r\n", 413),
            ("a chunk above the limit", post + b"Content-Type: image/jpeg\r\nTransfer-Encoding: chunked\r\n\r\n9000000\r\n", 413),
            ("malformed chunk size", post + b"Content-Type: image/jpeg\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400),
            ("not HTTP", b"hello there\r\n\r\n", 400),
            ("folded header", b"GET /api/health HTTP/1.1\r\n" + host + b"X-A: 1\r\n b\r\n\r\n", 400),
            ("another site's Host", b"GET /api/people HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n", 403),
            ("another site's Host with a port", b"GET /api/people HTTP/1.1\r\nHost: elsewhere.example:8080\r\n\r\n",
             403),
            ("a page of another site", b"GET /api/people HTTP/1.1\r\n" + host +
             b"Origin: http://elsewhere.example\r\n\r\n", 403),
        ]
        for what, raw, expected in cases:
            with self.subTest(what):
                status, headers, body, took = exchange(self.server, raw)
                self.assertEqual(status, expected, body)
                self.assertLess(took, AT_ONCE)
                self.assertIn(b'"error"', body)
                self.assertEqual(headers.get("connection"), "close")
                if expected == 405:
                    self.assertEqual(headers.get("allow"), "GET, HEAD, POST, PUT, DELETE")
        # The page itself is for any Host; the loopback names pass.
        for host_name in (b"localhost:8080", b"[::1]:1", b"127.0.0.1"):
            status, _, _, _ = exchange(self.server, b"GET /api/health HTTP/1.1\r\nHost: " + host_name + b"\r\n\r\n")
            self.assertEqual(status, 200, host_name)
        self.assertEqual(exchange(self.server, b"GET / HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n")[0], 200)

    def test_chunked_upload_stopped_at_the_limit(self):
        # 1 MB chunks, as a client streaming 300 MB would send them: 413 as soon
        # as the chunk that passes 8 MB is announced, the rest never read.
        chunk = b"%x\r\n" % (1 << 20) + b"\xff" * (1 << 20) + b"\r\n"
        with connect(self.server, timeout=10) as s:
            s.sendall(b"POST /api/identify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: image/jpeg\r\n"
                      b"Transfer-Encoding: chunked\r\n\r\n")
            sent = 0
            while sent < 300 and not select.select([s], [], [], 0)[0]:
                try:
                    s.sendall(chunk)
                    sent += 1
                except OSError:  # the server stopped reading and closed
                    break
            status, _, body, _ = answer_of(s)
        self.assertEqual(status, 413, body)
        self.assertIn(b"at most 8 MB", body)
        self.assertLess(sent, 40, "the server read far past the limit")
        self.assertEqual(self.server.request("GET", "/api/health").status, 200)

    def test_a_good_chunked_upload_and_expect_continue(self):
        picture = read(os.path.join(CLM, "audrey.jpg"))
        expected = self.server.identify(picture).json
        body = b"".join(b"%x\r\n" % len(picture[i:i + 1000]) + picture[i:i + 1000] + b"\r\n"
                        for i in range(0, len(picture), 1000)) + b"0\r\n\r\n"
        with connect(self.server) as s:
            s.sendall(b"POST /api/identify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: image/jpeg\r\n"
                      b"Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n")
            status, _, _, rest = answer_of(s)
            self.assertEqual((status, rest), (100, b""))
            s.sendall(body)
            status, _, answer, _ = answer_of(s)
            while status == 100:
                status, _, answer, _ = answer_of(s)
        self.assertEqual(status, 200, answer)
        import json
        self.assertEqual(json.loads(answer), expected)

    def test_pipelined_requests_on_one_connection(self):
        one = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        with connect(self.server) as s:
            s.sendall(one + one + b"GET /api/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            data = b""
            deadline = time.monotonic() + 10
            while data.count(b"HTTP/1.1 ") < 3 or not data.endswith(b"}"):
                self.assertLess(time.monotonic(), deadline, data)
                data += s.recv(65536)
        statuses = [int(code) for code in re.findall(rb"HTTP/1\.1 (\d{3}) ", data)]
        self.assertEqual(statuses, [200, 200, 404], data)

    def test_slow_and_silent_clients_hold_no_thread(self):
        # Twelve connections each sending a header line every 2 s, twelve that
        # announce a body and send none: health and pictures are still answered
        # within a second, all along.
        slow = [connect(self.server) for _ in range(12)]
        stop = threading.Event()

        def trickle():
            for s in slow:
                s.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            n = 0
            while not stop.wait(2):
                n += 1
                for s in slow:
                    try:
                        s.sendall(b"X-Slow-%d: 1\r\n" % n)
                    except OSError:
                        pass

        feeder = threading.Thread(target=trickle)
        feeder.start()
        try:
            picture = read(os.path.join(CLM, "audrey.jpg"))
            worst = 0.0
            for _ in range(6):
                start = time.monotonic()
                a = self.server.request("GET", "/api/health", timeout=5)
                worst = max(worst, time.monotonic() - start)
                self.assertEqual(a.status, 200)
                self.assertEqual(self.server.identify(picture, timeout=5).status, 200)
                time.sleep(1)
            self.assertLess(worst, AT_ONCE)
        finally:
            stop.set()
            feeder.join()
            for s in slow:
                s.close()

    def test_content_length_without_body(self):
        # Twelve requests announce 1000 bytes and send none: they wait in the
        # front, not in a thread, and end in 408 after the body's idle time.
        held = [connect(self.server) for _ in range(12)]
        for s in held:
            s.sendall(b"POST /api/identify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: image/jpeg\r\n"
                      b"Content-Length: 1000\r\n\r\n")
        try:
            picture = read(os.path.join(CLM, "audrey.jpg"))
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                started = time.monotonic()
                statuses = list(pool.map(lambda _: self.server.identify(picture, timeout=5).status, range(8)))
                took = time.monotonic() - started
            self.assertTrue(set(statuses) <= {200, 503} and 200 in statuses, statuses)
            self.assertLess(took, 4)
            start = time.monotonic()
            status, _, body, _ = answer_of(held[0], timeout=15)
            self.assertEqual(status, 408, body)
            self.assertLess(time.monotonic() - start, 8)
        finally:
            for s in held:
                s.close()

    def test_connections_per_address(self):
        # Connections of the tests before may take a moment to close (a refused
        # one is read for up to a second): let them, so that these 16 are all.
        time.sleep(1.5)
        idle = [connect(self.server) for _ in range(16)]
        try:
            time.sleep(0.2)
            status, _, body, took = exchange(self.server, b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertEqual(status, 503, body)
            self.assertIn(b"too many connections", body)
            self.assertLess(took, AT_ONCE)
        finally:
            for s in idle:
                s.close()
        deadline = time.monotonic() + 5
        while self.server.request("GET", "/api/health").status != 200 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.server.request("GET", "/api/health").status, 200)


class TokenAtTheHead(unittest.TestCase):
    def test_refused_before_the_body(self):
        # A server on another address has a token: a request without it is
        # answered 401 as soon as its head is complete, its 5 MB body never sent.
        with Server(BINARY, NETS, bind="127.0.0.2") as s:
            with socket.create_connection(("127.0.0.2", s.port), timeout=10) as c:
                start = time.monotonic()
                c.sendall(b"POST /api/identify HTTP/1.1\r\nHost: 127.0.0.2\r\nContent-Type: image/jpeg\r\n"
                          b"Content-Length: 5000000\r\n\r\n")
                status, headers, body, _ = answer_of(c)
                self.assertEqual(status, 401, body)
                self.assertEqual(headers.get("www-authenticate"), "Bearer")
                self.assertLess(time.monotonic() - start, AT_ONCE)


class Memory(unittest.TestCase):
    def test_peak_under_the_largest_requests(self):
        # Pictures just under --max-pixels (4898 x 4898, 72 MB decoded, 70 KB
        # sent), 40 to an enrolment, two enrolments and a 300 MB chunked upload
        # at once: one picture is decoded at a time, the upload is refused at
        # its limit, and the peak stays under the documented bound.
        big = grey_png(4898)
        form, ctype = multipart([("p%d" % i, "big%d.png" % i, "image/png", big) for i in range(40)])
        self.assertLess(len(form), 8 << 20)
        with Server(BINARY, NETS) as s:
            at_rest = s.peak_rss_mb()

            def enrol(name):
                return s.enrol(name, [("big%d.png" % i, "image/png", big) for i in range(40)], timeout=240).status

            def chunked_flood():
                chunk = b"%x\r\n" % (1 << 20) + b"\x00" * (1 << 20) + b"\r\n"
                with connect(s, timeout=30) as c:
                    c.sendall(b"POST /api/identify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: image/png\r\n"
                              b"Transfer-Encoding: chunked\r\n\r\n")
                    try:
                        for _ in range(300):
                            c.sendall(chunk)
                    except OSError:
                        pass
                    try:
                        return answer_of(c)[0]
                    except OSError:
                        return "reset"

            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                enrolments = [pool.submit(enrol, n) for n in ("Big", "Bigger")]
                flood = pool.submit(chunked_flood)
                identified = pool.submit(lambda: s.identify(big, "image/png", timeout=240).status)
                statuses = [f.result() for f in enrolments]
                # A face-free picture: nothing enrolled, after every picture was looked at.
                self.assertEqual(statuses, [422, 422])
                self.assertIn(flood.result(), (413, "reset"))
                self.assertEqual(identified.result(), 200)
            peak = s.peak_rss_mb()
            print("peak RSS %.0f MB (%.0f MB at rest)" % (peak, at_rest))
            self.assertLess(peak, PEAK_RSS_MB)


if __name__ == "__main__":
    if not BINARY:
        sys.exit(__doc__)
    unittest.main(verbosity=2)
