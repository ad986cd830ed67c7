#!/usr/bin/env python3
"""zve-face watch --mqtt against Debian's mosquitto on free loopback ports
(one plain listener, one that wants a login, one with TLS):

  - the topics: events (appeared, named, left with time, track, name, label,
    similarity and box), present and availability retained (a newcomer
    reads "online"), Home
    Assistant's discovery configs (the camera's entities and one presence
    per enrolled person, a removed person's left-over config cleared at
    start), the person's sighting, a snapshot JPEG of the named face;
  - the last will: a watch killed outright turns "offline"; a broker that
    restarts empty during the run gets the discovery configs again;
  - a broker that is not there: recognition goes on, one line says so, and
    at the end one line counts what was never delivered (status 4);
  - serve --camera with discovery: enrolling, renaming and removing a person
    through the API create, rename (same unique_id) and delete their entity,
    and the retained present follows; a "left" takes its track out of
    present at once;
  - bad input: a URL that does not parse, a refused login, a certificate
    that does not verify: a clear message and exit status 2 at start, with
    no password in it.

  test_mqtt_watch.py ZVE_FACE WORK_DIR
"""
import json
import os
import shutil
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

PASSWORD = "pw-Hq4t"


def certificates(work):
    """A CA-less self-signed certificate for 127.0.0.1, and another one that
    signs nothing the broker shows."""
    def make(name, subject, extra):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", subject,
                        "-keyout", os.path.join(work, f"{name}.key"), "-out", os.path.join(work, f"{name}.pem"),
                        *extra], check=True, capture_output=True)
        os.chmod(os.path.join(work, f"{name}.key"), 0o644)  # mosquitto reads it as its own user
    make("broker", "/CN=127.0.0.1", ["-addext", "subjectAltName=IP:127.0.0.1"])
    make("other", "/CN=other", [])


def retained(broker, *topics, seconds=2):
    """topic -> payload of what the broker holds retained (a newcomer's view)."""
    args = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-v", "--retained-only", "-W", str(seconds)]
    for t in topics:
        args += ["-t", t]
    out = subprocess.run(args, capture_output=True, text=True, errors="replace").stdout
    held = {}
    for line in out.splitlines():
        topic, _, payload = line.partition(" ")
        held[topic] = payload
    return held


def person_config(label):
    return f"homeassistant/binary_sensor/zve_face_person_{label}/config"


def api(port, method, path, body=None, content_type="application/json"):
    headers = {"Content-Type": content_type} if body is not None else {}
    if content_type.startswith("multipart/"):
        # The server takes form uploads only with a key (docs/serve.md).
        headers["Idempotency-Key"] = str(uuid.uuid4())
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body, method=method, headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=60) as r:
            return r.status, json.load(r)
    except urllib.error.HTTPError as e:
        return e.code, json.load(e)


def multipart(pictures):
    boundary = "zve-face-watch-test"
    body = b""
    for p in pictures:
        body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"pictures\"; "
                 f"filename=\"{os.path.basename(p)}\"\r\nContent-Type: image/jpeg\r\n\r\n").encode()
        body += open(p, "rb").read() + b"\r\n"
    return body + f"--{boundary}--\r\n".encode(), f"multipart/form-data; boundary={boundary}"


