#!/usr/bin/env python3
"""zve-face people on the command line, on a bundle this test writes itself
(random unit embeddings, the checksums of the network files it copies), so
no face needs detecting: import, list, rename, remove, export and the
refusals, with the exit status of each and the folder unchanged after one;
a second folder that follows the first's rename and removal through plain
imports; bundles sealed with a site key; files that are not bundles.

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


def bundle_for(folder, people, seed=7):
    rng = random.Random(seed)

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
    clash = bundle_for(folder, [(0, "Cy")], seed=8)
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
    r = run("import", "--new-labels", write(work, clash))
    c.check("... again: Cy is known by his embeddings, no second copy",
            r.returncode == 0 and "nothing to change" in r.stdout and len(run("list", "--json").stdout.splitlines()) == 3,
            r.stdout + r.stderr)
    r = run("remove", "0")
    c.check("remove: the model retrained on the rest", r.returncode == 0 and "2 people left" in r.stdout, r.stdout)
    r = run("import", "--replace", path)
    c.check("import --replace: the bundle's people only",
            r.returncode == 0 and [p["name"] for p in map(json.loads, run("list", "--json").stdout.splitlines())]
            == ["Ann", "Bo Li"], r.stdout)
    follow(run, zve, work, nets, bundle, c)
    rejections(zve, work, nets, c)
    sealed(run, work, c)
    files(run, work, state, c)
    return c.status()


def follow(run, zve, work, nets, bundle, c):
    """A second folder takes the first's export, then follows its rename and
    its removal through plain imports; its own later change is kept."""
    other = su.folder(os.path.join(work, "other"), nets)

    def there(*args):
        return subprocess.run([zve, "people", *args], cwd=other, capture_output=True, text=True, timeout=60)

    def names(runner):
        return [(p["label"], p["name"]) for p in map(json.loads, runner("list", "--json").stdout.splitlines())]

    exported = os.path.join(work, "first.json")
    c.check("export to a file", run("export", exported).returncode == 0)
    r = there("import", exported)
    c.check("the second folder imports it", r.returncode == 0 and names(there) == names(run), r.stdout + r.stderr)
    run("rename", "4", "Bo Lo")
    run("remove", "0")
    run("export", exported)
    r = there("import", exported)
    c.check("a plain import follows the rename and the removal",
            r.returncode == 0 and names(there) == [(4, "Bo Lo")] and "Bo Li -> Bo Lo" in r.stdout
            and "1 removed" in r.stdout, r.stdout + r.stderr)
    r = there("import", exported)
    c.check("... and again changes nothing", r.returncode == 0 and "nothing to change" in r.stdout, r.stdout)
    there("rename", "4", "Bo Ma")  # newer than the first folder's rename
    r = there("import", exported)
    c.check("an older version of a person does not undo a newer change here",
            r.returncode == 0 and names(there) == [(4, "Bo Ma")], r.stdout + r.stderr)
    # A bundle without ids or times (as older boards made them) still
    # imports, and a removed person in it comes back only by --replace.
    r = there("import", "--replace", write(work, bundle))
    c.check("an older bundle, --replace: its people", r.returncode == 0 and names(there) == [(0, "Ann"), (4, "Bo Li")],
            r.stdout + r.stderr)


def rejections(zve, work, nets, c):
    """A person's rejections go out with `people export` and come in with
    `people import` into another folder, kept there under the person
    through a rename; an older bundle without them leaves them be."""
    first, second = su.folder(os.path.join(work, "rej_a"), nets), su.folder(os.path.join(work, "rej_b"), nets)

    def people(folder, *args, stdin=None):
        return subprocess.run([zve, "people", *args], cwd=folder, capture_output=True, text=True, input=stdin,
                              timeout=60)

    def exported(folder):
        r = people(folder, "export", "-")
        return {p["name"]: p.get("rejections", []) for p in json.loads(r.stdout)["people"]} if r.returncode == 0 else {}

    def lines(folder):
        path = os.path.join(folder, "ruvo", "omz_data", "visitors", "rejections.txt")
        return [line.split()[0] for line in open(path)] if os.path.exists(path) else []

    bundle = bundle_for(first, [(0, "Ann"), (2, "Bo")], seed=11)
    wrong = bundle_for(first, [(9, "Stranger")], seed=12)["people"][0]["embeddings"][:3]
    bundle["people"][0]["rejections"] = wrong
    r = people(first, "import", "-", stdin=json.dumps(bundle))
    c.check("import of a bundle with rejections", r.returncode == 0 and "3 rejections" in r.stdout, r.stdout + r.stderr)
    out = people(first, "export", "-").stdout
    r = people(second, "import", "-", stdin=out)
    c.check("... its export into a second folder brings them", r.returncode == 0 and "3 rejections" in r.stdout
            and lines(second) == ["0", "0", "0"], r.stdout + r.stderr)
    got = exported(second)
    c.check("... the second folder holds them as Ann's, the values as sent",
            len(got.get("Ann", [])) == 3 and got["Bo"] == [] and all(
                max(abs(a - b) for a, b in zip(x, y)) < 2e-6 for x, y in zip(sorted(got["Ann"]), sorted(wrong))),
            got.keys())
    people(second, "rename", "0", "Ann Lee")
    c.check("... and after a rename", len(exported(second).get("Ann Lee", [])) == 3)
    del bundle["people"][0]["rejections"]
    r = people(second, "import", "-", stdin=json.dumps(bundle))
    c.check("a bundle without rejections imports and leaves them", r.returncode == 0 and lines(second) == ["0"] * 3,
            r.stdout + r.stderr)


def sealed(run, work, c):
    """export --key / import --key with the site key; the refusals."""
    key = os.path.join(work, "site.key")
    open(key, "w").write(os.urandom(32).hex() + "\n")
    os.chmod(key, 0o600)
    other_key = os.path.join(work, "other.key")
    open(other_key, "w").write(os.urandom(32).hex())
    os.chmod(other_key, 0o600)
    out = os.path.join(work, "sealed.txt")
    r = run("export", "--key", key, out)
    text = open(out).read() if r.returncode == 0 else ""
    c.check("export --key: sealed, no name or number readable",
            text.startswith("zve-face sealed gallery 1\n") and "Bo Lo" not in text and "embeddings" not in text
            and os.stat(out).st_mode & 0o077 == 0, r.stderr + text[:200])
    loose = os.path.join(work, "loose.key")
    open(loose, "w").write(os.urandom(32).hex())
    os.chmod(loose, 0o644)
    link = os.path.join(work, "link.key")
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(key, link)
    bad_text = os.path.join(work, "short.key")
    open(bad_text, "w").write("0123abcd")
    os.chmod(bad_text, 0o600)
    tampered = os.path.join(work, "tampered.txt")
    lines = text.split("\n")
    flipped = lines[2][:40] + ("A" if lines[2][40] != "A" else "B") + lines[2][41:]
    open(tampered, "w").write("\n".join([lines[0], lines[1], flipped] + lines[3:]))
    for what, args, words in [
            ("without --key", [out], "a sealed bundle: give the site's key"),
            ("with another key", ["--key", other_key, out], "sealed with another key"),
            ("changed on the way", ["--key", key, tampered], "sealed with another key, or changed"),
            ("a plain bundle with --key", ["--key", key, os.path.join(work, "first.json")], "not sealed"),
            ("a key others may read", ["--key", loose, out], "group or others"),
            ("a key through a symbolic link", ["--key", link, out], "symbolic link"),
            ("a key that is not 64 hex digits", ["--key", bad_text, out], "64 hex digits")]:
        r = run("import", *args)
        c.check(f"import --key, {what}: refused", r.returncode == 1 and words in r.stderr, r.stderr[:300])
    r = run("import", "--key", key, out)
    c.check("import --key: the sealed bundle", r.returncode == 0, r.stdout + r.stderr)


def files(run, work, state, c):
    """Paths that are not bundle files: refused at once, nothing changed."""
    before = state()
    fifo = os.path.join(work, "fifo")
    if not os.path.exists(fifo):
        os.mkfifo(fifo)
    big = os.path.join(work, "big.json")
    with open(big, "w") as f:
        f.truncate(200 << 20)  # sparse
    for what, path, words in [("/dev/zero", "/dev/zero", "not a regular file"),
                              ("a FIFO without a writer", fifo, "not a regular file"),
                              ("a directory", work, "not a regular file"),
                              ("a file over the limit", big, "more than a bundle may be")]:
        r = run("import", path)
        c.check(f"import {what}: refused", r.returncode == 1 and words in r.stderr, r.stderr[:300])
    c.check("... the folder unchanged", state() == before)
    target = os.path.join(work, "precious.txt")
    open(target, "w").write("keep me")
    planted = os.path.join(work, "planted.json")
    if os.path.lexists(planted):
        os.unlink(planted)
    os.symlink(target, planted)
    r = run("export", planted)
    c.check("export through a planted symbolic link: refused, its target untouched",
            r.returncode == 1 and "symbolic link" in r.stderr and open(target).read() == "keep me", r.stderr)


def write(work, bundle):
    path = os.path.join(work, "clash.json")
    json.dump(bundle, open(path, "w"))
    return path


if __name__ == "__main__":
    sys.exit(main())
