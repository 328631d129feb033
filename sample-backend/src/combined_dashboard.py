#!/usr/bin/env python3
"""The practice dashboard: a small local web server for the Merivane windows.

Started by the Merivane shell as `combined_dashboard.py --no-open` with the
data directory in TESSARY_DATA, config.yaml in TESSARY_CONFIG and .env in
TESSARY_ENV. It serves on http://127.0.0.1:9222 until it is killed; the shell
kills it with SIGKILL, so every file it writes is replaced in one step.

Routes: the pages /, /workshop, /clients and /help, and the settings API
GET/PUT /api/settings. The setup window's page lives on the app origin
merivane-app://app and sends its PUT across origins, so that one origin, and
no other, is answered with CORS headers.

When the shell hands over a secret in MERIVANE_SERVER_SECRET, every request
but the identity challenge must carry it, in the merivane_session cookie the
shell plants in its own windows or in the X-Merivane-Secret header; other
accounts on the same computer reach the port too, and this keeps them out.
GET /.well-known/merivane-identity?nonce=HEX answers HMAC-SHA256(secret,
nonce) in hex, so the shell can tell this server from another program on the
port.

When the shell hands over the port's listening socket (descriptor 3, with
LISTEN_FDS=1 and LISTEN_PID naming this process, as socket activation passes
it), the server serves on that socket instead of binding the port, so the
port stays the shell's while the server restarts. The resource folder's
`takes_listening_socket` file tells the shell that this server does so.
"""

from __future__ import annotations

import argparse
import errno
import hashlib
import hmac
import html
import json
import os
import re
import socket
import sqlite3
import sys
import threading
import time
import webbrowser
from datetime import date, timedelta
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from http.cookies import CookieError, SimpleCookie
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parent))

from practice_config import PracticeConfig, atomic_write_json, read_text  # noqa: E402
from practice_store import StoreError, connect_readonly  # noqa: E402

HOST = "127.0.0.1"
DEFAULT_PORT = 9222
APP_ORIGIN = "merivane-app://app"
MAX_BODY_BYTES = 16 * 1024

SECRET_ENV = "MERIVANE_SERVER_SECRET"
SECRET_COOKIE = "merivane_session"
SECRET_HEADER = "X-Merivane-Secret"
IDENTITY_PATH = "/.well-known/merivane-identity"
# A sample invoice, served as an attachment the way the practice software
# serves its invoices: the windows save it as a download.
SAMPLE_INVOICE_PATH = "/invoices/sample.pdf"
SAMPLE_INVOICE_NAME = "invoice-sample.pdf"


def sample_invoice_pdf() -> bytes:
    """A one-page PDF with a line of text; fixed content, no input."""
    text = b"BT /F1 18 Tf 72 720 Td (Sample invoice) Tj ET"
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length " + str(len(text)).encode() + b" >>\nstream\n" + text + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += str(number).encode() + b" 0 obj\n" + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 " + str(len(objects) + 1).encode() + b"\n0000000000 65535 f \n"
    for offset in offsets:
        out += f"{offset:010d} 00000 n \n".encode()
    out += b"trailer\n<< /Size " + str(len(objects) + 1).encode() + b" /Root 1 0 R >>\nstartxref\n"
    out += str(xref).encode() + b"\n%%EOF\n"
    return bytes(out)
# Reads may come from anywhere that holds the secret; writes also need an
# origin of our own, so a page elsewhere cannot post into the dashboard.
SAFE_METHODS = {"GET", "HEAD", "OPTIONS"}

# Every setting the dashboard knows, with the value it has until the user
# changes it. Both start off: nothing is sent anywhere unless asked for.
SETTINGS_DEFAULTS = {
    "gcal_client_invitations": False,
    "telemetry_heartbeat": False,
}
SETTINGS_FILE = "settings.json"

# The practice's own help: a guide on the web and a support address, set
# where the back end is deployed. Unset, the pages offer neither.
GUIDE_URL = os.environ.get("MERIVANE_GUIDE_URL", "").strip()
SUPPORT_EMAIL = os.environ.get("MERIVANE_SUPPORT_EMAIL", "").strip()


def guide_url() -> str:
    return GUIDE_URL if re.fullmatch(r"https://[^\s\"'<>]+", GUIDE_URL) else ""


