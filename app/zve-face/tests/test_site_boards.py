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
    the events resume once it is back;
  - the broker runs with docs/site.md's password file and ACL: strangers can
    neither read nor write the gallery topic, a board's login publishing an
    unsealed bundle or an old sealed one changes no board;
  - a rename, a removal and a rejection ("not this person") made on one
    board reach the others, and a board that joins later takes the gallery,
    rejections included, from the retained message.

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
import urllib.parse
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import site_util as su  # noqa: E402


BOARD_PASSWORD = "s/e#c?ret%"  # characters a URL reserves
HUB_PASSWORD = "hub-pass"


def documented_broker(work):
    """mosquitto.conf and the ACL as docs/site.md gives them, the paths moved
    to work; the password file made by mosquitto_passwd."""
    doc = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "docs", "site.md")).read()

    def block(first):
        lines = doc.split("\n")
        start = lines.index("    " + first)
        out = []
        for line in lines[start + 1:]:
            if not line.strip():
                break
            out.append(line[4:])
        return "\n".join(out) + "\n"

    acl = os.path.join(work, "zve-face.acl")
    open(acl, "w").write(block("# /etc/mosquitto/zve-face.acl"))
    passwd = os.path.join(work, "zve-face.passwd")
    subprocess.run(["mosquitto_passwd", "-b", "-c", passwd, "board", BOARD_PASSWORD], check=True)
    subprocess.run(["mosquitto_passwd", "-b", passwd, "homeassistant", HUB_PASSWORD], check=True)
    os.chmod(passwd, 0o600)
    return block("# /etc/mosquitto/conf.d/zve-face.conf").replace("/etc/mosquitto/", work + "/")


def retained_gallery(broker, login=()):
    """The retained message on the gallery topic, as this login sees it ("" for none)."""
    r = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", "zve-face/gallery", "-C",
                        "1", "-W", "3", "-N", *su.login_args(login)], capture_output=True, text=True, timeout=10)
    return r.stdout


def publish(broker, payload, login=()):
    return subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", "zve-face/gallery", "-r",
                           "-q", "1", "-s", *su.login_args(login)], input=payload, capture_output=True, text=True,
                          timeout=10).returncode


def people_of(board):
    with urllib.request.urlopen(f"http://127.0.0.1:{board.port}/api/people", timeout=5) as r:
        return [(p["label"], p["name"]) for p in json.load(r)["people"]]


def rejections_of(board):
    """The labels of the board's rejections, one per rejected embedding."""
    path = os.path.join(board.folder, "ruvo", "omz_data", "visitors", "rejections.txt")
    return [line.split()[0] for line in open(path)] if os.path.exists(path) else []


def change(board, method, path, body=None):
    request = urllib.request.Request(f"http://127.0.0.1:{board.port}{path}", method=method,
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=60) as r:
        return r.status


