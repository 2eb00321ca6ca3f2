#!/usr/bin/env python3
"""Crash consistency: SIGKILL at random moments, then look at what is left.

Rounds alternate between two published versions of one series (A and B: some
files changed, some added). Each round kills, at a random moment:
  - `velkar sync` while it downloads (the digest cache is saved on its way),
  - or the desktop application while a page-started download runs and the
    settings are being saved in a loop.
After every kill: each file of the series in the installation is absent, its
version-A content or its version-B content (by SHA-256, never partial or
mixed); after the next start (a dry run, which completes or rolls back a
switch the kill cut short) the series is all old or all new; config.json parses and still holds the player's settings; the next
`velkar sync` succeeds (a damaged digest cache is discarded) and leaves the
installation identical to the published version.

  tests/soak/crash_consistency.py BUILD_DIR [ROUNDS]
"""
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from nginx_tree import Nginx, free_port, listening  # noqa: E402

SERIES = "crash"


def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for b in iter(lambda: f.read(1 << 20), b""):
            h.update(b)
    return h.hexdigest()


def digests(root):
    out = {}
    for d, _, files in os.walk(root):
        for n in files:
            p = os.path.join(d, n)
            out[os.path.relpath(p, root)] = sha(p)
    return out


def make_versions(work):
    """Version A: 40 files of 64 KiB to 2 MiB; B changes every third and adds five.

    A changed file of 1 MiB or more (one with a block index) keeps all but 4 KiB
    of its bytes, with 17 more inserted, so that a player who has the other
    version assembles it from local blocks and a few byte ranges."""
    rnd = random.Random(7)
    a = os.path.join(work, "src-a", SERIES)
    b = os.path.join(work, "src-b", SERIES)
    for i in range(40):
        rel = f"content/cars/car{i % 5}/data{i}.bin"
        size = rnd.choice([64 << 10, 256 << 10, 1 << 20, 2 << 20])
        body = rnd.randbytes(size)
        changed = body
        if i % 3 == 0:
            at = rnd.randrange(size // 4, size // 2)
            changed = (body[:at] + rnd.randbytes(4096 + 17) + body[at + 4096:] if size >= 1 << 20 else
                       rnd.randbytes(size + 17))
        for root, content in ((a, body), (b, changed)):
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            open(os.path.join(root, rel), "wb").write(content)
    for i in range(5):
        rel = os.path.join(b, f"content/tracks/new{i}.bin")
        os.makedirs(os.path.dirname(rel), exist_ok=True)
        open(rel, "wb").write(rnd.randbytes(512 << 10))
    return a, b


class Checker:
    def __init__(self, build, work):
        self.build = os.path.abspath(build)
        self.work = work
        self.install = os.path.join(work, "install")
        self.config_dir = os.path.join(work, "config")
        os.makedirs(self.install)
        os.makedirs(self.config_dir)
        open(os.path.join(self.install, "AssettoCorsa.exe"), "wb").close()
        self.settings = {"assetto_corsa_main_dir": self.install, "autostart": False, "configured": True,
                         "language": "de"}
        with open(os.path.join(self.config_dir, "config.json"), "w") as f:
            json.dump(self.settings, f)
        self.env = dict(os.environ, HOME=work, TMPDIR=work, VELKAR_CONFIG_DIR=self.config_dir,
                        XDG_CONFIG_HOME=os.path.join(work, "xdg"))
        for v in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            self.env.pop(v, None)
        src_a, src_b = make_versions(work)
        self.trees = {}
        self.want = {}
        for name, src in (("A", src_a), ("B", src_b)):
            tree = os.path.join(work, "tree-" + name)
            subprocess.run([os.path.join(self.build, "velkar-publish"), os.path.dirname(src), tree], check=True,
                           stdout=subprocess.DEVNULL)
            self.trees[name] = tree
            self.want[name] = digests(src)
        # nginx serves "served", a link switched between the two trees.
        self.served = os.path.join(work, "served")
        os.symlink(self.trees["A"], self.served)
        self.nginx = Nginx(self.served, work)
        self.killed = 0
        self.files_checked = 0
        self.faults = []
        self.parts_seen = 0
        self.set_aside_seen = 0  # parts of the other version kept as a source of blocks
        self.app_downloads = 0  # application rounds whose download had started
        self.saves = 0  # settings saves answered before a kill
        self.midway = 0  # kills that left some files at the new version and some not yet
        self.recovered_new = 0  # kills after which the next start found (or made) the series new

    def publish(self, name):
        tmp = self.served + ".new"
        os.symlink(self.trees[name], tmp)
        os.replace(tmp, self.served)

    def sync_command(self):
        return [os.path.join(self.build, "velkar"), "sync", SERIES, "--root", self.install, "--server",
                self.nginx.url, "--parallel", "4"]

    def sync(self, wait=True):
        p = subprocess.Popen(self.sync_command(), env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if not wait:
            return p
        _, err = p.communicate(timeout=300)
        return p.returncode, err.decode(errors="replace")

    def check_files(self, moment, version):
        differing = [r for r, d in self.want[version].items() if self.want["A" if version == "B" else "B"].get(r) != d]
        done = sum(1 for r in differing if os.path.exists(os.path.join(self.install, r)) and
                   sha(os.path.join(self.install, r)) == self.want[version][r])
        if 0 < done < len(differing):
            self.midway += 1
        for rel in sorted(set(self.want["A"]) | set(self.want["B"])):
            p = os.path.join(self.install, rel)
            if not os.path.exists(p):
                continue
            self.files_checked += 1
            d = sha(p)
            if d not in (self.want["A"].get(rel), self.want["B"].get(rel)):
                self.faults.append(f"{moment}: {rel} is neither version (partial or mixed)")
        for d, _, files in os.walk(self.install):
            self.parts_seen += sum(1 for n in files if n.endswith(".part"))
            self.set_aside_seen += sum(1 for n in files if n.endswith(".part.old"))

    def check_whole_after_start(self, moment, version):
        """The next start (an analysis of the installation) completes or rolls
        back an interrupted switch: then every file both versions have with
        different content is old or every one is new. (A file only the new
        version has tells nothing: a file a series dropped stays unless
        removals are asked for, so an earlier round may have left it.)"""
        start = subprocess.run(self.sync_command() + ["--dry-run"], env=self.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, timeout=300)
        other = "A" if version == "B" else "B"
        states = set()
        for rel, d in self.want[version].items():
            if self.want[other].get(rel) in (d, None):
                continue
            p = os.path.join(self.install, rel)
            now = sha(p) if os.path.exists(p) else None
            states.add("new" if now == d else "old" if now == self.want[other].get(rel) else "other")
        if len(states) > 1 or "other" in states:
            said = [l for l in start.stderr.decode(errors="replace").splitlines() if "analyse: (" not in l]
            self.faults.append(f"{moment}: after the next start the series is not all old or all new: {states}; "
                               f"the start said: {said[-6:]}")
        if states == {"new"}:
            self.recovered_new += 1

    def check_config(self, moment):
        path = os.path.join(self.config_dir, "config.json")
        try:
            cfg = json.load(open(path, encoding="utf-8-sig"))
        except Exception as e:  # noqa: BLE001
            self.faults.append(f"{moment}: config.json does not parse: {e}")
            return
        if cfg.get("assetto_corsa_main_dir") != self.install or cfg.get("configured") is not True:
            self.faults.append(f"{moment}: config.json lost the player's settings: {cfg}")

    def check_next_sync(self, version, moment):
        rc, err = self.sync()
        if rc != 0:
            self.faults.append(f"{moment}: the next sync failed ({rc}): {err[-500:]}")
            return
        got = {k: v for k, v in digests(self.install).items() if k != "AssettoCorsa.exe"}
        for rel, d in self.want[version].items():
            if got.get(rel) != d:
                self.faults.append(f"{moment}: after the next sync {rel} differs from version {version}")
        leftovers = [k for k in got if k.endswith((".part", ".part.old", ".part.prev"))]
        if leftovers:
            self.faults.append(f"{moment}: .part files left after a complete sync: {leftovers[:5]}")

    def round_cli(self, i, version, full_time):
        self.publish(version)
        p = self.sync(wait=False)
        time.sleep(random.uniform(0, full_time))
        p.send_signal(signal.SIGKILL)
        p.wait()
        self.killed += 1
        moment = f"round {i} (velkar sync -> {version})"
        self.check_files(moment, version)
        self.check_config(moment)
        self.check_whole_after_start(moment, version)

    def round_app(self, i, version, full_time):
        self.publish(version)
        port = free_port()
        env = dict(self.env, VELKAR_PORT=str(port), VELKAR_SYNC_URL=self.nginx.url)
        app = subprocess.Popen([os.path.join(self.build, "velkar")], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        base = f"http://127.0.0.1:{port}"
        for _ in range(100):
            if listening(port):
                break
            time.sleep(0.05)
        origin = {"Origin": base, "Content-Type": "application/json"}

        def post(path, body, timeout=30):
            req = urllib.request.Request(base + path, data=body, headers=origin, method="POST")
            return urllib.request.urlopen(req, timeout=timeout).read()

        try:
            analysis = json.loads(post(f"/api/analyse/{SERIES}", b"", timeout=60))
            files = json.dumps(analysis.get("files_to_update") or []).encode()
            self.app_downloads += 1
            import threading
            threading.Thread(target=lambda: _quiet(post, f"/api/download/{SERIES}?parallel=4", files, 300),
                             daemon=True).start()
        except Exception:  # noqa: BLE001
            pass
        deadline = time.monotonic() + random.uniform(0, full_time)
        langs = ["en", "de", "es", "fr", "nl", "hu"]
        while time.monotonic() < deadline:
            if _quiet(post, "/api/language", json.dumps({"language": random.choice(langs)}).encode(), 5):
                self.saves += 1
            _quiet(post, "/api/autosync", json.dumps({"enabled": False, "series": [SERIES]}).encode(), 5)
        app.send_signal(signal.SIGKILL)
        app.wait()
        self.killed += 1
        moment = f"round {i} (application -> {version})"
        self.check_files(moment, version)
        self.check_config(moment)
        self.check_whole_after_start(moment, version)

    def run(self, rounds):
        t0 = time.monotonic()
        rc, err = self.sync()
        full_time = max(0.3, time.monotonic() - t0)
        if rc != 0:
            raise SystemExit(f"first sync failed: {err}")
        # One uninterrupted change of version shows the fetch by blocks at work.
        self.publish("B")
        out = subprocess.run(self.sync_command() + ["--json"], env=self.env, capture_output=True, check=True)
        self.delta_bytes = json.loads(out.stdout)["fetched_bytes"]
        self.changed_bytes = sum(os.path.getsize(os.path.join(self.install, r)) for r, d in self.want["B"].items()
                                 if self.want["A"].get(r) != d)
        self.publish("A")
        rc, err = self.sync()
        if rc != 0:
            raise SystemExit(f"the sync back to A failed: {err}")
        version = "A"
        for i in range(1, rounds + 1):
            version = "B" if version == "A" else "A"
            if i % 3 == 0:
                self.round_app(i, version, full_time * 1.5)
            else:
                self.round_cli(i, version, full_time)
            # Every fifth round the next sync must repair everything.
            if i % 5 == 0:
                self.check_next_sync(version, f"round {i}")
        self.check_next_sync(version, "end")
        self.nginx.stop()
        print(f"killed {self.killed} times (full sync {full_time:.2f} s); files checked {self.files_checked}; "
              f"kills mid-way through the changed files {self.midway}, "
              f"series found new after the next start {self.recovered_new}; "
              f"application rounds with a download running {self.app_downloads}, settings saves {self.saves}; "
              f".part files seen after kills {self.parts_seen}, set-aside parts {self.set_aside_seen}; "
              f"bytes fetched for a whole A -> B sync {self.delta_bytes} of {self.changed_bytes} changed; "
              f"faults {len(self.faults)}")
        for f in self.faults:
            print("FAULT:", f)
        return 1 if self.faults else 0


def _quiet(fn, *args):
    try:
        fn(*args)
        return True
    except Exception:  # noqa: BLE001
        return False


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    work = tempfile.mkdtemp(prefix="velkar-crash-")
    try:
        return Checker(build, work).run(rounds)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