def serve_lifecycle(c, zve, work, clips, nets, broker, sub):
    """Discovery and the retained state through enrol, rename and remove on a
    serve whose camera keeps naming the man (6 s of him, 3 s of nobody, looped)."""
    folder = su.enrolled_folder(zve, os.path.join(work, "serve"), clips, nets)
    clip = os.path.join(work, "camera.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-ss", "100", "-t", "6", "-i", os.path.join(clips, "franck.mp4"),
                    "-f", "lavfi", "-t", "3", "-i", "color=c=gray:s=360x288:r=24", "-filter_complex",
                    "[0:v]fps=24,setsar=1[a];[1:v]setsar=1[b];[a][b]concat=n=2:v=1[v]", "-map", "[v]",
                    "-c:v", "libx264", "-preset", "ultrafast", "-g", "24", "-pix_fmt", "yuv420p", clip], check=True)
    port = su.free_port()
    log = open(os.path.join(work, "serve.log"), "w")
    server = subprocess.Popen([zve, "serve", "--port", str(port), "--camera", clip, "--mqtt", broker.url,
                               "--camera-name", "porch", "--mqtt-discovery", "--mqtt-snapshots", "--mqtt-quiet", "3"],
                              cwd=folder, stdout=log, stderr=subprocess.STDOUT)
    prefix = "zve-face/porch"

    def config(label):
        got = sub.got(person_config(label))
        return json.loads(got[-1]) if got and got[-1] not in ("", "(null)") else None

    def present_names():
        held = retained(broker, f"{prefix}/present").get(f"{prefix}/present")
        p = json.loads(held) if held else {}
        return [x.get("name") for x in p.get("people", [])] + [p.get("last_named")]

    try:
        c.check("serve: his presence entity at start", su.wait_for(
            lambda: (config(0) or {}).get("device", {}).get("name") == "Franck", 60))
        c.check("serve: the camera names him in present", su.wait_for(lambda: "Franck" in present_names(), 60))
        # Named once a visit (6 s of every 9), but seen again every third of
        # the quiet period while he stays.
        first = time.monotonic() if su.wait_for(lambda: sub.got("zve-face/people/0/seen"), 20) else 0
        seen_since = len(sub.got("zve-face/people/0/seen")) - 1
        c.check("serve: his sightings repeat while he stays in view (--mqtt-quiet 3: every second)", su.wait_for(
            lambda: len(sub.got("zve-face/people/0/seen")) - seen_since >= 4, 8) and time.monotonic() - first < 8,
            len(sub.got("zve-face/people/0/seen")))

        def after_left():
            """The track of the first "left" and the present that followed it."""
            with sub.lock:
                order = [(t, json.loads(p)) for t, p in sub.messages if t in (f"{prefix}/events", f"{prefix}/present")]
            left = [i for i, (t, m) in enumerate(order) if t.endswith("/events") and m["event"] == "left"]
            after = [m for t, m in order[left[0]:] if t.endswith("/present")][:1] if left else []
            return (order[left[0]][1]["track"], after[0]) if after else None

        # He walks out of the picture while the camera runs on.
        c.check("serve: the present that follows a 'left' no longer holds that track",
                su.wait_for(lambda: after_left() is not None, 30) and after_left()[0] not in
                [p["track"] for p in after_left()[1]["people"]], after_left())
        def snapshot():
            return subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-t",
                                   f"{prefix}/snapshot", "--retained-only", "-C", "1", "-N", "-W", "1"],
                                  capture_output=True).stdout

        c.check("serve: a face as the retained snapshot", su.wait_for(lambda: snapshot()[:2] == b"\xff\xd8", 20))
        body, kind = multipart(su.franck_pictures(clips))
        status, answer = api(port, "POST", "/api/enrol?name=" + urllib.parse.quote("Jo/Ann #1") + "&label=1", body,
                             kind)
        c.check("serve: enrolled a second person", status == 200, answer)
        second = su.wait_for(lambda: (config(1) or {}).get("device", {}).get("name") == "Jo/Ann #1", 20)
        c.check("... enrolling created her entity, with valid ids from the label", second and
                config(1)["unique_id"] == "zve_face_person_1" and
                config(1)["default_entity_id"] == "binary_sensor.zve_face_jo_ann_1_1", config(1))
        before = config(0)
        status, answer = api(port, "PUT", "/api/people/0", json.dumps({"name": "Francis"}).encode())
        c.check("serve: renamed him", status == 200, answer)
        c.check("... his entity renamed, the same unique_id", su.wait_for(
            lambda: (config(0) or {}).get("device", {}).get("name") == "Francis", 20)
            and config(0)["unique_id"] == before["unique_id"], config(0))
        c.check("... the retained present names him Francis, never Franck",
                su.wait_for(lambda: "Franck" not in present_names() and "Francis" in present_names(), 20),
                present_names())
        status, answer = api(port, "DELETE", "/api/people/0")
        c.check("serve: removed him", status == 200, answer)
        c.check("... his entity deleted (an empty retained config)", su.wait_for(
            lambda: sub.got(person_config(0))[-1:] == ["(null)"] and person_config(0) not in retained(
                broker, person_config(0)), 20), sub.got(person_config(0))[-2:])
        c.check("... the retained present no longer names him",
                su.wait_for(lambda: not {"Franck", "Francis"} & set(present_names()), 20), present_names())
        c.check("... her entity stays", config(1) is not None and person_config(1) in retained(broker, person_config(1)))
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            status = server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            status = server.wait()
        log.close()
    c.check("serve stops cleanly (status 0)", status == 0, open(os.path.join(work, "serve.log")).read()[-800:])


