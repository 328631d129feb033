"""Tests of the sample back end against the contract the Merivane shell relies on.

Every server here listens on a free port chosen by the system; the test of
the real port 9222 lives in test_default_port.py.
"""

from __future__ import annotations

import hashlib
import hmac
import json
import os
import re
import socket
import sqlite3
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from backend_support import (  # noqa: E402
    APP_ORIGIN, BACKEND, DB_SERVER, FIRST_RUN, UV, Dashboard, DataDir, wait_for_exit,
)


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kw)


class UvStandInTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="uv-standin-test-"))

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.tmp)])

    def test_is_an_executable_python_script(self):
        self.assertTrue(os.access(UV, os.X_OK))
        self.assertEqual(UV.read_text().splitlines()[0], "#!/usr/bin/env python3")

    def test_setup_invocations_build_a_working_venv(self):
        result = run([str(UV), "python", "install", "3.12"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("system python3", result.stdout)

        venv = self.tmp / "venv"
        (venv / "stale").mkdir(parents=True)  # --clear must start from nothing
        result = run([str(UV), "venv", "--clear", str(venv), "--python", "3.12"])
        self.assertEqual(result.returncode, 0, result.stderr)
        python = venv / "bin" / "python"
        self.assertFalse((venv / "stale").exists())
        probe = run([str(python), "-c", "import sys; print(sys.prefix != sys.base_prefix)"])
        self.assertEqual(probe.stdout.strip(), "True")

        result = run([str(UV), "pip", "install", "--python", str(python), "-r", str(BACKEND / "requirements.txt")])
        self.assertEqual(result.returncode, 0, result.stderr)

        # A listed package cannot come from anywhere offline: pip's failure passes through.
        listed = self.tmp / "requirements.txt"
        listed.write_text("# comment\n\nno-such-package-merivane==1.0\n")
        result = run([str(UV), "pip", "install", "--python", str(python), "-r", str(listed)])
        self.assertNotEqual(result.returncode, 0)

    def test_pip_install_needs_the_interpreter_and_the_file(self):
        missing_python = run([str(UV), "pip", "install", "--python", str(self.tmp / "nope/bin/python"),
                              "-r", str(BACKEND / "requirements.txt")])
        self.assertNotEqual(missing_python.returncode, 0)
        self.assertIn("no Python interpreter", missing_python.stderr)
        missing_file = run([str(UV), "pip", "install", "--python", sys.executable, "-r", str(self.tmp / "none.txt")])
        self.assertNotEqual(missing_file.returncode, 0)
        self.assertIn("cannot read", missing_file.stderr)

    def test_refuses_every_other_invocation(self):
        cases = [
            [],
            ["--version"],
            ["python", "install", "3.11"],
            ["python", "install", "3.12", "--force"],
            ["venv", str(self.tmp / "v"), "--python", "3.12"],
            ["venv", "--clear", str(self.tmp / "v"), "--python", "3.13"],
            ["pip", "install", "requests"],
            ["pip", "install", "--python", sys.executable, str(BACKEND / "requirements.txt")],
            ["pip", "sync", "--python", sys.executable, "-r", str(BACKEND / "requirements.txt")],
        ]
        for args in cases:
            with self.subTest(args=args):
                result = run([str(UV), *args])
                self.assertEqual(result.returncode, 2)
                self.assertIn("unsupported invocation", result.stderr)
        self.assertFalse((self.tmp / "v").exists())


class FirstRunSetupTest(unittest.TestCase):
    def setUp(self):
        self.data = DataDir()

    def tearDown(self):
        self.data.cleanup()

    def init_db(self, data_dir):
        return run([sys.executable, str(FIRST_RUN), "--init-db", "--data-dir", str(data_dir)], cwd=BACKEND)

    def test_init_twice_keeps_the_records(self):
        first = self.init_db(self.data.path)
        self.assertEqual(first.returncode, 0, first.stderr)
        db = self.data.path / "practice.db"
        with sqlite3.connect(db) as conn:
            conn.execute("INSERT INTO clients (full_name) VALUES ('Kept Client')")
        second = self.init_db(self.data.path)
        self.assertEqual(second.returncode, 0, second.stderr)
        with sqlite3.connect(db) as conn:
            tables = {r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
            self.assertTrue({"clients", "sessions", "notes"} <= tables)
            self.assertEqual(conn.execute("SELECT full_name FROM clients").fetchall(), [("Kept Client",)])

    def test_failures_exit_non_zero_with_a_message(self):
        blocker = self.data.path / "a-file"
        blocker.write_text("")
        result = self.init_db(blocker / "data")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("Could not create the data directory", result.stderr)

        newer = self.data.path / "newer"
        newer.mkdir()
        with sqlite3.connect(newer / "practice.db") as conn:
            conn.execute("PRAGMA user_version = 99")
        result = self.init_db(newer)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("newer version", result.stderr)


class DashboardTest(unittest.TestCase):
    SECRET = "sk-ant-api03-TOPSECRETVALUE"

    def setUp(self):
        self.data = DataDir()
        self.data.init_db()
        self.data.set_practitioner('Jane <b>"Smith"</b>', "Smith Psychotherapy")
        self.data.set_env(f"MERIVANE_TOKEN=\nANTHROPIC_API_KEY={self.SECRET}\nOPENAI_API_KEY=\n")
        self.server = Dashboard(self.data)

    def tearDown(self):
        self.server.stop()
        self.data.cleanup()

    def page(self, path):
        status, headers, body = self.server.request("GET", path)
        self.assertEqual(status, 200, path)
        self.assertTrue(headers["content-type"].startswith("text/html"))
        return body.decode()

    def test_pages_link_to_each_other_and_show_no_secret(self):
        titles = set()
        for path in ("/", "/workshop", "/clients", "/help"):
            with self.subTest(path=path):
                text = self.page(path)
                titles.add(re.search(r"<title>(.*?)</title>", text).group(1))
                for target in ('href="/"', 'href="/workshop"', 'href="/clients"', 'href="/help"'):
                    self.assertIn(target, text)
                self.assertRegex(text, r'<a href="/[a-z]*" target="_blank"')
                # No guide or support address is set: none is shown, and no
                # stand-in address in its place.
                self.assertNotRegex(text, r'<a href="(https://|mailto:)')
                self.assertNotIn("example", text)
                self.assertNotIn("menu bar", text)
                self.assertNotIn(self.SECRET, text)
                self.assertNotIn("TOPSECRET", text)
        self.assertEqual(len(titles), 4)

        home = self.page("/")
        self.assertIn("Jane &lt;b&gt;&quot;Smith&quot;&lt;/b&gt;", home)
        self.assertIn("AI features are on", home)

    def test_the_guide_and_support_links_appear_where_they_are_set(self):
        self.server.stop()
        cases = [
            ({"MERIVANE_GUIDE_URL": "https://help.practice.test/guide", "MERIVANE_SUPPORT_EMAIL": "help@practice.test"},
             ['<a href="https://help.practice.test/guide"', '<a href="mailto:help@practice.test">'], []),
            ({"MERIVANE_GUIDE_URL": "http://help.practice.test/", "MERIVANE_SUPPORT_EMAIL": "not an address"},
             [], ['<a href="http', '<a href="mailto:']),
            ({"MERIVANE_GUIDE_URL": 'https://x.test/"><script>', "MERIVANE_SUPPORT_EMAIL": "a@b.test\"><b>"},
             [], ["<script>", '<a href="mailto:']),
        ]
        for env, shown, absent in cases:
            with self.subTest(env=env):
                self.server = Dashboard(self.data, extra_env=env)
                for path in ("/", "/help"):
                    text = self.page(path)
                    for fragment in shown:
                        self.assertIn(fragment, text, path)
                    for fragment in absent:
                        self.assertNotIn(fragment, text, path)
                self.server.stop()

    def test_the_sample_invoice_is_an_attachment_behind_the_secret(self):
        self.assertIn('href="/invoices/sample.pdf"', self.page("/clients"))
        status, headers, body = self.server.request("GET", "/invoices/sample.pdf")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/pdf")
        self.assertEqual(headers["content-disposition"], 'attachment; filename="invoice-sample.pdf"')
        self.assertTrue(body.startswith(b"%PDF-1.4") and body.rstrip().endswith(b"%%EOF"))

    def test_ai_off_without_a_credential(self):
        self.data.set_env("MERIVANE_TOKEN=\nANTHROPIC_API_KEY=   \nOPENAI_API_KEY=\n")
        self.assertIn("AI features are off", self.page("/"))

    def test_settings_round_trip(self):
        status, _, body = self.server.request("GET", "/api/settings")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), {"gcal_client_invitations": False, "telemetry_heartbeat": False})

        status, _, stored = self.server.put_settings({"telemetry_heartbeat": True})
        self.assertEqual(status, 200)
        self.assertEqual(stored, {"gcal_client_invitations": False, "telemetry_heartbeat": True})
        status, _, stored = self.server.put_settings({"gcal_client_invitations": True}, origin=None)
        self.assertEqual(status, 200)
        on_disk = json.loads((self.data.path / "settings.json").read_text())
        self.assertEqual(on_disk, {"gcal_client_invitations": True, "telemetry_heartbeat": True})
        self.assertEqual([p.name for p in self.data.path.glob("*.tmp")], [])

        # The file survives a restart (the shell kills the server with SIGKILL).
        self.server.stop()
        self.server = Dashboard(self.data)
        self.assertEqual(json.loads(self.server.request("GET", "/api/settings")[2]), on_disk)

    def test_bad_settings_are_refused_and_change_nothing(self):
        self.server.put_settings({"telemetry_heartbeat": True})
        before = (self.data.path / "settings.json").read_text()
        for bad in ([True], {"telemetry_heartbeat": "yes"}, {"telemetry_heartbeat": 1}, {"unknown": True}, "x"):
            with self.subTest(body=bad):
                status, _, answer = self.server.put_settings(bad)
                self.assertEqual(status, 400)
                self.assertIn("error", answer)
        status, _, _ = self.server.request("PUT", "/api/settings", b"{not json",
                                           {"Content-Type": "application/json"})
        self.assertEqual(status, 400)
        status, _, _ = self.server.request("PUT", "/api/settings", b'{"telemetry_heartbeat": false}',
                                           {"Content-Type": "text/plain"})
        self.assertEqual(status, 415)
        self.assertEqual((self.data.path / "settings.json").read_text(), before)

    def test_cors_only_for_the_app_origin(self):
        preflight = {"Access-Control-Request-Method": "PUT", "Access-Control-Request-Headers": "content-type"}
        status, headers, _ = self.server.request("OPTIONS", "/api/settings", headers={"Origin": APP_ORIGIN, **preflight})
        self.assertIn(status, (200, 204))
        self.assertEqual(headers["access-control-allow-origin"], APP_ORIGIN)
        self.assertIn("PUT", headers["access-control-allow-methods"])
        self.assertIn("content-type", headers["access-control-allow-headers"].lower())
        self.assertIn("x-merivane-secret", headers["access-control-allow-headers"].lower())

        status, headers, _ = self.server.put_settings({"telemetry_heartbeat": True})
        self.assertEqual(headers.get("access-control-allow-origin"), APP_ORIGIN)

        for origin in ("https://evil.example", "null", "merivane-app://evil", "http://127.0.0.1:1"):
            with self.subTest(origin=origin):
                _, headers, _ = self.server.request("OPTIONS", "/api/settings", headers={"Origin": origin, **preflight})
                self.assertFalse(any(k.startswith("access-control-") for k in headers), headers)
                status, headers, _ = self.server.put_settings({"gcal_client_invitations": True}, origin=origin)
                self.assertEqual(status, 403)
                self.assertFalse(any(k.startswith("access-control-") for k in headers), headers)
                _, headers, _ = self.server.request("GET", "/api/settings", headers={"Origin": origin})
                self.assertNotIn("access-control-allow-origin", headers)
        self.assertFalse(json.loads(self.server.request("GET", "/api/settings")[2])["gcal_client_invitations"])

    def test_requests_for_another_host_name_are_refused(self):
        # localhost too: the shell knows the server by its address only.
        for host in ("attacker.example:%d", "localhost:%d"):
            with self.subTest(host=host):
                status, _, body = self.server.request("GET", "/clients", headers={"Host": host % self.server.port})
                self.assertEqual(status, 421)
                self.assertNotIn(b"Clients", body)

    def test_port_in_use_exits_quickly_with_a_message(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            port = holder.getsockname()[1]
            proc = subprocess.Popen([sys.executable, str(BACKEND / "src/combined_dashboard.py"), "--no-open",
                                     "--port", str(port)], env=self.data.environ(),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            status = wait_for_exit(proc, 10)
            if status is None:
                proc.kill()
            err = proc.communicate()[1]
            self.assertNotIn(status, (None, 0))
            self.assertIn("already in use", err)


class ServerSecretTest(unittest.TestCase):
    """With the shell's secret in its environment, the server answers only who presents it."""

    SECRET = "5f" * 32

    def setUp(self):
        self.data = DataDir()
        self.data.init_db()
        self.server = Dashboard(self.data, secret=self.SECRET)

    def tearDown(self):
        self.server.stop()
        self.data.cleanup()

    def test_every_route_needs_the_secret(self):
        wrong = self.SECRET[:-1] + "0"
        refused = [
            {},
            {"Cookie": "merivane_session=" + wrong},
            {"Cookie": "other=" + self.SECRET},
            {"X-Merivane-Secret": wrong},
            {"X-Merivane-Secret": ""},
            {"Cookie": "merivane_session=\"" + self.SECRET},  # not a cookie the jar can read
        ]
        for path in ("/", "/clients", "/help", "/api/settings", "/nothing-here"):
            for headers in refused:
                with self.subTest(path=path, headers=headers):
                    status, _, body = self.server.request("GET", path, headers=headers)
                    self.assertEqual(status, 401)
                    self.assertNotIn(b"Clients", body)
        status, _, _ = self.server.request("PUT", "/api/settings", b'{"telemetry_heartbeat": true}',
                                           {"Content-Type": "application/json", "Origin": APP_ORIGIN})
        self.assertEqual(status, 401)
        self.assertFalse((self.data.path / "settings.json").exists())

    def test_the_cookie_or_the_header_lets_in(self):
        for headers in ({"Cookie": "merivane_session=" + self.SECRET},
                        {"Cookie": "a=1; merivane_session=" + self.SECRET + "; b=2"},
                        {"X-Merivane-Secret": self.SECRET}):
            with self.subTest(headers=headers):
                status, _, body = self.server.request("GET", "/clients", headers=headers)
                self.assertEqual(status, 200)
                self.assertIn(b"<title>Clients", body)
        status, headers, body = self.server.request(
            "PUT", "/api/settings", b'{"telemetry_heartbeat": true}',
            {"Content-Type": "application/json", "Origin": APP_ORIGIN, "X-Merivane-Secret": self.SECRET})
        self.assertEqual(status, 200, body)
        self.assertEqual(headers.get("access-control-allow-origin"), APP_ORIGIN)
        self.assertTrue(json.loads(body)["telemetry_heartbeat"])

    def test_host_and_origin_rules_hold_with_the_secret(self):
        cookie = {"Cookie": "merivane_session=" + self.SECRET}
        status, _, _ = self.server.request("GET", "/clients", headers={**cookie, "Host": "evil.example"})
        self.assertEqual(status, 421)
        for origin in ("https://evil.example", "null", "http://127.0.0.1:8081"):
            for method in ("PUT", "POST", "DELETE"):
                with self.subTest(origin=origin, method=method):
                    status, headers, _ = self.server.request(
                        method, "/api/settings", b'{"gcal_client_invitations": true}',
                        {**cookie, "Content-Type": "application/json", "Origin": origin})
                    self.assertEqual(status, 403)
                    self.assertFalse(any(k.startswith("access-control-") for k in headers), headers)
        own = "http://127.0.0.1:%d" % self.server.port
        status, _, _ = self.server.request("PUT", "/api/settings", b'{"gcal_client_invitations": true}',
                                           {**cookie, "Content-Type": "application/json", "Origin": own})
        self.assertEqual(status, 200)
        # The preflight carries no secret; it is answered, and only for the app's page.
        preflight = {"Access-Control-Request-Method": "PUT",
                     "Access-Control-Request-Headers": "content-type, x-merivane-secret"}
        status, headers, _ = self.server.request("OPTIONS", "/api/settings", headers={"Origin": APP_ORIGIN, **preflight})
        self.assertIn(status, (200, 204))
        self.assertEqual(headers["access-control-allow-origin"], APP_ORIGIN)

    def test_identity_challenge(self):
        nonce = os.urandom(16).hex()
        status, _, body = self.server.request("GET", "/.well-known/merivane-identity?nonce=" + nonce)
        self.assertEqual(status, 200)
        expected = hmac.new(self.SECRET.encode(), nonce.encode(), hashlib.sha256).hexdigest()
        self.assertEqual(body.decode().strip(), expected)
        for query in ("", "?nonce=", "?nonce=xyz", "?nonce=" + "A" * 32, "?nonce=%s&nonce=%s" % (nonce, nonce),
                      "?nonce=" + "a" * 129):
            with self.subTest(query=query):
                status, _, _ = self.server.request("GET", "/.well-known/merivane-identity" + query)
                self.assertEqual(status, 400)
        status, _, _ = self.server.request("GET", "/.well-known/merivane-identity?nonce=" + nonce,
                                           headers={"Host": "evil.example"})
        self.assertEqual(status, 421)


class WithoutSecretTest(unittest.TestCase):
    """Started without a secret (by hand, or by an older shell) the server answers as before."""

    def test_no_secret_no_challenge(self):
        data = DataDir()
        data.init_db()
        server = Dashboard(data)
        try:
            status, _, _ = server.request("GET", "/clients")
            self.assertEqual(status, 200)
            status, _, _ = server.request("GET", "/.well-known/merivane-identity?nonce=" + "ab" * 16)
            self.assertEqual(status, 404)
        finally:
            server.stop()
            data.cleanup()


class PracticeDbServerTest(unittest.TestCase):
    def setUp(self):
        self.data = DataDir()
        self.data.init_db()
        with sqlite3.connect(self.data.path / "practice.db") as conn:
            conn.executemany("INSERT INTO clients (id, full_name, status) VALUES (?, ?, ?)",
                             [(1, "Alex Example", "active"), (2, "Bo Sample", "closed")])
            conn.executemany("INSERT INTO sessions (client_id, starts_at, status) VALUES (?, ?, ?)",
                             [(1, "2026-01-05T10:00", "attended"), (1, "2026-01-12T10:00", "cancelled"),
                              (2, "2025-06-01T09:00", "attended")])

    def tearDown(self):
        self.data.cleanup()

    def exchange(self, *messages, data_dir=None):
        args = [sys.executable, str(DB_SERVER)] + (["--data-dir", str(data_dir)] if data_dir else [])
        lines = "".join((m if isinstance(m, str) else json.dumps(m)) + "\n" for m in messages)
        result = subprocess.run(args, input=lines, capture_output=True, text=True, timeout=30,
                                env=self.data.environ())
        self.assertEqual(result.returncode, 0, result.stderr)
        return [json.loads(line) for line in result.stdout.splitlines()]

    @staticmethod
    def call(id_, name, arguments):
        return {"jsonrpc": "2.0", "id": id_, "method": "tools/call", "params": {"name": name, "arguments": arguments}}

    def test_session_with_tools(self):
        replies = self.exchange(
            {"jsonrpc": "2.0", "id": 1, "method": "initialize",
             "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "0"}}},
            {"jsonrpc": "2.0", "method": "notifications/initialized"},
            {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
            self.call(3, "list_clients", {"status": "active"}),
            self.call(4, "count_sessions", {"client_id": 1}),
            self.call(5, "count_sessions", {"since": "2026-01-01", "include_cancelled": True}),
        )
        self.assertEqual([r["id"] for r in replies], [1, 2, 3, 4, 5])  # no reply to the notification
        self.assertEqual(replies[0]["result"]["protocolVersion"], "2025-06-18")
        self.assertIn("tools", replies[0]["result"]["capabilities"])
        self.assertEqual({t["name"] for t in replies[1]["result"]["tools"]}, {"list_clients", "count_sessions"})
        clients = json.loads(replies[2]["result"]["content"][0]["text"])["clients"]
        self.assertEqual([c["full_name"] for c in clients], ["Alex Example"])
        self.assertEqual(clients[0]["sessions"], 2)
        self.assertEqual(json.loads(replies[3]["result"]["content"][0]["text"]), {"count": 1})
        self.assertEqual(json.loads(replies[4]["result"]["content"][0]["text"]), {"count": 2})

    def test_hostile_arguments_are_tool_errors(self):
        replies = self.exchange(
            self.call(1, "list_clients", {"status": "active' OR '1'='1"}),
            self.call(2, "count_sessions", {"client_id": "1 OR 1=1"}),
            self.call(3, "count_sessions", {"since": "2026-01-01' --"}),
            self.call(4, "list_clients", {"limit": 10**9}),
            self.call(5, "list_clients", {"drop": "clients"}),
        )
        for reply in replies:
            with self.subTest(id=reply["id"]):
                self.assertTrue(reply["result"]["isError"])
        with sqlite3.connect(self.data.path / "practice.db") as conn:
            self.assertEqual(conn.execute("SELECT COUNT(*) FROM clients").fetchone()[0], 2)

    def test_protocol_errors(self):
        replies = self.exchange(
            "this is not json",
            {"jsonrpc": "2.0", "id": 7, "method": "resources/list"},
            {"jsonrpc": "2.0", "id": 8, "method": "tools/call", "params": {"name": "drop_everything"}},
            {"id": 9, "method": "ping"},
        )
        self.assertEqual([r["error"]["code"] for r in replies], [-32700, -32601, -32602, -32600])

    def test_missing_database_is_reported_to_the_caller(self):
        empty = self.data.path / "empty"
        empty.mkdir()
        (reply,) = self.exchange(self.call(1, "list_clients", {}), data_dir=empty)
        self.assertTrue(reply["result"]["isError"])
        self.assertIn("not set up yet", reply["result"]["content"][0]["text"])


class SocketHandOverTest(unittest.TestCase):
    """The listening socket the shell hands over as descriptor 3."""

    def start(self, listen_pid: str, handed: socket.socket, own_port: int):
        # The shell sets LISTEN_PID after fork, to the child's own pid; a
        # shell wrapper that execs the server keeps $$ for it.
        script = f'LISTEN_PID={listen_pid} LISTEN_FDS=1 exec "$0" "$@"'
        env = self.data.environ()
        env.pop("MERIVANE_SERVER_SECRET", None)
        args = ["/bin/sh", "-c", script, sys.executable, str(BACKEND / "src" / "combined_dashboard.py"),
                "--no-open", "--port", str(own_port)]
        proc = subprocess.Popen(args, cwd=BACKEND, env=env, preexec_fn=lambda: os.dup2(handed.fileno(), 3),
                                pass_fds=(3,), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (proc.kill(), proc.wait(10), proc.stdout.close(), proc.stderr.close()))
        line = proc.stdout.readline()
        if not line:
            proc.kill()
            self.fail(f"the server did not start: {proc.stderr.read()!r}")
        return proc, line

    def setUp(self):
        self.data = DataDir()
        self.data.init_db()
        self.addCleanup(self.data.cleanup)

    def test_the_claim_decides_whose_socket_serves(self):
        for name, listen_pid, served_by_handed in (("its own pid", "$$", True), ("another pid", "1", False)):
            with self.subTest(name):
                handed = socket.socket()
                handed.bind(("127.0.0.1", 0))
                handed.listen(8)
                self.addCleanup(handed.close)
                free = socket.socket()
                free.bind(("127.0.0.1", 0))
                own_port = free.getsockname()[1]
                free.close()
                proc, line = self.start(listen_pid, handed, own_port)
                port = handed.getsockname()[1] if served_by_handed else own_port
                self.assertEqual(line.strip(), f"combined_dashboard: serving on http://127.0.0.1:{port}")
                conn = socket.create_connection(("127.0.0.1", port), timeout=10)
                conn.sendall(b"GET /help HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
                answer = conn.makefile("rb").readline()
                conn.close()
                self.assertTrue(answer.startswith(b"HTTP/1.0 200"), answer)


class TemplatesTest(unittest.TestCase):
    def test_templates_have_what_the_shell_edits(self):
        config = (BACKEND / "config.example.yaml").read_text()
        self.assertRegex(config, r"(?m)^practitioner:\n(  .*\n)*  name: ")
        for key in ("business_name", "email", "name_suffix"):
            self.assertRegex(config, rf"(?m)^practitioner:\n(  .*\n)*  {key}: ")
        self.assertRegex(config, r'(?m)^ai:\n  provider: "anthropic" +# ')
        self.assertRegex(config, r"(?m)^ai:\n(  .*\n)*  model: ")
        env = (BACKEND / ".env.example").read_text().splitlines()
        for key in ("MERIVANE_TOKEN", "ANTHROPIC_API_KEY", "OPENAI_API_KEY"):
            self.assertIn(f"{key}=", env)
        self.assertTrue(any(line.startswith("#") for line in env))
        requirements = (BACKEND / "requirements.txt").read_text().splitlines()
        self.assertTrue(all(not line.strip() or line.startswith("#") for line in requirements))
        skills = sorted(p.parent.name for p in (BACKEND / "skills").glob("*/SKILL.md"))
        self.assertEqual(skills, ["session-notes", "treatment-plan"])


if __name__ == "__main__":
    unittest.main()
