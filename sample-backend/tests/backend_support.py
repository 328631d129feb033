"""Shared helpers for the sample back end's tests: paths, a data directory, a running dashboard."""

from __future__ import annotations

import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BACKEND = Path(__file__).resolve().parent.parent
UV = BACKEND / "uv-standin" / "uv"
FIRST_RUN = BACKEND / "scripts" / "first_run_setup.py"
DASHBOARD = BACKEND / "src" / "combined_dashboard.py"
DB_SERVER = BACKEND / "src" / "practice_db_server.py"

APP_ORIGIN = "merivane-app://app"


class DataDir:
    """A temporary practice data directory with config.yaml and .env from the templates."""

    def __init__(self):
        self.path = Path(tempfile.mkdtemp(prefix="merivane-backend-test-"))
        shutil.copy(BACKEND / "config.example.yaml", self.path / "config.yaml")
        shutil.copy(BACKEND / ".env.example", self.path / ".env")

    def set_practitioner(self, name: str, business: str) -> None:
        config = self.path / "config.yaml"
        lines = []
        for line in config.read_text().splitlines():
            if line.startswith("  name:"):
                line = '  name: "' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'
            elif line.startswith("  business_name:"):
                line = '  business_name: "' + business.replace("\\", "\\\\").replace('"', '\\"') + '"'
            lines.append(line)
        config.write_text("\n".join(lines))

    def set_env(self, text: str) -> None:
        (self.path / ".env").write_text(text)

    def init_db(self) -> None:
        subprocess.run([sys.executable, str(FIRST_RUN), "--init-db", "--data-dir", str(self.path)],
                       check=True, capture_output=True)

    def environ(self) -> dict[str, str]:
        env = dict(os.environ)
        env.update(TESSARY_DATA=str(self.path), TESSARY_CONFIG=str(self.path / "config.yaml"),
                   TESSARY_ENV=str(self.path / ".env"), PYTHONPYCACHEPREFIX=str(self.path / "pycache"))
        return env

    def cleanup(self) -> None:
        shutil.rmtree(self.path, ignore_errors=True)


class Dashboard:
    """The dashboard server as the shell runs it, on the given port (0 picks a free one)."""

    def __init__(self, data: DataDir, port: int | None = 0, secret: str | None = None,
                 extra_env: dict[str, str] | None = None):
        args = [sys.executable, str(DASHBOARD), "--no-open"]
        if port is not None:
            args += ["--port", str(port)]
        env = data.environ()
        env.pop("MERIVANE_SERVER_SECRET", None)
        for name in ("MERIVANE_GUIDE_URL", "MERIVANE_SUPPORT_EMAIL"):
            env.pop(name, None)
        env.update(extra_env or {})
        if secret is not None:
            env["MERIVANE_SERVER_SECRET"] = secret
        # The request log goes to a file: an unread pipe would fill up and stall the server.
        self.log_path = data.path / "dashboard-test.log"
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(args, cwd=BACKEND, env=env, stdout=subprocess.PIPE,
                                     stderr=self.log, text=True)
        line = self.proc.stdout.readline()
        if "serving on http://127.0.0.1:" not in line:
            self.stop()
            raise AssertionError(f"dashboard did not start: {line!r} {self.log_path.read_text()!r}")
        self.port = int(line.rsplit(":", 1)[1])

    def request(self, method: str, path: str, body: bytes | None = None,
                headers: dict[str, str] | None = None) -> tuple[int, dict[str, str], bytes]:
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()

    def put_settings(self, value, origin: str | None = APP_ORIGIN):
        headers = {"Content-Type": "application/json"}
        if origin:
            headers["Origin"] = origin
        status, hdrs, body = self.request("PUT", "/api/settings", json.dumps(value).encode(), headers)
        return status, hdrs, json.loads(body)

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.log.close()


def wait_for_exit(proc: subprocess.Popen, limit: float) -> int | None:
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return proc.returncode
        time.sleep(0.05)
    return None