def support_email() -> str:
    return SUPPORT_EMAIL if re.fullmatch(r"[^\s@\"'<>]+@[^\s@\"'<>]+\.[^\s@\"'<>]+", SUPPORT_EMAIL) else ""


def help_links(guide: str, mail: str) -> str:
    """The guide and support links that are set, as anchors."""
    out = []
    if guide_url():
        out.append(f'<a href="{esc(guide_url())}" rel="noopener">{guide}</a>')
    if support_email():
        out.append(f'<a href="mailto:{esc(support_email())}">{mail.format(email=esc(support_email()))}</a>')
    return out


class SettingsStore:
    """The dashboard's settings, kept as a JSON file in the data directory."""

    def __init__(self, data_dir: Path):
        self.path = data_dir / SETTINGS_FILE
        self._lock = threading.Lock()

    def _read(self) -> dict[str, bool]:
        settings = dict(SETTINGS_DEFAULTS)
        try:
            stored = json.loads(self.path.read_text(encoding="utf-8"))
        except (OSError, ValueError):
            return settings
        if isinstance(stored, dict):
            for key, value in stored.items():
                if key in settings and isinstance(value, bool):
                    settings[key] = value
        return settings

    def get(self) -> dict[str, bool]:
        with self._lock:
            return self._read()

    def update(self, changes: dict[str, bool]) -> dict[str, bool]:
        with self._lock:
            settings = self._read()
            settings.update(changes)
            atomic_write_json(self.path, settings)
            return settings


def validate_settings(body: object) -> dict[str, bool]:
    """The changes in a PUT body, or ValueError saying what is wrong with it."""
    if not isinstance(body, dict):
        raise ValueError("The settings must be a JSON object.")
    for key, value in body.items():
        if key not in SETTINGS_DEFAULTS:
            raise ValueError(f"Unknown setting: {key}")
        if not isinstance(value, bool):
            raise ValueError(f"The setting {key} must be true or false.")
    return dict(body)


# ---------------------------------------------------------------------------
# Pages

NAV = (
    ("/", "Today"),
    ("/clients", "Clients"),
    ("/workshop", "Workshop"),
    ("/help", "Help"),
)

STYLE = """
* { box-sizing: border-box; }
:root { color-scheme: light dark; }
body { margin: 0; background: #F7F3EC; color: #3b3327;
       font: 15px/1.55 -apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif; }
header { display: flex; align-items: center; gap: 1.5rem; padding: 0.9rem 2rem;
         border-bottom: 1px solid #e2dbd0; background: #fbf8f3; }
.brand { font-weight: 600; letter-spacing: 0.01em; }
nav a { color: #7a6a58; text-decoration: none; margin-right: 1.1rem; padding-bottom: 0.2rem; }
nav a:hover { color: #3b3327; }
nav a[aria-current="page"] { color: #3b3327; border-bottom: 2px solid #5a4a2d; }
main { max-width: 760px; margin: 0 auto; padding: 2rem; }
h1 { font-size: 1.5rem; font-weight: 600; margin: 0 0 0.3rem; }
h2 { font-size: 1.05rem; font-weight: 600; margin: 1.8rem 0 0.6rem; }
.sub { color: #7a6a58; margin: 0 0 1.5rem; }
.cards { display: grid; grid-template-columns: repeat(auto-fit, minmax(200px, 1fr)); gap: 1rem; }
.card { background: #fff; border: 1px solid #e2dbd0; border-radius: 10px; padding: 1rem 1.2rem; }
.card .label { color: #7a6a58; font-size: 0.85rem; }
.card .value { font-size: 1.4rem; font-weight: 600; }
.callout { background: #fff8f0; border: 1px solid #e8d5b8; border-radius: 10px; padding: 0.9rem 1.1rem; }
.ok { color: #2d5a3d; }
table { width: 100%; border-collapse: collapse; background: #fff; border: 1px solid #e2dbd0; border-radius: 10px; }
th, td { text-align: left; padding: 0.55rem 0.9rem; border-bottom: 1px solid #efe9df; }
th { color: #7a6a58; font-weight: 500; font-size: 0.85rem; }
.muted { color: #b0a898; }
a { color: #5a4a2d; }
footer { max-width: 760px; margin: 0 auto; padding: 1rem 2rem 2rem; color: #7a6a58; font-size: 0.85rem;
         border-top: 1px solid #e2dbd0; }
footer a { margin-right: 1rem; }
/* The desktop's dark mode, which the shell passes on to its pages. */
@media (prefers-color-scheme: dark) {
  body { background: #1f1b16; color: #ece4d8; }
  header { background: #262119; border-bottom-color: #3a332b; }
  nav a, .sub, .card .label, th, footer { color: #c9bdab; }
  nav a:hover, nav a[aria-current="page"] { color: #ece4d8; }
  nav a[aria-current="page"] { border-bottom-color: #e3cfa8; }
  .card, table { background: #2a241d; border-color: #3a332b; }
  th, td { border-bottom-color: #3a332b; }
  .callout { background: #2e261c; border-color: #5a4a2d; }
  .ok { color: #9fd3ae; }
  .muted { color: #a89c8a; }
  a { color: #e3cfa8; }
  footer { border-top-color: #3a332b; }
}
"""


