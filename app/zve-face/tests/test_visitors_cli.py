"""Visitors end to end with zve-face watch --visitors on the packaged clips:
the man of cap12 and cap13 seen in two clips is one visitor, the man of
franck.mp4 another (his visitor event on a broker too); the first is named from his sightings (one crop
replaced by garbage first) and is then named in a third part of a clip; a
planted wrong match (any similarity accepted) is stopped by a rejection;
ignore, forget and the bad requests.

usage: test_visitors_cli.py ZVE_FACE_BINARY WORK_DIR
"""
import json
import os
import subprocess
import sys
import time

import site_util as su


def main():
    zve, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    photos = os.environ.get("ZVE_PHOTOS_DIR", "")
    nets = os.path.join(os.environ.get("ZVE_NETWORKS_DIR", ""), "ruvo")
    clips = os.path.join(photos, "clmtrackr")
    if not os.access(su.MOSQUITTO, os.X_OK):
        su.skip("needs mosquitto")
    if not (os.path.isfile(os.path.join(clips, "cap13_edit2.mp4")) and os.path.isfile(os.path.join(nets, "fc_weight.bin"))
            and os.path.isfile("/home/ubuntu/models/o_det3.zve")):
        su.skip("needs ZVE_PHOTOS_DIR, ZVE_NETWORKS_DIR and the detection networks")
    os.makedirs(work, exist_ok=True)
    folder = su.folder(os.path.join(work, "visitors"), nets)
    store = os.path.join(folder, "ruvo", "omz_data", "visitors")
    c = su.Checks()

    def run(*args):
        return subprocess.run([zve, *args], cwd=folder, capture_output=True, text=True, timeout=120)

    def watch(clip, start, end, *extra):
        events = os.path.join(work, "events.jsonl")
        r = run("watch", "--visitors", "--quiet", "--events", events, "--from", str(start), "--to", str(end), *extra,
                os.path.join(clips, clip))
        assert r.returncode == 0, r.stdout + r.stderr
        return [json.loads(line) for line in open(events)]

    def groups():
        return [json.loads(line) for line in run("visitors", "list", "--json").stdout.splitlines()]

    def sightings():
        return [json.loads(line) for line in run("sightings", "list", "--json").stdout.splitlines()]

    def named(events):
        return [(e["name"], e["known"]) for e in events if e.get("event") == "left"]

    first = [e for e in watch("cap12_edit.mp4", 0, 10) if e.get("event") == "visitor"]
    again = [e for e in watch("cap13_edit2.mp4", 0, 10) if e.get("event") == "visitor"]
    c.check("a new visitor, then the same one seen again",
            len(first) == 1 and first[0]["new"] and len(again) == 1 and not again[0]["new"]
            and again[0]["group"] == first[0]["group"] and again[0]["count"] == 2, (first, again))
    # The next one with the events on a broker too.
    broker = su.Broker(work)
    sub = su.Subscriber(broker)
    try:
        time.sleep(0.3)  # the subscription made
        other = [e for e in watch("franck.mp4", 76, 82, "--mqtt", broker.url, "--camera-name", "door")
                 if e.get("event") == "visitor"]
        su.wait_for(lambda: any('"visitor"' in p for p in sub.got("zve-face/door/events")), 5)
        published = [json.loads(p) for p in sub.got("zve-face/door/events") if '"visitor"' in p]
    finally:
        sub.stop()
        broker.stop()
    c.check("another man is another visitor", len(other) == 1 and other[0]["new"], other)
    c.check("the visitor on MQTT: its group, count and event type",
            [(m["event_type"], m["group"], m["count"], m["new"], m["camera"]) for m in published]
            == [("visitor", other[0]["group"], 1, True, "door")] if other else False, published)
    listed = groups()
    c.check("visitors list: two groups, the first with two sightings from two cameras",
            sorted(len(g["ids"]) for g in listed) == [1, 2]
            and [len(g["cameras"]) for g in listed if len(g["ids"]) == 2] == [2], listed)
    clip = first[0]["group"]
    stranger = other[0]["group"]

    # One crop no longer a picture: naming goes on with the rest.
    crops = sorted(f for f in os.listdir(store) if f.endswith(".jpg"))
    c.check("one crop per sighting", len(crops) == 3, crops)
    with open(os.path.join(store, crops[0]), "wb") as f:
        f.write(b"not a picture at all")
    r = run("visitors", "name", str(clip), "Clip")
    c.check("visitors name: enrolled from the sightings", r.returncode == 0 and "enrolled as Clip" in r.stdout,
            r.stdout + r.stderr)
    people = run("people", "list", "--json").stdout.splitlines()
    c.check("Clip enrolled with 20 embeddings", [json.loads(p)["embeddings"] for p in people] == [20], people)

    bad = [
        (("visitors", "name", str(clip), "Clip Again"), "named already"),
        (("visitors", "name", "99", "Nobody"), "no visitor 99"),
        (("visitors", "name", str(stranger), "Clip"), "Clip is enrolled already"),
        (("visitors", "name", str(stranger), "Someone", "--label", "0"), "label 0"),
        (("visitors", "add", str(stranger), "7"), "nobody is enrolled under label 7"),
        (("visitors", "ignore", "x"), "ID is a whole number"),
        (("sightings", "reject", "99"), "no sighting 99"),
    ]
    before = (groups(), run("people", "list", "--json").stdout)
    for args, answer in bad:
        r = run(*args)
        c.check(" ".join(args) + ": refused", r.returncode != 0 and answer in r.stderr, r.stdout + r.stderr)
    c.check("the refusals changed nothing", (groups(), run("people", "list", "--json").stdout) == before)

    c.check("a third clip: he is named", ("Clip", True) in named(watch("cap12_edit.mp4", 30, 40)))

    # Planted: any similarity accepted, so the other man is taken for Clip.
    loose = ("--similarity", "-1", "--margin", "0")
    wrong = named(watch("franck.mp4", 90, 96, *loose))
    c.check("planted: the other man named Clip", ("Clip", True) in wrong, wrong)
    bad_one = [s for s in sightings() if s["known"] and s["name"] == "Clip" and "franck" in s["camera"]]
    r = run("sightings", "reject", str(bad_one[0]["id"]))
    c.check("sightings reject", r.returncode == 0 and "was not Clip" in r.stdout, r.stdout + r.stderr)
    r = run("sightings", "reject", str(bad_one[0]["id"]))
    c.check("rejected twice: refused", r.returncode != 0 and "rejected already" in r.stderr, r.stderr)
    after = named(watch("franck.mp4", 100, 106, *loose))
    c.check("after the rejection the other man is not named Clip", after and ("Clip", True) not in after, after)
    c.check("and Clip still is, with the same loose thresholds",
            ("Clip", True) in named(watch("cap13_edit2.mp4", 12, 20, *loose)))

    r = run("visitors", "ignore", str(stranger))
    c.check("visitors ignore", r.returncode == 0 and any(g["ignored"] for g in groups() if g["id"] == stranger))
    ignored = [e for e in watch("franck.mp4", 120, 126) if e.get("event") == "visitor"]
    c.check("an ignored visitor is not reported again", ignored == [], ignored)
    kept = set(os.listdir(store))
    r = run("visitors", "forget", str(stranger))
    gone = kept - set(os.listdir(store))
    c.check("visitors forget: the group and its pictures go",
            r.returncode == 0 and stranger not in [g["id"] for g in groups()] and len(gone) >= 2, (r.stderr, gone))
    r = run("visitors", "forget", "--all")
    c.check("visitors forget --all: no sighting and no picture left",
            r.returncode == 0 and sightings() == [] and not [f for f in os.listdir(store) if f.endswith(".jpg")],
            os.listdir(store))
    return c.status()


if __name__ == "__main__":
    sys.exit(main())
