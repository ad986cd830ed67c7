#!/usr/bin/env python3
"""zve-face watch on a real RTSP camera: GStreamer's RTSP server on the
loopback address playing a section of the packaged clip, behind a user and
password, with events on a mosquitto broker.

  - TCP: the server is killed in the middle and started again: the stream
    is reopened, a "gap" event is published, the man is named after it;
  - UDP: a server that speaks UDP only is watched with --rtsp-transport udp,
    and --rtsp-transport tcp is refused by it;
  - the password appears in no log line, events file or MQTT message;
  - serve --camera on the same camera (its URL from ZVE_FACE_CAMERA), cut off
    and started again: the outage is seen in /api/health (reconnecting, and
    since when) and on MQTT (availability "offline", then a "gap" event and
    "online"), with one log line each way and the password in none of them
    nor in the process list.

  test_rtsp.py ZVE_FACE WORK_DIR
"""
import http.client
import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import site_util as su  # noqa: E402

SECRET = "pw-k9Zq7"
SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rtsp_server.py")


def main():
    zve, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    clips, nets = su.needs(zve)
    try:
        import gi  # noqa: F401
        gi.require_version("GstRtspServer", "1.0")
    except (ImportError, ValueError):
        su.skip("needs python3-gi and gir1.2-gst-rtsp-server-1.0")
    os.makedirs(work, exist_ok=True)
    people = su.enrolled_folder(zve, os.path.join(work, "people"), clips, nets)
    clip = os.path.join(work, "camera.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-ss", "100", "-t", "10", "-i", os.path.join(clips, "franck.mp4"),
                    "-an", "-c:v", "libx264", "-preset", "ultrafast", "-g", "24", "-pix_fmt", "yuv420p", clip],
                   check=True)
    c = su.Checks()
    servers = []

    def serve(port, *options):
        p = subprocess.Popen([sys.executable, SERVER, clip, str(port), "--seconds", "90", *options],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        servers.append(p)
        if p.stdout.readline().strip() != "ready":
            raise RuntimeError("the RTSP server did not start")
        return p

    broker = su.Broker(work)
    sub = su.Subscriber(broker)
    try:
        # TCP, cut off after the man was named and started again 2 s later.
        port = su.free_port()
        url = f"rtsp://viewer:{SECRET}@127.0.0.1:{port}/camera"
        auth = ("--user", "viewer", "--password", SECRET)
        first = serve(port, "--protocols", "tcp", *auth)
        events_file = os.path.join(work, "rtsp.jsonl")
        watch = subprocess.Popen(
            [zve, "watch", "--quiet", "--rtsp-transport", "tcp", "--reconnect", "8", "--to", "12", "--events",
             events_file, "--mqtt", broker.url, "--camera-name", "door", url],
            cwd=people, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        named = lambda: any(json.loads(m)["event"] == "named" for m in sub.got("zve-face/door/events"))  # noqa: E731
        c.check("the man is named on the events topic", su.wait_for(named, 20))
        time.sleep(1)
        first.send_signal(signal.SIGKILL)
        first.wait()
        time.sleep(2)
        serve(port, "--protocols", "tcp", *auth)
        out, err = watch.communicate(timeout=60)
        c.check("watch ends with status 0 at --to", watch.returncode == 0, err)
        lines = [json.loads(line) for line in open(events_file)] if os.path.exists(events_file) else []
        gaps = [e for e in lines if e.get("event") == "gap"]
        c.check("one gap, reopened", len(gaps) == 1 and gaps[0]["reopened"] and gaps[0]["seconds"] >= 1.5, gaps)
        if gaps:
            after = [t["name"] for f in lines if "tracks" in f and f["frame"] > gaps[0]["frame"] for t in f["tracks"]]
            c.check("named Franck after the gap", after.count("Franck") > 10, after[:20])
        mqtt_events = [json.loads(m) for m in sub.got("zve-face/door/events")]
        mqtt_gaps = [e for e in mqtt_events if e["event"] == "gap"]
        c.check("the gap on the events topic", len(mqtt_gaps) == 1 and mqtt_gaps[0]["reopened"], mqtt_gaps)
        c.check("the stream was reopened (one line on stderr)", "reopened after" in err, err)
        c.check("the password is in no log line", SECRET not in out + err, err)
        c.check("the password is in no event", SECRET not in open(events_file).read() if lines else False)
        c.check("the password is in no MQTT message", all(SECRET not in p for _, p in sub.messages))
        c.check("the log shows the camera without its login", f"rtsp://***@127.0.0.1:{port}/camera" in err, err)

        # The server's camera on the same stream, cut off and started again.
        serve_log = os.path.join(work, "serve.log")
        with open(serve_log, "w") as log:
            server = subprocess.Popen(
                [zve, "serve", "--port", "0", "--rtsp-transport", "tcp", "--mqtt", broker.url, "--camera-name",
                 "gate"], cwd=people, stdout=subprocess.PIPE, stderr=log, text=True,
                env=dict(os.environ, ZVE_FACE_CAMERA=url))
        try:
            http_port = None
            deadline = time.time() + 30
            while http_port is None and time.time() < deadline and server.poll() is None:
                m = re.search(r"listening on http://[^:]+:(\d+)/", server.stdout.readline())
                http_port = int(m.group(1)) if m else None
            if http_port is None:
                raise RuntimeError("serve did not start: " + open(serve_log).read())

            def camera():
                conn = http.client.HTTPConnection("127.0.0.1", http_port, timeout=10)
                try:
                    conn.request("GET", "/api/health")
                    return json.loads(conn.getresponse().read())["camera"] or {}
                finally:
                    conn.close()

            def availability():
                got = sub.got("zve-face/gate/availability")
                return got[-1] if got else None

            streaming = lambda: camera().get("state") == "streaming" and camera()["frames"] > 10  # noqa: E731
            c.check("serve: the camera streams", su.wait_for(streaming, 30), camera())
            c.check("serve: the password is not on its command line",
                    SECRET not in open("/proc/%d/cmdline" % server.pid).read())
            servers[-1].send_signal(signal.SIGKILL)
            servers[-1].wait()
            c.check("serve: /api/health says it is reconnecting",
                    su.wait_for(lambda: camera().get("state") == "reconnecting", 15), camera())
            away = camera()
            c.check("... since when, and not running", not away["running"] and
                    re.match(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$", away["since"]), away)
            c.check("serve: availability offline on MQTT", su.wait_for(lambda: availability() == "offline", 10),
                    sub.got("zve-face/gate/availability"))
            time.sleep(2)
            serve(port, "--protocols", "tcp", *auth)
            c.check("serve: streaming again", su.wait_for(streaming, 40), camera())
            gate_gaps = lambda: [json.loads(m) for m in sub.got("zve-face/gate/events")  # noqa: E731
                                 if json.loads(m)["event"] == "gap"]
            c.check("serve: a gap event, reopened", su.wait_for(lambda: len(gate_gaps()) == 1, 10) and
                    gate_gaps()[0]["reopened"] and gate_gaps()[0]["seconds"] >= 1.5, gate_gaps())
            c.check("serve: availability online again", availability() == "online", sub.got("zve-face/gate/availability"))
        finally:
            server.send_signal(signal.SIGTERM)
            server.wait(20)
        serve_err = open(serve_log).read()
        c.check("serve: one log line when it dropped",
                serve_err.count("stopped delivering frames; reconnecting") == 1, serve_err)
        c.check("serve: one log line when it came back", serve_err.count("streaming again after") == 1, serve_err)
        c.check("serve: the password is in no log line", SECRET not in serve_err, serve_err)
        c.check("serve: the log names the camera without its login", f"'rtsp://***@127.0.0.1:{port}/camera'"
                in serve_err, serve_err)
        c.check("serve: the password is in no MQTT message", all(SECRET not in p for _, p in sub.messages))

        # A camera that cannot be opened at all: said once, without the password.
        nowhere = subprocess.Popen([zve, "serve", "--port", "0", "--camera",
                                    f"rtsp://viewer:{SECRET}@127.0.0.1:{su.free_port()}/camera"],
                                   cwd=people, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            line = ""
            deadline = time.time() + 30
            while "camera" not in line and time.time() < deadline and nowhere.poll() is None:
                line = nowhere.stderr.readline()
        finally:
            nowhere.send_signal(signal.SIGTERM)
            rest = nowhere.communicate(timeout=20)[1]
        c.check("serve: a camera that cannot be opened is said once, without its password",
                "cannot be opened" in line and "rtsp://***@" in line and SECRET not in line + rest, line + rest)

        # A wrong password: refused, and not shown either.
        wrong = subprocess.run([zve, "watch", "--quiet", "--to", "2", url.replace(SECRET, SECRET + "x")],
                               cwd=people, capture_output=True, text=True, timeout=60)
        c.check("a refused login ends with status 1", wrong.returncode == 1, wrong.stderr)
        c.check("... without the password in its message", SECRET not in wrong.stderr, wrong.stderr)

        # UDP only: --rtsp-transport udp plays it, tcp is refused.
        udp_port = su.free_port()
        serve(udp_port, "--protocols", "udp")
        udp_url = f"rtsp://127.0.0.1:{udp_port}/camera"
        udp = subprocess.run([zve, "watch", "--rtsp-transport", "udp", "--to", "4", "--events",
                              os.path.join(work, "udp.jsonl"), udp_url],
                             cwd=people, capture_output=True, text=True, timeout=60)
        udp_lines = [json.loads(line) for line in open(os.path.join(work, "udp.jsonl"))] if udp.returncode == 0 else []
        udp_names = {t["name"] for f in udp_lines if "tracks" in f for t in f["tracks"] if t["name"]}
        c.check("UDP: frames arrive and the man is named", udp_names == {"Franck"}, udp.stderr)
        # FFmpeg's reason is its own log line: shown with --verbose.
        tcp = subprocess.run([zve, "watch", "--verbose", "--rtsp-transport", "tcp", "--to", "2", udp_url],
                             cwd=people, capture_output=True, text=True, timeout=60)
        c.check("a UDP-only camera refuses --rtsp-transport tcp", tcp.returncode == 1 and "Unsupported transport"
                in tcp.stderr, tcp.stderr)
    finally:
        for p in servers:
            p.kill()
            p.wait()
        sub.stop()
        broker.stop()
    return c.status()


if __name__ == "__main__":
    sys.exit(main())
