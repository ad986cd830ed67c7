#!/usr/bin/env python3
"""zve-face people on the command line, on a bundle this test writes itself
(random unit embeddings, the checksums of the network files it copies), so
no face needs detecting: import, list, rename, remove, export and the
refusals, with the exit status of each and the folder unchanged after one.

  test_people_cli.py ZVE_FACE WORK_DIR
"""
import hashlib
import json
import math
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import site_util as su  # noqa: E402


def sha256(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def bundle_for(folder, people):
    rng = random.Random(7)

    def unit():
        v = [rng.gauss(0, 1) for _ in range(128)]
        n = math.sqrt(sum(x * x for x in v))
        return [round(x / n, 6) for x in v]

    ruvo = os.path.join(folder, "ruvo")
    return {"format": "zve-face gallery", "version": 1,
            "networks": {"embedding": sha256(os.path.join(ruvo, "LightenedCNN_deploy_O1.zve")),
                         "fc_weight": sha256(os.path.join(ruvo, "fc_weight.bin")),
                         "fc_bias": sha256(os.path.join(ruvo, "fc_bias.bin"))},
            "crop": "aligned",
            "people": [{"label": label, "name": name, "embeddings": [unit() for _ in range(20)]}
                       for label, name in people]}


def main():
    zve, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    nets = os.path.join(os.environ.get("ZVE_NETWORKS_DIR", ""), "ruvo")
    if not os.path.isfile(os.path.join(nets, "fc_weight.bin")) or not os.access(zve, os.X_OK):
        su.skip("needs ZVE_NETWORKS_DIR")
    os.makedirs(work, exist_ok=True)
    folder = su.folder(os.path.join(work, "people"), nets)
    data = os.path.join(folder, "ruvo", "omz_data")
    c = su.Checks()

    def run(*args, stdin=None):
        return subprocess.run([zve, "people", *args], cwd=folder, capture_output=True, text=True, input=stdin,
                              timeout=60)

    def state():
        return [open(os.path.join(data, f), "rb").read() if os.path.exists(os.path.join(data, f)) else None
                for f in ("face_features.txt", "names.txt", "svm_net.yaml")]

    bundle = bundle_for(folder, [(0, "Ann"), (4, "Bo Li")])
    path = os.path.join(work, "two.json")
    json.dump(bundle, open(path, "w"))
    r = run("import", path)
    c.check("import: status 0, two added", r.returncode == 0 and "2 added" in r.stdout, r.stdout + r.stderr)
    r = run("list", "--json")
    listed = [json.loads(line) for line in r.stdout.splitlines()]
    c.check("list --json: both with 20 embeddings", listed == [{"label": 0, "name": "Ann", "embeddings": 20},
                                                             {"label": 4, "name": "Bo Li", "embeddings": 20}], listed)
    r = run("rename", "4", "Bo Lee")
    c.check("rename", r.returncode == 0 and "Bo Lee" in run("list").stdout, r.stderr)
    r = run("export", "-")
    exported = json.loads(r.stdout) if r.returncode == 0 else {}
    c.check("export -: the same embeddings, the new name",
            [p["name"] for p in exported.get("people", [])] == ["Ann", "Bo Lee"]
            and exported["people"][0]["embeddings"] == bundle["people"][0]["embeddings"], r.stderr)
    r = run("import", "-", stdin=r.stdout)
    c.check("importing its own export changes nothing", r.returncode == 0 and "nothing to change" in r.stdout,
            r.stdout)

    before = state()
    text = json.dumps(bundle)
    clash = bundle_for(folder, [(0, "Cy")])
    refused = [
        ("a truncated bundle", text[: len(text) // 3], [], 1, "truncated"),
        ("not a bundle", "label name\n0 Ann\n", [], 1, "not a gallery bundle"),
        ("a label clash", json.dumps(clash), [], 1, "label 0 is 'Ann' here and 'Cy' in the bundle"),
        ("a NaN embedding", text.replace("[[", "[[NaN, ", 1), [], 1, "NaN"),
        ("unknown option", text, ["--merge"], 2, "unknown option --merge"),
    ]
    for what, body, options, status, words in refused:
        bad = os.path.join(work, "bad.json")
        open(bad, "w").write(body)
        r = run("import", *options, bad)
        c.check(f"import {what}: status {status}", r.returncode == status and words in r.stderr, r.stderr[:300])
        c.check(f"... {what}: the folder unchanged", state() == before)
    for args, status, words in [(["remove", "9"], 1, "not enrolled"), (["remove", "x"], 2, "whole number"),
                                (["rename", "0"], 2, "rename LABEL NAME"), (["sort"], 2, "not 'sort'"),
                                (["list", "--replace"], 2, "--replace and --new-labels for people import")]:
        r = run(*args)
        c.check(f"people {' '.join(args)}: status {status}", r.returncode == status and words in r.stderr,
                r.stderr[:300])
    c.check("... nothing changed by them", state() == before)

    r = run("import", "--new-labels", write(work, clash))
    c.check("--new-labels: Cy under label 5", r.returncode == 0 and "label 0 of the bundle is label 5 here" in r.stdout,
            r.stdout + r.stderr)
    r = run("remove", "0")
    c.check("remove: the model retrained on the rest", r.returncode == 0 and "2 people left" in r.stdout, r.stdout)
    r = run("import", "--replace", path)
    c.check("import --replace: the bundle's people only",
            r.returncode == 0 and [p["name"] for p in map(json.loads, run("list", "--json").stdout.splitlines())]
            == ["Ann", "Bo Li"], r.stdout)
    return c.status()


def write(work, bundle):
    path = os.path.join(work, "clash.json")
    json.dump(bundle, open(path, "w"))
    return path


if __name__ == "__main__":
    sys.exit(main())
