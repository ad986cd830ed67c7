#!/usr/bin/env python3
"""A site of three boards: three `zve-face serve` processes, each with a
working folder of its own and the packaged clip as its camera (a section of
franck.mp4 where he comes and goes), and one mosquitto broker, all on free
loopback ports.

  - the man is enrolled on the first board only; --gallery-sync spreads the
    gallery and all three name him on their events topics;
  - a board killed outright turns "offline" (its last will), and "online"
    again after a restart, with its gallery kept;
  - the broker stopped for 10 s: no board crashes, each logs one line, and
    the events resume once it is back.

Prints the time the gallery took to reach the boards (enrolment answered to
the first "named" event of each).

  test_site_boards.py ZVE_FACE WORK_DIR
"""
import json
import os
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import site_util as su  # noqa: E402


class Board:
    def __init__(self, zve, folder, name, clip, broker):
        self.zve, self.folder, self.name, self.clip, self.broker = zve, folder, name, clip, broker
        self.port = su.free_port()
        self.log = os.path.join(os.path.dirname(folder), f"{name}.log")
        open(self.log, "w").close()  # this run's lines only; a restart adds to them
        self.process = None

    def start(self):
        self.process = subprocess.Popen(
            [self.zve, "serve", "--port", str(self.port), "--camera", self.clip, "--mqtt", self.broker.url,
             "--camera-name", self.name, "--gallery-sync"],
            cwd=self.folder, stdout=open(self.log, "a"), stderr=subprocess.STDOUT)
        return su.wait_for(lambda: self.health().get("ready") is True, 60, 0.2)

    def health(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/api/health", timeout=2) as r:
                return json.load(r)
        except OSError:
            return {}

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def stop(self, sig=signal.SIGTERM):
        if self.alive():
            self.process.send_signal(sig)
            self.process.wait(timeout=30)
        return self.process.returncode

    def text(self):
        return open(self.log, errors="replace").read()


def enrol(board, pictures):
    boundary = "zve-face-site-test"
    body = b""
    for p in pictures:
        body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"pictures\"; filename=\"{os.path.basename(p)}\""
                 f"\r\nContent-Type: image/jpeg\r\n\r\n").encode() + open(p, "rb").read() + b"\r\n"
    body += f"--{boundary}--\r\n".encode()
    request = urllib.request.Request(f"http://127.0.0.1:{board.port}/api/enrol?name=Franck&label=0", data=body,
                                     headers={"Content-Type": f"multipart/form-data; boundary={boundary}",
                                              "Idempotency-Key": os.urandom(16).hex()})
    with urllib.request.urlopen(request, timeout=60) as r:
        return json.load(r)


def post(board, path, body):
    request = urllib.request.Request(f"http://127.0.0.1:{board.port}{path}", data=body.encode(),
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=30) as r:
            return r.status, json.load(r)
    except urllib.error.HTTPError as e:
        return e.code, json.load(e)


def events(sub, board, since=0):
    return [json.loads(p) for p in sub.got(f"zve-face/{board.name}/events")[since:]]


def named_franck(sub, board, since=0):
    return any(e["event"] == "named" and e.get("name") == "Franck" for e in events(sub, board, since))