def esc(text: object) -> str:
    return html.escape(str(text), quote=True)


def render_page(title: str, path: str, body: str, config: PracticeConfig) -> str:
    current = ' aria-current="page"'
    links = "".join(
        f'<a href="{href}"{current if href == path else ""}>{esc(label)}</a>' for href, label in NAV
    )
    practice = esc(config.business_name) if config.business_name else "Merivane"
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{esc(title)} — Merivane</title>
<style>{STYLE}</style>
</head>
<body>
<header><span class="brand">🌿 {practice}</span><nav>{links}</nav></header>
<main>
{body}
</main>
<footer>
<a href="/help" target="_blank" rel="noopener">Open Help in a new window</a>
{"".join(help_links("Practice guide (opens in your browser)", "Email support"))}
</footer>
</body>
</html>
"""


def _week_bounds(today: date) -> tuple[str, str]:
    start = today - timedelta(days=today.weekday())
    return start.isoformat(), (start + timedelta(days=7)).isoformat()


def practice_counts(data_dir: Path) -> dict[str, int] | None:
    """Headline numbers for the Today page, or None while there is no database."""
    try:
        conn = connect_readonly(data_dir)
    except StoreError:
        return None
    try:
        week_start, week_end = _week_bounds(date.today())
        active = conn.execute("SELECT COUNT(*) FROM clients WHERE status = 'active'").fetchone()[0]
        week = conn.execute(
            "SELECT COUNT(*) FROM sessions WHERE status != 'cancelled' AND starts_at >= ? AND starts_at < ?",
            (week_start, week_end),
        ).fetchone()[0]
        notes = conn.execute("SELECT COUNT(*) FROM notes").fetchone()[0]
        return {"active_clients": active, "sessions_this_week": week, "notes": notes}
    except sqlite3.Error:
        return None
    finally:
        conn.close()


def ai_status_html(config: PracticeConfig) -> str:
    if config.ai_configured:
        provider = {"anthropic": "Anthropic", "openai": "OpenAI", "ollama": "Ollama (local)"}.get(
            config.provider, config.provider or "the configured provider"
        )
        model = f" · {esc(config.model)}" if config.model else ""
        return f'<p class="callout"><span class="ok">✓</span> AI features are on — {esc(provider)}{model}.</p>'
    return (
        '<p class="callout"><strong>AI features are off.</strong> Add an access code any time: '
        "choose <strong>Add access token…</strong> in the <strong>Merivane</strong> menu of any Merivane window, "
        "or from the 🌿 Merivane icon in the tray where your desktop shows one.</p>"
    )


def page_today(ctx: "Context") -> tuple[str, str]:
    config = ctx.config()
    greeting = f"Welcome back, {esc(config.name)}." if config.name else "Welcome to Merivane."
    counts = practice_counts(ctx.data_dir)
    if counts is None:
        cards = '<p class="muted">The practice database isn\'t set up yet.</p>'
    else:
        cards = (
            '<div class="cards">'
            f'<div class="card"><div class="label">Active clients</div><div class="value">{counts["active_clients"]}</div></div>'
            f'<div class="card"><div class="label">Sessions this week</div><div class="value">{counts["sessions_this_week"]}</div></div>'
            f'<div class="card"><div class="label">Notes written</div><div class="value">{counts["notes"]}</div></div>'
            "</div>"
        )
    settings = ctx.settings.get()
    today = date.today()
    on_off = lambda flag: "on" if flag else "off"  # noqa: E731
    body = f"""<h1>{greeting}</h1>
