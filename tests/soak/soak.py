#!/usr/bin/env python3
"""Soak: the application for a long time against nginx behind a fault proxy.

- three series served by nginx; a proxy in front of it cuts bodies, answers
  500, drips slowly and resets connections at random; one series switches
  between two published versions every two minutes (a manifest changing
  under way);
- 50 pages connected on /ws (every fifth a slow reader);
- auto-sync every minute over the three series;
- page-started analyses and downloads in a loop, and `velkar sync` runs
  beside them on the same installation.
Every minute: resident memory, open descriptors and threads of the
application. Every success claimed on the way is checked at once against the
installation: after a page download answered 204, and after `velkar sync`
exited 0 (its --json report), each file it names as installed must be on
disk with the digest the analysis gave it (or, when another sync beside it
has been at the file since, another published version of it), and the exit
status must agree with the report's failures. At the end the faults stop,
every series is synced once more and must be byte-identical to its published
version; the application must still run.

  tests/soak/soak.py BUILD_DIR [MINUTES]
"""
import base64
import hashlib
import json
import os
import random
import shutil
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from nginx_tree import Nginx, free_port, listening  # noqa: E402

SERIES = ["gt3", "f1", "rally"]
stop = threading.Event()
faults_on = threading.Event()
counts = {"proxied": 0, "500": 0, "cut": 0, "drip": 0, "reset": 0, "page_ok": 0, "page_err": 0, "cli_ok": 0,
          "cli_err": 0, "claims_checked": 0, "claims_exact": 0, "claims_other_version": 0}
counts_mu = threading.Lock()
false_successes = []


def bump(k, n=1):
    with counts_mu:
        counts[k] = counts.get(k, 0) + n


def check_claims(who, install, claimed, published):
    """claimed: (relative path, digest the analysis gave it) of files a run
    reported as installed. Each must be on disk now with that digest, or with
    another published version's (a sync beside it may have replaced it)."""
    for rel, want in claimed:
        p = os.path.join(install, rel)
        try:
            got = hashlib.sha256(open(p, "rb").read()).hexdigest()
        except OSError as e:
            got = f"unreadable ({e.strerror})"
        bump("claims_checked")
        if got == want.lower():
            bump("claims_exact")
        elif got in published.get(rel, ()):
            bump("claims_other_version")
        else:
            false_successes.append(f"{who}: {rel} reported installed as {want}, on disk {got}")


