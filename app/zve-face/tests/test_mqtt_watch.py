#!/usr/bin/env python3
"""zve-face watch --mqtt against Debian's mosquitto on free loopback ports
(one plain listener, one that wants a login, one with TLS):

  - the topics: events (appeared, named, left with time, track, name, label,
    similarity and box), present and availability retained, Home Assistant's
    discovery configs, a snapshot JPEG of the named face;
  - the last will: a watch killed outright turns "offline";
  - a broker that is not there: recognition goes on, one line says so;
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
        c.check("availability: online, then offline at the end",
                sub.got(f"{prefix}/availability") == ["online", "offline"], sub.got(f"{prefix}/availability"))
        # What a newcomer (Home Assistant starting later) reads: the retained messages.
        retained = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-t",
                                   "homeassistant/#", "-t", f"{prefix}/present", "-v", "--retained-only", "-W", "2"],
                                  capture_output=True, text=True)
        configs = {}
        for line in retained.stdout.splitlines():
            topic, _, payload = line.partition(" ")
            if topic.startswith("homeassistant/"):
                configs[topic] = json.loads(payload)
        device = "zve_face_Front_door"
        wanted = {f"homeassistant/sensor/{device}/last_person/config": "{{ value_json.last_named }}",
                  f"homeassistant/sensor/{device}/people_in_view/config": "{{ value_json.count }}"}
        c.check("two discovery configs, retained, one device",
                set(configs) == set(wanted) and all(
                    configs[t]["state_topic"] == f"{prefix}/present" and configs[t]["value_template"] == v
                    and configs[t]["availability_topic"] == f"{prefix}/availability"
                    and configs[t]["device"]["identifiers"] == [device] for t, v in wanted.items()), configs)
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
        p = subprocess.Popen([zve, "watch", "--quiet", "--from", "100", "--to", "190", "--mqtt", broker.url,
                              "--camera-name", "kill-me", clip], cwd=people, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        topic = "zve-face/kill-me/availability"
        c.check("online while watching", su.wait_for(lambda: sub.got(topic)[-1:] == ["online"], 30))
        p.send_signal(signal.SIGKILL)
        p.wait()
        c.check("a killed watch turns offline (its last will)",
                su.wait_for(lambda: sub.got(topic)[-1:] == ["offline"], 20), sub.got(topic))

        # No broker there: recognition goes on, one line says so.
        r = watch("--from", "100", "--to", "102", "--events", os.path.join(work, "away.jsonl"), "--mqtt",
                  f"mqtt://127.0.0.1:{su.free_port()}", clip)
        away = [line for line in r.stderr.splitlines() if "MQTT broker" in line]
        c.check("a broker that is not there: status 0 and one line",
                r.returncode == 0 and len(away) == 1 and "recognition goes on" in away[0], r.stderr)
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
    finally:
        sub.stop()
        broker.stop()
    return c.status()


if __name__ == "__main__":
    sys.exit(main())