<p class="sub">{esc(config.business_name) if config.business_name else "Your practice"} · {esc(f"{today:%A} {today.day} {today:%B}")}</p>
{cards}
<h2>AI</h2>
{ai_status_html(config)}
<h2>Preferences</h2>
<p>Calendar invitations to clients: <strong>{on_off(settings["gcal_client_invitations"])}</strong><br>
Anonymous daily heartbeat: <strong>{on_off(settings["telemetry_heartbeat"])}</strong></p>
"""
    return "Today", body


def page_clients(ctx: "Context") -> tuple[str, str]:
    try:
        conn = connect_readonly(ctx.data_dir)
    except StoreError as e:
        return "Clients", f'<h1>Clients</h1><p class="muted">{esc(e)}</p>'
    try:
        rows = conn.execute(
            "SELECT c.full_name, c.status, COUNT(s.id) AS sessions "
            "FROM clients c LEFT JOIN sessions s ON s.client_id = c.id "
            "GROUP BY c.id ORDER BY c.full_name COLLATE NOCASE"
        ).fetchall()
    except sqlite3.Error as e:
        return "Clients", f'<h1>Clients</h1><p class="muted">Could not read the client list: {esc(e)}</p>'
    finally:
        conn.close()
    if not rows:
        table = '<p class="muted">No clients yet. New clients you add will appear here.</p>'
    else:
        body_rows = "".join(
            f"<tr><td>{esc(r['full_name'])}</td><td>{esc(r['status'])}</td><td>{r['sessions']}</td></tr>"
            for r in rows
        )
        table = f"<table><thead><tr><th>Name</th><th>Status</th><th>Sessions</th></tr></thead><tbody>{body_rows}</tbody></table>"
    invoice = f'<p><a id="sample-invoice" href="{SAMPLE_INVOICE_PATH}">Download a sample invoice (PDF)</a></p>'
    return "Clients", f'<h1>Clients</h1><p class="sub">Everyone you work with, in one place.</p>{table}{invoice}'


def page_workshop(ctx: "Context") -> tuple[str, str]:
    learning = read_text(ctx.data_dir / "profile_learning_requested").strip()
    if learning == "on":
        state = "Your practitioner profile drafts its factual sections from your own de-identified activity."
    elif learning == "off":
        state = "Your practitioner profile is hand-maintained. Drafting is off."
    else:
        state = "Profile drafting hasn't been chosen yet."
    body = f"""<h1>Workshop</h1>
<p class="sub">A quiet place for reflection, reading and your own development.</p>
<div class="callout">{esc(state)}</div>
<h2>Reflection prompts</h2>
<p>What did you notice in yourself in today's sessions?<br>
Which framing did you reach for most this week, and why?<br>
What are you reading, and how is it shaping your work?</p>
"""
    return "Workshop", body


def page_help(ctx: "Context") -> tuple[str, str]:
    body = f"""<h1>Help</h1>
<p class="sub">Answers to the questions that come up most.</p>
<h2>Switching on AI features</h2>
<p>Choose <strong>Add access token…</strong> in the <strong>Merivane</strong> menu of any Merivane window, or
from the 🌿 Merivane icon in the tray where your desktop shows one. Paste your Merivane access code, or your own
Anthropic or OpenAI key.</p>
<h2>Where your records live</h2>
<p>Everything stays on this computer, in Merivane's data folder. Nothing is uploaded.</p>
<h2>More help</h2>
<p>{"<br>".join(['<a href="/workshop" target="_blank" rel="noopener">Open the Workshop in a new window</a>']
                + help_links("Read the practice guide", "Write to {email}"))}</p>