def main():
    zve, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    clips, nets = su.needs(zve)
    if not shutil.which("openssl") or not shutil.which("mosquitto_passwd"):
        su.skip("needs openssl and mosquitto")
    os.makedirs(work, exist_ok=True)
    people = su.enrolled_folder(zve, os.path.join(work, "people"), clips, nets)
    clip = os.path.join(clips, "franck.mp4")
    certificates(work)
    passwords = os.path.join(work, "passwords")
    subprocess.run(["mosquitto_passwd", "-c", "-b", passwords, "cam", PASSWORD], check=True, capture_output=True)
    os.chmod(passwords, 0o644)
    login_port, tls_port = su.free_port(), su.free_port()
    broker = su.Broker(work, head="per_listener_settings true\n", extra=(
        f"listener {login_port} 127.0.0.1\nallow_anonymous false\npassword_file {passwords}\n"
        f"listener {tls_port} 127.0.0.1\nallow_anonymous true\n"
        f"certfile {work}/broker.pem\nkeyfile {work}/broker.key\n"))
    sub = su.Subscriber(broker)
    c = su.Checks()

    def watch(*args, timeout=120):
        return subprocess.run([zve, "watch", "--quiet", *args], cwd=people, capture_output=True, text=True,
                              timeout=timeout)

    try:
        # A presence entity left on the broker by a board that was off when
        # label 7 was removed: cleared at start. Nobody holds label 7 here.
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-r", "-t", person_config(7),
                        "-m", json.dumps({"state_topic": "zve-face/people/7/seen", "unique_id": "zve_face_person_7"})],
                       check=True)
        # Him from 100 s to 106 s: appears, is named, leaves at the end.
        r = watch("--from", "100", "--to", "106", "--mqtt", broker.url, "--camera-name", "Front door",
                  "--mqtt-discovery", "--mqtt-snapshots", clip)
        c.check("watch --mqtt ends with status 0", r.returncode == 0, r.stderr)
        prefix = "zve-face/Front_door"
        su.wait_for(lambda: sub.got(f"{prefix}/availability")[-1:] == ["offline"], 5)
        ev = [json.loads(p) for p in sub.got(f"{prefix}/events")]
        kinds = [e["event"] for e in ev]
        c.check("appeared, named, left in order", kinds == ["appeared", "named", "left"], kinds)
        named = [e for e in ev if e["event"] == "named"]
        if named:
            n = named[0]
            c.check("named: Franck, label 0, similarity, box, time, track",
                    n["name"] == "Franck" and n["label"] == 0 and n["known"] and 0.5 < n["similarity"] <= 1
                    and len(n["box"]) == 4 and n["box"][0] < n["box"][2] and n["time"].endswith("Z")
                    and n["track"] == ev[0]["track"] and n["camera"] == "Front door", n)
        present = [json.loads(p) for p in sub.got(f"{prefix}/present")]
        c.check("present: him while in view, nobody at the end, last named Franck",
                any(p["count"] == 1 and p["people"][0]["name"] == "Franck" for p in present)
                and present[-1]["count"] == 0 and present[-1]["last_named"] == "Franck", present)
        seen = [json.loads(p) for p in sub.got("zve-face/people/0/seen")]
        c.check("his sighting on his presence topic: ON, the camera, the time, the similarity and the picture",
                seen and seen[0]["state"] == "ON" and seen[0]["camera"] == "Front door" and seen[0]["name"] == "Franck"
                and seen[0]["time"].endswith("Z") and 0.5 < seen[0]["similarity"] <= 1
                and seen[0]["picture"] == "image.zve_face_front_door_last_face", seen)
        c.check("availability: online, then offline at the end",
                sub.got(f"{prefix}/availability") == ["online", "offline"], sub.got(f"{prefix}/availability"))
        # What a newcomer (Home Assistant starting later) reads: the retained messages.
        configs = {t: json.loads(p) for t, p in retained(broker, "homeassistant/#").items()}
        device = "zve_face_Front_door"
        wanted = {f"homeassistant/sensor/{device}/last_person/config": f"{prefix}/present",
                  f"homeassistant/sensor/{device}/people_in_view/config": f"{prefix}/present",
                  f"homeassistant/sensor/{device}/health/config": f"{prefix}/health",
                  f"homeassistant/event/{device}/faces/config": f"{prefix}/alerts",
                  f"homeassistant/image/{device}/last_face/config": f"{prefix}/snapshot",
                  person_config(0): "zve-face/people/0/seen"}
        c.check("the discovery configs, retained: the camera's five entities, his presence, no left-over",
                set(configs) == set(wanted) and all(
                    configs[t].get("state_topic", configs[t].get("image_topic")) == v
                    and configs[t]["availability"] == [{"topic": f"{prefix}/availability", "payload_available":
                                                        "online", "payload_not_available": "offline"}]
                    and configs[t]["origin"]["name"] == "zve-face" for t, v in wanted.items())
                and all(configs[t]["device"]["identifiers"] == [device] for t in wanted if device in t)
                and configs[person_config(0)]["device"]["name"] == "Franck"
                and configs[person_config(0)]["off_delay"] == 120, configs)
        snapshot = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-t",
                                   f"{prefix}/snapshot", "-C", "1", "-N", "-W", "2"], capture_output=True)
        jpeg = snapshot.stdout
        c.check("a JPEG snapshot of the named face, retained",
                jpeg[:2] == b"\xff\xd8" and jpeg[-2:] == b"\xff\xd9" and len(jpeg) > 2000, len(jpeg))

        # A stranger (the man of cap12_edit.mp4, never enrolled): what names
        # him, on the broker and in the events file, names nobody; Franck is
        # only his nearest.
        stranger_file = os.path.join(work, "stranger.jsonl")
        r = watch("--to", "3", "--mqtt", broker.url, "--camera-name", "stranger", "--events", stranger_file,
                  os.path.join(clips, "cap12_edit.mp4"))
        su.wait_for(lambda: sub.got("zve-face/stranger/availability")[-1:] == ["offline"], 5)
        lines = [json.loads(line) for line in open(stranger_file)] if r.returncode == 0 else []
        decided = [e for e in [json.loads(p) for p in sub.got("zve-face/stranger/events")]
                   + [e for e in lines if e.get("event") == "named"] if "nearest_name" in e]
        tracks = [t for f in lines for t in f.get("tracks", []) if "nearest_name" in t]
        c.check("a stranger's events and tracks carry no name, only the nearest",
                decided and tracks and all((e["known"], e["name"], e["label"], e["nearest_name"])
                                           == (False, None, None, "Franck") for e in decided + tracks),
                (r.stderr, decided, tracks[:3]))

        # Killed outright: the broker publishes the last will.
        # (the whole clip: about 10 s of work, enough for what follows)
        p = subprocess.Popen([zve, "watch", "--quiet", "--mqtt", broker.url,
                              "--camera-name", "kill-me", "--mqtt-discovery", clip], cwd=people,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        topic = "zve-face/kill-me/availability"
        c.check("online while watching", su.wait_for(lambda: sub.got(topic)[-1:] == ["online"], 30))
        c.check("a subscriber that joins later reads the retained 'online'",
                retained(broker, topic).get(topic) == "online", retained(broker, topic))
        # The broker restarts empty (no persistence) right after the
        # discovery burst: the board announces everything again.
        sub.stop()
        broker.stop()
        broker.start()
        sub = su.Subscriber(broker)
        kill_configs = ["homeassistant/sensor/zve_face_kill-me/people_in_view/config", person_config(0)]
        c.check("a broker that lost the discovery configs gets them again on reconnection", su.wait_for(
            lambda: set(kill_configs) <= set(retained(broker, *kill_configs, seconds=1)), 20))
        c.check("... and the retained 'online'", su.wait_for(lambda: retained(broker, topic).get(topic) == "online", 5))
        c.check("... while it still runs", p.poll() is None)
        p.send_signal(signal.SIGKILL)
        p.wait()
        c.check("a killed watch turns offline (its last will)",
                su.wait_for(lambda: sub.got(topic)[-1:] == ["offline"], 20), sub.got(topic))

        # No broker there: recognition goes on, one line says so.
        r = watch("--from", "100", "--to", "102", "--events", os.path.join(work, "away.jsonl"), "--mqtt",
                  f"mqtt://127.0.0.1:{su.free_port()}", clip)
        away = [line for line in r.stderr.splitlines() if "MQTT broker" in line]
        c.check("a broker that is not there: one line at start, one at the end with the count, status 4",
                r.returncode == 4 and len(away) == 2 and "recognition goes on" in away[0]
                and "messages were never delivered (0 of them dropped" in away[1], r.stderr)
        undelivered = int(away[1].split(": ")[-1].split()[0]) if len(away) == 2 else 0
        kinds = [json.loads(line).get("event") for line in open(os.path.join(work, "away.jsonl"))]
        tracked = sum(k in ("appeared", "named", "left") for k in kinds)
        c.check("... the count holds every event of the run, present and availability",
                tracked >= 2 and undelivered >= tracked + 2, (tracked, away))
        c.check("... and the faces are still named", '"name": "Franck"' in open(os.path.join(work, "away.jsonl")).read())

        # Login and TLS that work.
        r = watch("--to", "1", "--mqtt", f"mqtts://cam:{PASSWORD}@127.0.0.1:{tls_port}", "--mqtt-ca",
                  os.path.join(work, "broker.pem"), "--camera-name", "tls", clip)
        c.check("mqtts:// with --mqtt-ca and a login: status 0", r.returncode == 0, r.stderr)
        c.check("... its messages reach the broker", "online" in sub.got("zve-face/tls/availability"))
        r = watch("--to", "1", "--mqtt", f"mqtt://cam:{PASSWORD}@127.0.0.1:{login_port}", clip)
        c.check("mqtt:// with the right login: status 0", r.returncode == 0, r.stderr)

        # Bad input: status 2 at start with a message that says what is wrong.
        other = os.path.join(work, "other.pem")
        bad = [
            (["--mqtt", "tcp://127.0.0.1"], "not an mqtt:// or mqtts:// URL"),
            (["--mqtt", "mqtt://127.0.0.1:99999"], "not in 1..65535"),
            (["--mqtt", "mqtt://127.0.0.1:1883/topic"], "no path"),
            (["--mqtt", f"mqtt://cam:{PASSWORD}x@127.0.0.1:{login_port}"], "refused the login"),
            (["--mqtt", f"mqtt://127.0.0.1:{login_port}"], "refused the login"),
            (["--mqtt", f"mqtts://127.0.0.1:{tls_port}"], "TLS certificate does not verify"),
            (["--mqtt", f"mqtts://127.0.0.1:{tls_port}", "--mqtt-ca", other], "TLS certificate does not verify"),
            (["--mqtt", broker.url, "--mqtt-ca", other], "--mqtt-ca is for mqtts://"),
            (["--mqtt-snapshots"], "need --mqtt URL"),
        ]
        for args, message in bad:
            r = watch(*args, "--to", "1", clip, timeout=30)
            c.check(f"{' '.join(args)}: status 2, '{message}'", r.returncode == 2 and message in r.stderr
                    and PASSWORD not in r.stderr, r.stderr.strip().splitlines()[:1])

        serve_lifecycle(c, zve, work, clips, nets, broker, sub)
    finally:
        sub.stop()
        broker.stop()
    return c.status()


if __name__ == "__main__":
    sys.exit(main())