def main():
    zve, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    clips, nets = su.needs(zve)
    os.makedirs(work, exist_ok=True)
    # He is in view for 6 s, then nobody for 3 s: the camera loops over it,
    # so each board's events come and go all the time.
    clip = os.path.join(work, "camera.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-ss", "100", "-t", "6", "-i", os.path.join(clips, "franck.mp4"),
                    "-f", "lavfi", "-t", "3", "-i", "color=c=gray:s=360x288:r=24", "-filter_complex",
                    "[0:v]fps=24,setsar=1[a];[1:v]setsar=1[b];[a][b]concat=n=2:v=1[v]", "-map", "[v]",
                    "-c:v", "libx264", "-preset", "ultrafast", "-g", "24", "-pix_fmt", "yuv420p", clip], check=True)
    pictures = su.franck_pictures(clips)
    c = su.Checks()
    broker = su.Broker(work)
    subs = [su.Subscriber(broker)]
    boards = [Board(zve, su.folder(os.path.join(work, f"board{i}"), nets), f"board{i}", clip, broker)
              for i in (1, 2, 3)]
    try:
        c.check("three boards start", all(b.start() for b in boards))
        sub = subs[0]
        c.check("each is online", su.wait_for(
            lambda: all("online" in sub.got(f"zve-face/{b.name}/availability") for b in boards), 10))

        # One enrolment, on the first board; the gallery spreads by itself.
        answer = enrol(boards[0], pictures)
        enrolled = time.monotonic()
        c.check("enrolled on board1", answer.get("label") == 0, answer)
        reached = {}

        def all_named():
            for b in boards:
                if b.name not in reached and named_franck(sub, b):
                    reached[b.name] = time.monotonic() - enrolled
            return len(reached) == 3

        c.check("all three name him on their events topics", su.wait_for(all_named, 40), reached)
        for b in boards[1:]:
            people = json.load(urllib.request.urlopen(f"http://127.0.0.1:{b.port}/api/people", timeout=5))["people"]
            c.check(f"{b.name} holds the gallery", [(p["label"], p["name"]) for p in people] == [(0, "Franck")], people)
        print("gallery reached the boards (enrolment answered to their first 'named' event): " +
              ", ".join(f"{n} {s:.1f} s" for n, s in sorted(reached.items())), flush=True)

        # A board killed outright: its last will; then back, with its gallery.
        victim = boards[1]
        topic = f"zve-face/{victim.name}/availability"
        victim.stop(signal.SIGKILL)
        c.check("a killed board turns offline", su.wait_for(lambda: sub.got(topic)[-1:] == ["offline"], 20),
                sub.got(topic))
        seen = len(events(sub, victim))
        c.check("it starts again", victim.start())
        c.check("... online again", su.wait_for(lambda: sub.got(topic)[-1:] == ["online"], 10), sub.got(topic))
        c.check("... and names him", su.wait_for(lambda: named_franck(sub, victim, seen), 30))

        # The broker away for 10 s.
        broker.stop()
        subs[0].stop()
        frames = [b.health().get("camera", {}).get("frames", 0) for b in boards]
        time.sleep(10)
        c.check("no board crashed while the broker was away", all(b.alive() for b in boards))
        later = [b.health().get("camera", {}).get("frames", 0) for b in boards]
        c.check("recognition went on meanwhile", all(n > f + 10 for f, n in zip(frames, later)), (frames, later))
        broker.start()
        sub = su.Subscriber(broker)
        subs.append(sub)
        c.check("events resume on every board", su.wait_for(
            lambda: all(any(e["event"] in ("appeared", "named") for e in events(sub, b)) for b in boards), 45))
        for b in boards:
            log = b.text()
            lost = log.count("the connection was lost")
            c.check(f"{b.name} logged the outage once and the return once",
                    lost == 1 and log.count("is back") == 1, log[-600:])
        # The bundle over HTTP: export from one board, refusals and a merge on another.
        with urllib.request.urlopen(f"http://127.0.0.1:{boards[0].port}/api/people/export", timeout=10) as r:
            bundle = r.read().decode()
        exported = json.loads(bundle)
        c.check("GET /api/people/export: the bundle",
                exported["format"] == "zve-face gallery" and [p["name"] for p in exported["people"]] == ["Franck"])
        target = boards[2]
        before = open(os.path.join(target.folder, "ruvo", "omz_data", "face_features.txt"), "rb").read()
        other_net = json.loads(bundle)
        other_net["networks"]["embedding"] = "0" * 64
        clash = json.loads(bundle)
        clash["people"][0]["name"] = "Someone Else"
        for what, body, query, status, words in [
                ("a truncated bundle", bundle[: len(bundle) // 2], "", 422, "truncated"),
                ("another network's bundle", json.dumps(other_net), "", 422, "another embedding network"),
                ("a label clash", json.dumps(clash), "", 409, "label 0 is 'Franck' here"),
        ]:
            answer = post(target, "/api/people/import" + query, body)
            c.check(f"POST /api/people/import, {what}: {status}",
                    answer[0] == status and words in answer[1].get("error", ""), answer)
        c.check("... the folder unchanged",
                open(os.path.join(target.folder, "ruvo", "omz_data", "face_features.txt"), "rb").read() == before)
        status, answer = post(target, "/api/people/import?new_labels=1", json.dumps(clash))
        c.check("a clash with new_labels=1: a new label", status == 200 and answer["relabelled"] == [
            {"from": 0, "to": 1}] and answer["people"] == 2, answer)
        c.check("... and that change reaches the other boards", su.wait_for(
            lambda: len(json.load(urllib.request.urlopen(f"http://127.0.0.1:{boards[0].port}/api/people",
                                                         timeout=5))["people"]) == 2, 20))
        c.check("every board stops cleanly", all(b.stop() == 0 for b in boards))
        c.check("... each offline", su.wait_for(
            lambda: all(sub.got(f"zve-face/{b.name}/availability")[-1:] == ["offline"] for b in boards), 10))
    finally:
        for b in boards:
            b.stop(signal.SIGKILL)
        for s in subs:
            s.stop()
        broker.stop()
    return c.status()


if __name__ == "__main__":
    sys.exit(main())