"""
    return "Help", body


PAGES = {
    "/": page_today,
    "/clients": page_clients,
    "/workshop": page_workshop,
    "/help": page_help,
}


# ---------------------------------------------------------------------------
# HTTP


class Context:
    def __init__(self, data_dir: Path, config_path: str | None, env_path: str | None, port: int,
                 secret: str | None = None):
        self.data_dir = data_dir
        self.config_path = config_path
        self.env_path = env_path
        self.port = port
        self.settings = SettingsStore(data_dir)
        # None: started without the shell's secret (by hand, or by an older
        # shell), and the server answers as it always did.
        self.secret = secret.encode() if secret else None

    def config(self) -> PracticeConfig:
        return PracticeConfig.load(self.config_path, self.env_path)

    @property
    def own_origins(self) -> set[str]:
        return {f"http://{HOST}:{self.port}"}

    @property
    def own_hosts(self) -> set[str]:
        return {f"{HOST}:{self.port}"}


class DashboardHandler(BaseHTTPRequestHandler):
    server_version = "MerivaneDashboard/1.0"
    # A client that stops sending must not hold a thread for ever.
    timeout = 30

    @property
    def ctx(self) -> Context:
        return self.server.ctx  # type: ignore[attr-defined]

    def version_string(self) -> str:
        return self.server_version

    def log_message(self, format: str, *args) -> None:  # noqa: A002
        # Request lines only; bodies and headers may carry private details.
        sys.stderr.write("[dashboard] %s\n" % (format % args))

    # -- helpers ---------------------------------------------------------

    def _send(self, status: int, body: bytes, content_type: str, extra: dict[str, str] | None = None) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Referrer-Policy", "no-referrer")
        for key, value in (extra or {}).items():
            self.send_header(key, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _send_json(self, status: int, value: object, extra: dict[str, str] | None = None) -> None:
        self._send(status, json.dumps(value, sort_keys=True).encode(), "application/json", extra)

    def _send_text(self, status: int, text: str, extra: dict[str, str] | None = None) -> None:
        self._send(status, text.encode(), "text/plain; charset=utf-8", extra)

    def _path(self) -> str:
        return urlsplit(self.path).path or "/"

    def _origin(self) -> str | None:
        return self.headers.get("Origin")

    def _cors_headers(self) -> dict[str, str]:
        """CORS headers for the app's own page, and for nobody else."""
        headers = {"Vary": "Origin"}
        if self._origin() == APP_ORIGIN:
            headers["Access-Control-Allow-Origin"] = APP_ORIGIN
        return headers

    def _host_ok(self) -> bool:
        # A page on another site that re-points its own name at 127.0.0.1
        # would still send its own Host; refusing it keeps records private.
        host = self.headers.get("Host")
        if host in self.ctx.own_hosts:
            return True
        self._send_text(HTTPStatus.MISDIRECTED_REQUEST, "This server answers only on its own address.\n")
        return False

    def _presented_secret_ok(self) -> bool:
        secret = self.ctx.secret
        if secret is None:
            return True
        candidates = []
        header = self.headers.get(SECRET_HEADER)
        if header:
            candidates.append(header)
        for raw in self.headers.get_all("Cookie") or []:
            try:
                jar = SimpleCookie(raw)
            except CookieError:
                continue
            if SECRET_COOKIE in jar:
                candidates.append(jar[SECRET_COOKIE].value)
        # Every candidate is compared, in constant time each, so the answer's
        # timing tells nothing about how much of a guess was right.
        ok = False
        for candidate in candidates:
            ok |= hmac.compare_digest(candidate.encode("utf-8", "replace"), secret)
        return ok

    def _allowed(self) -> bool:
        if not self._host_ok():
            return False
        if self._path() == IDENTITY_PATH and self.command in ("GET", "HEAD"):
            return True
        # A preflight carries no cookie and no custom header; it only says
        # which origin may ask, and the request that follows is checked.
        if self.command != "OPTIONS" and not self._presented_secret_ok():
            self._send_text(HTTPStatus.UNAUTHORIZED, "This dashboard answers only the Merivane windows.\n")
            return False
        origin = self._origin()
        if (self.command not in SAFE_METHODS and origin is not None and origin != APP_ORIGIN
                and origin not in self.ctx.own_origins):
            self._send_json(HTTPStatus.FORBIDDEN, {"error": "Cross-origin requests are not allowed."},
                            {"Vary": "Origin"})
            return False
        return True

    def _run(self, action) -> None:
        try:
            if self._allowed():
                action()
        except (BrokenPipeError, ConnectionResetError):
            pass
        except Exception as e:  # noqa: BLE001
            sys.stderr.write(f"[dashboard] {self.command} {self._path()} failed: {e!r}\n")
            try:
                self._send_text(HTTPStatus.INTERNAL_SERVER_ERROR, "Something went wrong on this page.\n")
            except OSError:
                pass

    # -- verbs -----------------------------------------------------------

    def do_GET(self) -> None:  # noqa: N802
        self._run(self._get)

    def do_HEAD(self) -> None:  # noqa: N802
        self._run(self._get)

    def do_PUT(self) -> None:  # noqa: N802
        self._run(self._put)

    def do_OPTIONS(self) -> None:  # noqa: N802
        self._run(self._options)

    def do_POST(self) -> None:  # noqa: N802
        self._run(lambda: self._send_text(HTTPStatus.METHOD_NOT_ALLOWED, "Method not allowed.\n",
                                          {"Allow": "GET, HEAD"}))

    do_DELETE = do_PATCH = do_POST  # noqa: N815

    def _identity(self) -> None:
        secret = self.ctx.secret
        if secret is None:
            self._send_text(HTTPStatus.NOT_FOUND, "Not found.\n")
            return
        nonces = parse_qs(urlsplit(self.path).query).get("nonce", [])
        nonce = nonces[0] if len(nonces) == 1 else ""
        if not (16 <= len(nonce) <= 128) or any(c not in "0123456789abcdef" for c in nonce):
            self._send_text(HTTPStatus.BAD_REQUEST, "The nonce must be 16 to 128 lower-case hex digits.\n")
            return
        answer = hmac.new(secret, nonce.encode(), hashlib.sha256).hexdigest()
        self._send_text(HTTPStatus.OK, answer + "\n")

    def _get(self) -> None:
        path = self._path()
        if path == IDENTITY_PATH:
            self._identity()
            return
        if path == "/api/settings":
            self._send_json(HTTPStatus.OK, self.ctx.settings.get(), self._cors_headers())
            return
        if path == SAMPLE_INVOICE_PATH:
            self._send(HTTPStatus.OK, sample_invoice_pdf(), "application/pdf",
                       {"Content-Disposition": f'attachment; filename="{SAMPLE_INVOICE_NAME}"'})
            return
        page = PAGES.get(path.rstrip("/") or "/")
        if page is None:
            body = '<h1>Page not found</h1><p class="sub">There is nothing at this address.</p><p><a href="/">Back to Today</a></p>'
            self._send(HTTPStatus.NOT_FOUND, render_page("Not found", path, body, self.ctx.config()).encode(),
                       "text/html; charset=utf-8")
            return
        title, body = page(self.ctx)
        self._send(HTTPStatus.OK, render_page(title, path, body, self.ctx.config()).encode(),
                   "text/html; charset=utf-8",
                   {"Content-Security-Policy": "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'; frame-ancestors 'none'"})

    def _options(self) -> None:
        if self._path() != "/api/settings":
            self._send_text(HTTPStatus.NOT_FOUND, "Not found.\n")
            return
        origin = self._origin()
        if origin is None:
            self._send(HTTPStatus.NO_CONTENT, b"", "text/plain", {"Allow": "GET, PUT, OPTIONS"})
        elif origin == APP_ORIGIN:
            self._send(HTTPStatus.NO_CONTENT, b"", "text/plain", {
                "Vary": "Origin",
                "Access-Control-Allow-Origin": APP_ORIGIN,
                "Access-Control-Allow-Methods": "GET, PUT, OPTIONS",
                "Access-Control-Allow-Headers": "Content-Type, " + SECRET_HEADER,
                "Access-Control-Max-Age": "600",
            })
        else:
            self._send_text(HTTPStatus.FORBIDDEN, "Cross-origin requests are not allowed.\n", {"Vary": "Origin"})

    def _put(self) -> None:
        if self._path() != "/api/settings":
            self._send_text(HTTPStatus.NOT_FOUND, "Not found.\n")
            return
        cors = self._cors_headers()
        content_type = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if content_type != "application/json":
            self._send_json(HTTPStatus.UNSUPPORTED_MEDIA_TYPE, {"error": "Send the settings as application/json."}, cors)
            return
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            self._send_json(HTTPStatus.LENGTH_REQUIRED, {"error": "Content-Length is required."}, cors)
            return
        if length < 0 or length > MAX_BODY_BYTES:
            self._send_json(HTTPStatus.REQUEST_ENTITY_TOO_LARGE, {"error": "The settings are too large."}, cors)
            return
        raw = self.rfile.read(length)
        try:
            changes = validate_settings(json.loads(raw.decode("utf-8")))
        except UnicodeDecodeError:
            self._send_json(HTTPStatus.BAD_REQUEST, {"error": "The settings must be UTF-8 JSON."}, cors)
            return
        except ValueError as e:
            message = str(e) if not isinstance(e, json.JSONDecodeError) else "The settings are not valid JSON."
            self._send_json(HTTPStatus.BAD_REQUEST, {"error": message}, cors)
            return
        self._send_json(HTTPStatus.OK, self.ctx.settings.update(changes), cors)