class FaultProxy(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        super().__init__(("127.0.0.1", 0), ProxyHandler)
        self.port = self.server_address[1]


class ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        c = self.request
        fault = random.random() if faults_on.is_set() else 1.0
        if fault < 0.08:
            bump("500")
            try:
                c.recv(65536)
                c.sendall(b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\nConnection: close\r\n\r\noops!")
            except OSError:
                pass
            return
        try:
            u = socket.create_connection(("127.0.0.1", self.server.upstream_port))
        except OSError:
            return
        bump("proxied")
        mode = "cut" if fault < 0.16 else "drip" if fault < 0.22 else "reset" if fault < 0.30 else "pass"
        if mode != "pass":
            bump(mode)
        budget = random.randint(200, 200_000)

        def up():
            try:
                while True:
                    d = c.recv(65536)
                    if not d:
                        u.shutdown(socket.SHUT_WR)
                        return
                    u.sendall(d)
            except OSError:
                pass

        threading.Thread(target=up, daemon=True).start()
        sent = 0
        try:
            while True:
                d = u.recv(65536 if mode != "drip" else 512)
                if not d:
                    break
                if mode in ("cut", "reset") and sent + len(d) > budget:
                    c.sendall(d[: budget - sent])
                    if mode == "reset":
                        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
                    break
                c.sendall(d)
                sent += len(d)
                if mode == "drip":
                    time.sleep(0.02)
        except OSError:
            pass
        finally:
            u.close()
            c.close()


def make_series(work):
    rnd = random.Random(11)
    src = {v: os.path.join(work, "src-" + v) for v in ("A", "B")}
    for name in SERIES:
        for i in range(24):
            rel = f"content/{name}/part{i}.bin"
            data = rnd.randbytes(rnd.choice([16 << 10, 200 << 10, 1 << 20]))
            for v in ("A", "B"):
                body = data if (v == "A" or name != "rally" or i % 4) else data + b"changed"
                p = os.path.join(src[v], name, rel)
                os.makedirs(os.path.dirname(p), exist_ok=True)
                open(p, "wb").write(body)
    return src


def digests(root):
    out = {}
    for d, _, files in os.walk(root):
        for n in files:
            p = os.path.join(d, n)
            out[os.path.relpath(p, root)] = hashlib.sha256(open(p, "rb").read()).hexdigest()
    return out


def ws_page(port, slow):
    try:
        s = socket.create_connection(("127.0.0.1", port))
        if slow:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: http://127.0.0.1:{port}\r\n"
                   f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        while not stop.is_set():
            if slow:
                time.sleep(5)
            d = s.recv(1024 if slow else 65536)
            if not d:
                return
    except OSError:
        return


def proc_stats(pid):
    status = open(f"/proc/{pid}/status").read()
    rss = int(next(line.split()[1] for line in status.splitlines() if line.startswith("VmRSS:")))
    threads = int(next(line.split()[1] for line in status.splitlines() if line.startswith("Threads:")))
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss, fds, threads


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    minutes = float(sys.argv[2]) if len(sys.argv) > 2 else 30
    work = tempfile.mkdtemp(prefix="velkar-soak-")
    nginx = app = None
    try:
        src = make_series(work)
        trees = {}
        for v in ("A", "B"):
            trees[v] = os.path.join(work, "tree-" + v)
            subprocess.run([os.path.join(build, "velkar-publish"), src[v], trees[v]], check=True,
                           stdout=subprocess.DEVNULL)
        # Every published digest of each installed path, over both versions.
        published = {}
        for v in ("A", "B"):
            for name in SERIES:
                for rel, d in digests(os.path.join(src[v], name)).items():
                    published.setdefault(rel, set()).add(d)
        served = os.path.join(work, "served")
        os.symlink(trees["A"], served)
        nginx = Nginx(served, work)
        proxy = FaultProxy(nginx.port)
        threading.Thread(target=proxy.serve_forever, daemon=True).start()
        server = f"http://127.0.0.1:{proxy.port}"

        install = os.path.join(work, "install")
        config = os.path.join(work, "config")
        os.makedirs(install)
        os.makedirs(config)
        open(os.path.join(install, "AssettoCorsa.exe"), "wb").close()
        json.dump({"assetto_corsa_main_dir": install, "configured": True, "auto_sync_enabled": True,
                   "auto_sync_series": SERIES, "language": "en"}, open(os.path.join(config, "config.json"), "w"))
        env = dict(os.environ, HOME=work, TMPDIR=work, VELKAR_CONFIG_DIR=config, VELKAR_SYNC_URL=server,
                   AC_AUTOSYNC_INTERVAL_MIN="1", XDG_CONFIG_HOME=os.path.join(work, "xdg"))
        for v in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(v, None)
        port = free_port()
        env["VELKAR_PORT"] = str(port)
        log = open(os.path.join(work, "velkar.log"), "wb")
        app = subprocess.Popen([os.path.join(build, "velkar")], env=env, stdout=log, stderr=log)
        for _ in range(100):
            if listening(port):
                break
            time.sleep(0.05)
        base = f"http://127.0.0.1:{port}"
        faults_on.set()

        pages = [threading.Thread(target=ws_page, args=(port, i % 5 == 0), daemon=True) for i in range(50)]
        for t in pages:
            t.start()

        def post(path, body, timeout=300):
            req = urllib.request.Request(base + path, data=body, method="POST",
                                         headers={"Origin": base, "Content-Type": "application/json"})
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.read()

        def page_loop():
            while not stop.is_set():
                name = random.choice(SERIES)
                try:
                    a = json.loads(post(f"/api/analyse/{name}", b""))
                    todo = a["files_to_update"]
                    post(f"/api/download/{name}?parallel=4", json.dumps(todo).encode())
                    bump("page_ok")
                    check_claims(f"page download of {name}", install,
                                 [(f["relative_path"], f["hash"]) for f in todo], published)
                except (urllib.error.URLError, OSError, ValueError):
                    bump("page_err")
                time.sleep(random.uniform(1, 5))

        def cli_loop():
            while not stop.is_set():
                name = random.choice(SERIES)
                r = subprocess.run([os.path.join(build, "velkar"), "sync", name, "--root", install, "--server",
                                    server, "--parallel", "4", "--json"], env=env, capture_output=True)
                bump("cli_ok" if r.returncode == 0 else "cli_err")
                check_cli_report(name, r)
                time.sleep(random.uniform(2, 8))

        def check_cli_report(name, r):
            who = f"velkar sync {name} (status {r.returncode})"
            try:
                rep = json.loads(r.stdout)
            except ValueError:
                # No report: only a run that failed before its analysis may end so.
                if r.returncode == 0:
                    false_successes.append(f"{who}: no report: {r.stdout[:200]!r}")
                return
            todo = rep["analysis"]["files_to_update"]
            failed = {f["relative_path"] for f in rep["failed"]}
            ok_status = 130 if rep["interrupted"] else (1 if failed else 0)
            if r.returncode != ok_status:
                false_successes.append(f"{who}: report says {len(failed)} failed, interrupted "
                                       f"{rep['interrupted']}")
            if not rep["interrupted"] and rep["downloaded"] != len(todo) - len(failed):
                false_successes.append(f"{who}: {rep['downloaded']} downloaded of {len(todo)}, "
                                       f"{len(failed)} failed")
            check_claims(who, install, [(f["relative_path"], f["hash"]) for f in todo
                                        if f["relative_path"] not in failed], published)

        def switch_loop():
            v = "A"
            while not stop.wait(120):
                v = "B" if v == "A" else "A"
                tmp = served + ".new"
                os.symlink(trees[v], tmp)
                os.replace(tmp, served)

        for fn in (page_loop, cli_loop, switch_loop):
            threading.Thread(target=fn, daemon=True).start()

        samples = []
        t0 = time.monotonic()
        minute = 0
        while time.monotonic() - t0 < minutes * 60:
            samples.append((minute,) + proc_stats(app.pid))
            print("minute %3d  rss %7d KiB  fds %4d  threads %3d" % samples[-1], flush=True)
            if app.poll() is not None:
                break
            minute += 1
            time.sleep(max(0, t0 + minute * 60 - time.monotonic()))
        samples.append((minute,) + proc_stats(app.pid) if app.poll() is None else (minute, 0, 0, 0))
        print("end     %3d  rss %7d KiB  fds %4d  threads %3d" % samples[-1], flush=True)
        stop.set()
        faults_on.clear()
        alive = app.poll() is None

        # Final state: the last published version of each series, without faults.
        version = os.path.basename(os.readlink(served))[-1]
        final_ok = True
        for name in SERIES:
            r = subprocess.run([os.path.join(build, "velkar"), "sync", name, "--root", install, "--server",
                                server, "--parallel", "4"], env=env, capture_output=True)
            want = digests(os.path.join(src[version], name))
            got = digests(install)
            bad = [k for k, d in want.items() if got.get(k) != d]
            if r.returncode != 0 or bad:
                final_ok = False
                print(f"series {name}: status {r.returncode}, {len(bad)} files differ")
        parts = [n for _, _, fs in os.walk(install) for n in fs if n.endswith(".part")]
        print("counts:", json.dumps(counts))
        warm = samples[min(2, len(samples) - 1)]
        print(f"rss start {samples[0][1]} KiB, after warm-up {warm[1]} KiB, end {samples[-1][1]} KiB; "
              f"fds {samples[0][2]}/{warm[2]}/{samples[-1][2]}; threads {samples[0][3]}/{warm[3]}/{samples[-1][3]}")
        print(f"application alive: {alive}; final state identical: {final_ok}; .part left: {len(parts)}")
        print(f"reported successes checked: {counts['claims_checked']} files; false: {len(false_successes)}")
        for f in false_successes[:20]:
            print("  FALSE SUCCESS:", f)
        return 0 if alive and final_ok and not parts and not false_successes else 1
    finally:
        stop.set()
        if app and app.poll() is None:
            app.terminate()
            app.wait(timeout=30)
        if nginx:
            nginx.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
