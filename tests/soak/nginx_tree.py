"""A published tree served by a private nginx on a free loopback port, with
the project's site configuration (tools/nginx/velkar-sync.conf)."""
import os
import re
import socket
import subprocess
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BROTLI_MODULE = "/usr/lib/nginx/modules/ngx_http_brotli_static_module.so"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


class Nginx:
    def __init__(self, tree, workdir):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        d = os.path.join(workdir, "nginx")
        for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        site = open(os.path.join(REPO, "tools/nginx/velkar-sync.conf")).read()
        site = re.sub(r"(?m)^(\s*)listen 80;", rf"\1listen 127.0.0.1:{self.port};", site)
        site = re.sub(r"(?m)^.*listen \[::\]:80;\n", "", site)
        site = re.sub(r"(?m)^(\s*)root /srv/velkar-sync;", rf'\1root "{tree}";', site)
        have_brotli = os.path.exists(BROTLI_MODULE)
        if not have_brotli:
            site = re.sub(r"(?m)^.*brotli_static.*\n", "", site)
        open(os.path.join(d, "site.conf"), "w").write(site)
        conf = (f"load_module {BROTLI_MODULE};\n" if have_brotli else "") + \
            ("user root;\n" if os.getuid() == 0 else "") + f"""
worker_processes 1;
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {d}/body; proxy_temp_path {d}/proxy; fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi; scgi_temp_path {d}/scgi;
  include {d}/site.conf;
}}
"""
        open(os.path.join(d, "nginx.conf"), "w").write(conf)
        self.proc = subprocess.Popen(["nginx", "-p", d, "-e", f"{d}/error.log", "-c", f"{d}/nginx.conf"])
        for _ in range(100):
            if listening(self.port):
                return
            time.sleep(0.05)
        raise RuntimeError("nginx did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