class Board:
    def __init__(self, zve, folder, name, clip, broker, mqtt=None):
        self.zve, self.folder, self.name, self.clip, self.broker = zve, folder, name, clip, broker
        self.mqtt = mqtt or ["--mqtt", broker.url]
        self.port = su.free_port()
        self.log = os.path.join(os.path.dirname(folder), f"{name}.log")
        open(self.log, "w").close()  # this run's lines only; a restart adds to them
        self.process = None

    def start(self):
        camera = ["--camera", self.clip] if self.clip else []
        self.process = subprocess.Popen(
            [self.zve, "serve", "--port", str(self.port), *camera, *self.mqtt, "--camera-name", self.name,
             "--gallery-sync", "--gallery-key", os.path.join(os.path.dirname(self.folder), "site.key")],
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
                                              "Idempotency-Key": str(uuid.uuid4())})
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
    broker = su.Broker(work, extra=documented_broker(work), anonymous=False)
    key = os.path.join(work, "site.key")
    open(key, "w").write(os.urandom(32).hex() + "\n")
    os.chmod(key, 0o600)
    password_file = os.path.join(work, "board.pw")
    open(password_file, "w").write(BOARD_PASSWORD + "\n")
    os.chmod(password_file, 0o600)
    hub, board_login = ("homeassistant", HUB_PASSWORD), ("board", BOARD_PASSWORD)
    # One board with the password percent-encoded in the URL, the others
    # with a password file.
    encoded = urllib.parse.quote(BOARD_PASSWORD, safe="")
    logins = [["--mqtt", f"mqtt://board:{encoded}@127.0.0.1:{broker.port}"]] + [
        ["--mqtt", f"mqtt://board@127.0.0.1:{broker.port}", "--mqtt-password-file", password_file]] * 2
    subs = [su.Subscriber(broker, login=hub)]
    boards = [Board(zve, su.folder(os.path.join(work, f"board{i}"), nets), f"board{i}", clip, broker, logins[i - 1])
              for i in (1, 2, 3)]
    try:
        loose = os.path.join(work, "loose.key")
        open(loose, "w").write(os.urandom(32).hex())
        os.chmod(loose, 0o644)
        for what, extra, words in [("without a key", [], "--gallery-sync needs --gallery-key FILE"),
                                   ("with a key others may read", ["--gallery-key", loose], "group or others")]:
            r = subprocess.run([zve, "serve", "--port", "0", *logins[0], "--gallery-sync", *extra],
                               cwd=boards[0].folder, capture_output=True, text=True, timeout=30)
            c.check(f"gallery sync {what}: refused at start (status 2)",
                    r.returncode == 2 and words in r.stderr and BOARD_PASSWORD not in r.stderr, r.stderr[-300:])
        # watch takes the broker from ZVE_FACE_MQTT, as serve does.
        env = dict(os.environ, ZVE_FACE_MQTT=logins[0][1])
        r = subprocess.run([zve, "watch", "--to", "1", "--camera-name", "envcam", clip], cwd=boards[0].folder,
                           env=env, capture_output=True, text=True, timeout=60)
        c.check("watch publishes to the broker of ZVE_FACE_MQTT", r.returncode == 0 and su.wait_for(
            lambda: "online" in subs[0].got("zve-face/envcam/availability"), 5), r.stderr[-300:])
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

        # Who may use the gallery topic.
        first_sealed = retained_gallery(broker, board_login)
        c.check("the retained gallery is sealed", first_sealed.startswith("zve-face sealed gallery 1\n")
                and "Franck" not in first_sealed, first_sealed[:80])
        c.check("an anonymous client reads nothing of it", retained_gallery(broker) == "")
        c.check("... nor may it publish there", publish(broker, "{}") != 0)
        c.check("the hub's login reads nothing of it", retained_gallery(broker, hub) == "")
        publish(broker, "junk from the hub", hub)
        c.check("... and its publication there is dropped by the broker",
                retained_gallery(broker, board_login) == first_sealed)
        # A board's login (no key) publishes a bundle of its own: refused by
        # every board, which publishes its gallery over it.
        bundle_text = urllib.request.urlopen(f"http://127.0.0.1:{boards[0].port}/api/people/export",
                                                        timeout=10).read().decode()
        poisoned = json.loads(bundle_text)
        poisoned["people"][0]["name"] = "Mallory"
        publish(broker, json.dumps(poisoned), board_login)
        c.check("an unsealed bundle from a board's login is refused by every board", su.wait_for(
            lambda: all("not sealed with a site key" in b.text() for b in boards), 15))
        c.check("... every board keeps its gallery", all(people_of(b) == [(0, "Franck")] for b in boards))
        c.check("... and the topic holds a sealed gallery again",
                su.wait_for(lambda: retained_gallery(broker, board_login).startswith("zve-face sealed"), 10))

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
        sub = su.Subscriber(broker, login=hub)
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
        # Someone else (other embeddings) under Franck's label.
        clash = json.loads(bundle)
        clash["people"][0] = {"label": 0, "name": "Someone Else",
                              "embeddings": clash["people"][0]["embeddings"][::-1]}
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

        # A rename on one board and a removal on another reach every board.
        change(boards[0], "PUT", "/api/people/0", {"name": "Franck B"})
        c.check("a rename on board1 reaches every board", su.wait_for(
            lambda: all((0, "Franck B") in people_of(b) for b in boards), 20), [people_of(b) for b in boards])
        change(boards[1], "DELETE", "/api/people/1")
        c.check("a removal on board2 reaches every board", su.wait_for(
            lambda: all(people_of(b) == [(0, "Franck B")] for b in boards), 20), [people_of(b) for b in boards])
        # "Not this person" said on board1 of a sighting it named him in: the
        # rejection is a change of the person, and reaches every board.
        def named_sighting():
            with urllib.request.urlopen(f"http://127.0.0.1:{boards[0].port}/api/sightings", timeout=5) as r:
                return next((k for k in json.load(r)["sightings"] if k["known"] and k["label"] == 0), None)

        c.check("board1 kept a sighting it named him in", su.wait_for(lambda: named_sighting() is not None, 30))
        sighting = named_sighting() or {"id": 0}
        status, answer = post(boards[0], f"/api/sightings/{sighting['id']}/reject", "")
        c.check("a rejection on board1", status == 200 and answer.get("rejected") is True, answer)
        c.check("... reaches every board as his", su.wait_for(
            lambda: len({tuple(rejections_of(b)) for b in boards}) == 1 and rejections_of(boards[0])
            and set(rejections_of(boards[0])) == {"0"}, 20), [rejections_of(b) for b in boards])
        # The first sealed gallery sent again: older than what the boards saw.
        publish(broker, first_sealed, board_login)
        c.check("an old sealed gallery sent again is refused", su.wait_for(
            lambda: all("older than the generation" in b.text() for b in boards), 15))
        c.check("... no board rolled back", all(people_of(b) == [(0, "Franck B")] for b in boards),
                [people_of(b) for b in boards])
        # A board with an empty folder joins now: it takes the retained gallery.
        joiner = Board(zve, su.folder(os.path.join(work, "board4"), nets), "board4", None, broker, logins[1])
        boards.append(joiner)
        c.check("a board that joins later takes the site's gallery",
                joiner.start() and su.wait_for(lambda: people_of(joiner) == [(0, "Franck B")], 20),
                people_of(joiner) if joiner.alive() else joiner.text()[-400:])
        c.check("... his rejections with it", su.wait_for(
            lambda: rejections_of(joiner) == rejections_of(boards[0]), 10), rejections_of(joiner))
        c.check("the hub's login never received the gallery", sub.got("zve-face/gallery") == [])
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
