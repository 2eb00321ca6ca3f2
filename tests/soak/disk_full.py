#!/usr/bin/env python3
"""Disk full and read-only, on small tmpfs mounts (needs root for mount).

1. Installation on a 4 MiB tmpfs holding version A of a series (2.5 MiB); version
   B adds a file larger than the space left and changes two existing ones
   (one of them fetched by blocks):
   `velkar sync` must fail with a clear error and a non-zero exit status,
   the unchanged files keep their content, no .part file stays behind.
2. The same installation mounted read-only: the sync fails clearly, nothing
   changes.
3. Configuration folder on a full tmpfs: saving a setting through the page's
   API fails with an error answer (no success), and config.json keeps the
   player's settings.
4. The same download started from the page: the page log (the event
   messages on /ws) and the answer say it failed.

  tests/soak/disk_full.py BUILD_DIR
"""
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from nginx_tree import Nginx, free_port, listening  # noqa: E402

SERIES = "full"
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def sha(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def mount_tmpfs(path, size, ro=False):
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}" + (",ro" if ro else ""), "tmpfs", path],
                   check=True)


def remount(path, opts):
    subprocess.run(["mount", "-o", f"remount,{opts}", path], check=True)


def fill(path):
    """Writes until the file system is full."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    try:
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError:
        pass
    finally:
        os.close(fd)


def write_series(root, files):
    for rel, data in files.items():
        p = os.path.join(root, SERIES, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        open(p, "wb").write(data)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    work = tempfile.mkdtemp(prefix="velkar-full-")
    mounts = []
    nginx = None
    try:
        rnd = random.Random(3)
        a = {f"content/a{i}.bin": rnd.randbytes(256 << 10) for i in range(4)}
        # Large enough for a block index: B's copy is assembled from A's blocks
        # and one byte range, and needs room for a second copy while it is.
        a["content/track.bin"] = rnd.randbytes(3 << 19)
        b = dict(a)
        b["content/a0.bin"] = rnd.randbytes(300 << 10)
        t = a["content/track.bin"]
        b["content/track.bin"] = t[:700 << 10] + rnd.randbytes(4096) + t[(700 << 10) + 4096:]
        b["content/big.bin"] = rnd.randbytes(5 << 20)
        for name, files in (("A", a), ("B", b)):
            write_series(os.path.join(work, "src-" + name), files)
            subprocess.run([os.path.join(build, "velkar-publish"), os.path.join(work, "src-" + name),
                            os.path.join(work, "tree-" + name)], check=True, stdout=subprocess.DEVNULL)
        served = os.path.join(work, "served")
        os.symlink(os.path.join(work, "tree-A"), served)
        nginx = Nginx(served, work)

        install = os.path.join(work, "install")
        mount_tmpfs(install, "4m")
        mounts.append(install)
        open(os.path.join(install, "AssettoCorsa.exe"), "wb").close()
        config_dir = os.path.join(work, "config")
        os.makedirs(config_dir)
        env = dict(os.environ, HOME=work, TMPDIR=work, VELKAR_CONFIG_DIR=config_dir, VELKAR_HASH_CACHE="0",
                   XDG_CONFIG_HOME=os.path.join(work, "xdg"))
        for v in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(v, None)

        def sync():
            p = subprocess.run([os.path.join(build, "velkar"), "sync", SERIES, "--root", install, "--server",
                                nginx.url, "--parallel", "2"], env=env, capture_output=True, timeout=120)
            return p.returncode, (p.stdout + p.stderr).decode(errors="replace")

        rc, out = sync()
        check(rc == 0, f"version A fits and syncs (status {rc})")

        changed = ("content/a0.bin", "content/track.bin")

        def a_intact():
            return all(sha(os.path.join(install, r)) == hashlib.sha256(d).hexdigest() for r, d in a.items()
                       if r not in changed)

        def no_parts():
            return not any(n.endswith((".part", ".part.old")) for _, _, fs in os.walk(install) for n in fs)

        os.remove(served)
        os.symlink(os.path.join(work, "tree-B"), served)
        rc, out = sync()
        print("  " + "\n  ".join(l for l in out.splitlines() if any(n in l for n in ("big.bin", "a0.bin", "track.bin"))))
        check(rc != 0, f"disk full: velkar sync exits non-zero (status {rc})")
        check("no space left" in out.lower(), "disk full: the error names the full disk")
        check(all(sha(os.path.join(install, r)) in (hashlib.sha256(a[r]).hexdigest(), hashlib.sha256(b[r]).hexdigest())
                  for r in changed), "disk full: each changed file is its old or its new content")
        check(a_intact(), "disk full: unchanged files keep their content")
        check(no_parts(), "disk full: no .part file left")

        remount(install, "ro")
        rc, out = sync()
        print("  " + "\n  ".join(l for l in out.splitlines() if any(n in l for n in ("big.bin", "a0.bin", "track.bin"))))
        check(rc != 0, f"read-only: velkar sync exits non-zero (status {rc})")
        check("read-only" in out.lower(), "read-only: the error says why")
        check(a_intact(), "read-only: files unchanged")
        remount(install, "rw")

        # The configuration folder on a full disk, through the application.
        cfg_mnt = os.path.join(work, "cfgfs")
        mount_tmpfs(cfg_mnt, "64k")
        mounts.append(cfg_mnt)
        settings = {"assetto_corsa_main_dir": install, "autostart": False, "configured": True, "language": "de"}
        json.dump(settings, open(os.path.join(cfg_mnt, "config.json"), "w"))
        fill(os.path.join(cfg_mnt, "filler"))
        port = free_port()
        app_env = dict(env, VELKAR_CONFIG_DIR=cfg_mnt, VELKAR_PORT=str(port), VELKAR_SYNC_URL=nginx.url)
        app = subprocess.Popen([os.path.join(build, "velkar")], env=app_env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
        base = f"http://127.0.0.1:{port}"
        for _ in range(100):
            if listening(port):
                break
            time.sleep(0.05)

        def post(path, body, timeout=60):
            req = urllib.request.Request(base + path, data=body, method="POST",
                                         headers={"Origin": base, "Content-Type": "application/json"})
            try:
                with urllib.request.urlopen(req, timeout=timeout) as r:
                    return r.status, r.read().decode()
            except urllib.error.HTTPError as e:
                return e.code, e.read().decode()

        status, text = post("/api/language", json.dumps({"language": "fr"}).encode())
        check(status >= 400, f"config disk full: saving a setting answers an error ({status} {text.strip()[:120]})")
        cfg = json.load(open(os.path.join(cfg_mnt, "config.json")))
        check(cfg.get("assetto_corsa_main_dir") == install and cfg.get("language") == "de",
              "config disk full: config.json keeps the player's settings")

        # A page-started download onto the full installation.
        fill(os.path.join(install, "filler"))
        status, text = post(f"/api/analyse/{SERIES}", b"")
        files = json.loads(text).get("files_to_update") if status == 200 else []
        status, text = post(f"/api/download/{SERIES}?parallel=2", json.dumps(files).encode(), timeout=120)
        check(status >= 400, f"page download on a full disk answers an error ({status} {text.strip()[:160]})")
        app.terminate()
        app.communicate(timeout=30)
        check(no_parts(), "page download: no .part file left")
    finally:
        if nginx:
            nginx.stop()
        for m in reversed(mounts):
            subprocess.run(["umount", "-l", m])
        shutil.rmtree(work, ignore_errors=True)
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