# The first descriptor socket activation passes.
LISTEN_FDS_START = 3


def take_listening_socket() -> socket.socket | None:
    """The listening socket the shell handed over, or None when there is none.

    The claim is this process's only when LISTEN_PID names it; either way the
    variables leave the environment, so no program this server starts takes
    the socket for its own.
    """
    pid = os.environ.pop("LISTEN_PID", None)
    count = os.environ.pop("LISTEN_FDS", None)
    os.environ.pop("LISTEN_FDNAMES", None)
    if pid is None or count is None:
        return None
    try:
        if int(pid) != os.getpid() or int(count) < 1:
            return None
    except ValueError:
        return None
    try:
        sock = socket.socket(fileno=LISTEN_FDS_START)
    except OSError:
        return None  # not a socket: nothing was handed over after all
    # Inherited across exec; children of this server must not hold the port.
    os.set_inheritable(sock.fileno(), False)
    if sock.type != socket.SOCK_STREAM:
        sock.detach()
        return None
    return sock


class DashboardServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, ctx: Context):
        self.ctx = ctx
        listening = take_listening_socket()
        if listening is None:
            super().__init__((HOST, ctx.port), DashboardHandler)
            return
        # The shell bound and listens already: serve on its socket as it is.
        super().__init__((HOST, ctx.port), DashboardHandler, bind_and_activate=False)
        self.socket.close()
        self.socket = listening
        self.server_address = listening.getsockname()[:2]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Serve the Merivane practice dashboard on 127.0.0.1.")
    parser.add_argument("--no-open", action="store_true", help="do not open a browser window")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT, help=f"port to listen on (default {DEFAULT_PORT})")
    parser.add_argument("--data-dir", help="the practice data directory (default: $TESSARY_DATA)")
    args = parser.parse_args(argv)

    data_dir_text = args.data_dir or os.environ.get("TESSARY_DATA")
    if not data_dir_text:
        print("combined_dashboard: no data directory: set TESSARY_DATA or pass --data-dir", file=sys.stderr)
        return 2
    data_dir = Path(data_dir_text)
    if not data_dir.is_dir():
        print(f"combined_dashboard: the data directory {data_dir} does not exist", file=sys.stderr)
        return 2
    # Taken out of the environment, so no program this server starts inherits it.
    ctx = Context(
        data_dir,
        os.environ.get("TESSARY_CONFIG") or str(data_dir / "config.yaml"),
        os.environ.get("TESSARY_ENV") or str(data_dir / ".env"),
        args.port,
        os.environ.pop(SECRET_ENV, None),
    )

    # A back end that migrates its data before it listens, for the tests and
    # the start-up benchmark of a slow start: seconds to wait first.
    start_delay = os.environ.get("SAMPLE_BACKEND_START_DELAY")
    if start_delay:
        time.sleep(float(start_delay))

    try:
        server = DashboardServer(ctx)
    except OSError as e:
        if e.errno == errno.EADDRINUSE:
            print(f"combined_dashboard: cannot listen on {HOST}:{args.port}: the port is already in use "
                  "(is another copy of the dashboard still running?)", file=sys.stderr)
            return 3
        print(f"combined_dashboard: cannot listen on {HOST}:{args.port}: {e.strerror or e}", file=sys.stderr)
        return 1

    ctx.port = server.server_address[1]
    url = f"http://{HOST}:{ctx.port}"
    print(f"combined_dashboard: serving on {url}", flush=True)
    if not args.no_open:
        webbrowser.open(url)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
