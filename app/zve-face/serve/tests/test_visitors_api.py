"""The visitors API on a server whose camera plays a clip in a loop (four
seconds of a man, then two of black): the token on crops, the answers to
wrong ids and bodies, one group named from two clients at once, a crop
replaced by garbage, and forgetting; then the camera going on while a
naming waits for the folder.

usage: test_visitors_api.py ZVE_FACE_BINARY OUTPUT_DIR
"""

import fcntl
import json
import os
import subprocess
import shutil
import sys
import threading
import time

from serve_harness import SKIP, Server, inputs
from visitor_clip import make_clip

TOKEN = "visitors-api-token"


def camera_during_naming(binary, nets, clip, out, check):
    """A visitor recorded by one server, named on a second whose camera plays
    the same clip while the test holds the folder's enrolment lock: the naming
    waits for it under the visitor store's lock, and the camera's frames must
    go on being named all the while, a track that ends meanwhile included
    (its sighting is kept once the naming is made)."""
    folder = os.path.join(out, "during")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    with Server(binary, nets, "--camera", clip, token=TOKEN, folder=folder) as server:
        deadline = time.time() + 60
        while time.time() < deadline and not server.request("GET", "/api/visitors", token=TOKEN).json["visitors"]:
            time.sleep(0.3)
    with Server(binary, nets, "--camera", clip, token=TOKEN, folder=folder) as server:
        def frames():
            camera = server.request("GET", "/api/health", token=TOKEN).json["camera"]
            return camera["frames"] if camera else 0

        visitors = server.request("GET", "/api/visitors", token=TOKEN).json["visitors"]
        check("the visitor is kept for the second server", len(visitors) == 1, visitors)
        if not visitors:
            return
        deadline = time.time() + 30
        while time.time() < deadline and frames() == 0:
            time.sleep(0.1)
        lock = os.open(os.path.join(folder, "ruvo", "omz_data", ".lock"), os.O_RDWR | os.O_CREAT, 0o644)
        answers = []
        try:
            fcntl.flock(lock, fcntl.LOCK_EX)
            naming = threading.Thread(target=lambda: answers.append(server.request(
                "POST", "/api/visitors/%d/name" % visitors[0]["id"], json.dumps({"name": "Held"}).encode(),
                "application/json", token=TOKEN)))
            naming.start()
            time.sleep(1.0)  # the crops' embeddings made, the change waiting for the lock
            held = time.time()
            # The clip's loop is 6 s: the man leaves at least once in 7 s.
            counts = [frames()]
            for _ in range(7):
                time.sleep(1.0)
                counts.append(frames())
            steps = [b - a for a, b in zip(counts, counts[1:])]
            check("the naming waits for the lock", naming.is_alive() and not answers, answers)
            check("the camera goes on meanwhile, every second (%s frames)" % steps, min(steps) >= 5, counts)
        finally:
            os.close(lock)
            released = time.time()
        naming.join(60)
        time.sleep(0.5)  # a frame after the naming writes what waited
        sightings = server.request("GET", "/api/sightings", token=TOKEN).json["sightings"]
        check("a track that ended meanwhile is kept",
              any(held - 1 <= k["last"] <= released + 1 for k in sightings), (held, released, sightings))
        check("then the naming is made", len(answers) == 1 and answers[0].status == 200
              and answers[0].json["name"] == "Held", answers)
        people = server.request("GET", "/api/people", token=TOKEN).json["people"]
        check("and the person is enrolled", [(p["name"], p["embeddings"]) for p in people] == [("Held", 20)], people)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    binary, out = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    nets, photos = inputs()
    if not shutil.which("ffmpeg"):
        print("skipped: needs ffmpeg")
        sys.exit(SKIP)
    os.makedirs(out, exist_ok=True)
    clip = make_clip(photos, out)
    failures = []

    def check(what, ok, detail=""):
        print(("ok: " if ok else "FAILED: ") + what + ("" if ok else " (%s)" % (detail,)), flush=True)
        if not ok:
            failures.append(what)

    with Server(binary, nets, "--camera", clip, token=TOKEN) as server:
        def call(method, path, body=None, token=TOKEN):
            data = json.dumps(body).encode() if body is not None else None
            return server.request(method, path, data, "application/json" if data else None, token=token)

        deadline = time.time() + 60
        while time.time() < deadline and not call("GET", "/api/visitors").json["visitors"]:
            time.sleep(0.3)
        visitors = call("GET", "/api/visitors").json["visitors"]
        check("the stranger is a visitor", len(visitors) == 1, visitors)
        vid = visitors[0]["id"]
        sid = visitors[0]["crops"][0]
        crop = "/api/sightings/%d/crop.jpg" % sid
        check("a crop needs the token", call("GET", crop, token="").status == 401)
        a = call("GET", crop)
        check("a crop is a JPEG", a.status == 200 and a.headers.get("Content-Type") == "image/jpeg"
              and a.body[:2] == b"\xff\xd8", a.status)

        wrong = [
            ("POST", "/api/visitors/999/name", {"name": "X"}, 404),
            ("POST", "/api/visitors/abc/name", {"name": "X"}, 400),
            ("POST", "/api/visitors/%d/name" % vid, {}, 400),
            ("POST", "/api/visitors/%d/name" % vid, {"name": " "}, 400),
            ("POST", "/api/visitors/%d/name" % vid, {"name": "X", "label": -3}, 400),
            ("POST", "/api/visitors/%d/add" % vid, {"label": 7}, 404),
            ("POST", "/api/visitors/999/ignore", None, 404),
            ("DELETE", "/api/visitors/999", None, 404),
            ("POST", "/api/sightings/%d/reject" % sid, None, 409),
            ("POST", "/api/sightings/999/reject", None, 404),
            ("GET", "/api/sightings/999/crop.jpg", None, 404),
            ("GET", "/api/sightings?limit=0", None, 400),
        ]
        for method, path, body, status in wrong:
            a = call(method, path, body)
            check("%s %s %s: %d" % (method, path, body, status), a.status == status and "error" in a.json,
                  (a.status, a.body[:200]))

        # Named from two clients at once: one enrols, the other is told.
        answers = []
        threads = [threading.Thread(target=lambda: answers.append(call("POST", "/api/visitors/%d/name" % vid,
                                                                       {"name": "Clip"})))
                   for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        statuses = sorted(a.status for a in answers)
        check("named twice at once: 200 and 409", statuses == [200, 409], [(a.status, a.body) for a in answers])
        people = call("GET", "/api/people").json["people"]
        check("one person enrolled, 20 embeddings", [(p["name"], p["embeddings"]) for p in people] == [("Clip", 20)],
              people)

        # A crop replaced by garbage is refused, not served.
        path = os.path.join(server.folder, "ruvo", "omz_data", "visitors", "s%d.jpg" % sid)
        with open(path, "wb") as f:
            f.write(b"garbage")
        a = call("GET", crop)
        check("a damaged crop: 404", a.status == 404 and "damaged" in a.json["error"], a.body)
        a = call("DELETE", "/api/sightings/%d" % sid)
        check("forget a sighting", a.status == 200 and call("GET", crop).status == 404 and not os.path.exists(path))
        check("the server still answers", call("GET", "/api/health").status == 200)
    camera_during_naming(binary, nets, clip, out, check)
    print("all passed" if not failures else "%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
