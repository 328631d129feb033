#!/usr/bin/env python3
"""The practice database as an MCP server for Claude Code.

Speaks JSON-RPC 2.0 over stdio, one message per line (the MCP stdio
transport): `initialize`, `ping`, `tools/list` and `tools/call`. The tools
only read the practice database; every query is parameterised, so nothing a
tool caller sends can change what the SQL does.

The database is found in --data-dir, else in $TESSARY_DATA, else in the
folder that holds this script's `src` folder (the working directory that the
Merivane wizard registers).
"""

from __future__ import annotations

import argparse
import json
import os
import re
import sqlite3
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from practice_store import StoreError, connect_readonly  # noqa: E402

SERVER_INFO = {"name": "practice-db", "version": "1.0.0"}
SUPPORTED_PROTOCOLS = ("2025-06-18", "2025-03-26", "2024-11-05")

PARSE_ERROR = -32700
INVALID_REQUEST = -32600
METHOD_NOT_FOUND = -32601
INVALID_PARAMS = -32602
INTERNAL_ERROR = -32603

CLIENT_STATUSES = ("active", "paused", "closed")
_DATE = re.compile(r"^[0-9]{4}-[0-9]{2}-[0-9]{2}$")

TOOLS = [
    {
        "name": "list_clients",
        "description": "List the practice's clients with their status and number of sessions.",
        "inputSchema": {
            "type": "object",
            "properties": {
                "status": {"type": "string", "enum": list(CLIENT_STATUSES),
                           "description": "Only clients with this status."},
                "limit": {"type": "integer", "minimum": 1, "maximum": 500,
                          "description": "At most this many clients (default 100)."},
            },
            "additionalProperties": False,
        },
    },
    {
        "name": "count_sessions",
        "description": "Count sessions, optionally for one client and within a date range (YYYY-MM-DD, end exclusive).",
        "inputSchema": {
            "type": "object",
            "properties": {
                "client_id": {"type": "integer", "minimum": 1},
                "since": {"type": "string", "pattern": _DATE.pattern},
                "until": {"type": "string", "pattern": _DATE.pattern},
                "include_cancelled": {"type": "boolean", "description": "Count cancelled sessions too (default false)."},
            },
            "additionalProperties": False,
        },
    },
]


class ToolError(Exception):
    """A problem the tool caller can fix; reported as a tool result, not a protocol error."""


class RpcError(Exception):
    def __init__(self, code: int, message: str):
        super().__init__(message)
        self.code = code


def _check_args(args: dict, allowed: set[str]) -> None:
    unknown = sorted(set(args) - allowed)
    if unknown:
        raise ToolError(f"Unknown argument: {', '.join(unknown)}")


def _int_arg(args: dict, key: str, default: int | None, low: int, high: int | None) -> int | None:
    value = args.get(key, default)
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int) or value < low or (high is not None and value > high):
        bounds = f"{low} to {high}" if high is not None else f"at least {low}"
        raise ToolError(f"{key} must be a whole number {bounds}.")
    return value


def _date_arg(args: dict, key: str) -> str | None:
    value = args.get(key)
    if value is None:
        return None
    if not isinstance(value, str) or not _DATE.match(value):
        raise ToolError(f"{key} must be a date written YYYY-MM-DD.")
    return value


def list_clients(conn: sqlite3.Connection, args: dict) -> dict:
    _check_args(args, {"status", "limit"})
    status = args.get("status")
    if status is not None and status not in CLIENT_STATUSES:
        raise ToolError(f"status must be one of: {', '.join(CLIENT_STATUSES)}.")
    limit = _int_arg(args, "limit", 100, 1, 500)
    rows = conn.execute(
        "SELECT c.id, c.full_name, c.status, COUNT(s.id) AS sessions "
        "FROM clients c LEFT JOIN sessions s ON s.client_id = c.id "
        "WHERE (:status IS NULL OR c.status = :status) "
        "GROUP BY c.id ORDER BY c.full_name COLLATE NOCASE, c.id LIMIT :limit",
        {"status": status, "limit": limit},
    ).fetchall()
    return {"clients": [dict(row) for row in rows]}


def count_sessions(conn: sqlite3.Connection, args: dict) -> dict:
    _check_args(args, {"client_id", "since", "until", "include_cancelled"})
    client_id = _int_arg(args, "client_id", None, 1, None)
    since = _date_arg(args, "since")
    until = _date_arg(args, "until")
    include_cancelled = args.get("include_cancelled", False)
    if not isinstance(include_cancelled, bool):
        raise ToolError("include_cancelled must be true or false.")
    count = conn.execute(
        "SELECT COUNT(*) FROM sessions "
        "WHERE (:client_id IS NULL OR client_id = :client_id) "
        "AND (:since IS NULL OR starts_at >= :since) "
        "AND (:until IS NULL OR starts_at < :until) "
        "AND (:include_cancelled OR status != 'cancelled')",
        {"client_id": client_id, "since": since, "until": until, "include_cancelled": int(include_cancelled)},
    ).fetchone()[0]
    return {"count": count}


TOOL_FUNCTIONS = {"list_clients": list_clients, "count_sessions": count_sessions}


class PracticeDbServer:
    def __init__(self, data_dir: Path):
        self.data_dir = data_dir

    def call_tool(self, params: dict) -> dict:
        name = params.get("name")
        args = params.get("arguments") or {}
        if name not in TOOL_FUNCTIONS:
            raise RpcError(INVALID_PARAMS, f"Unknown tool: {name}")
        if not isinstance(args, dict):
            raise RpcError(INVALID_PARAMS, "Tool arguments must be an object.")
        try:
            conn = connect_readonly(self.data_dir)
            try:
                result = TOOL_FUNCTIONS[name](conn, args)
            finally:
                conn.close()
        except (ToolError, StoreError) as e:
            return {"content": [{"type": "text", "text": str(e)}], "isError": True}
        except sqlite3.Error as e:
            return {"content": [{"type": "text", "text": f"The practice database could not be read: {e}"}],
                    "isError": True}
        return {"content": [{"type": "text", "text": json.dumps(result)}], "structuredContent": result,
                "isError": False}

    def dispatch(self, method: str, params: dict) -> object:
        if method == "initialize":
            requested = params.get("protocolVersion")
            version = requested if requested in SUPPORTED_PROTOCOLS else SUPPORTED_PROTOCOLS[0]
            return {
                "protocolVersion": version,
                "capabilities": {"tools": {"listChanged": False}},
                "serverInfo": SERVER_INFO,
                "instructions": "Read-only access to the therapist's practice database (clients and sessions).",
            }
        if method == "ping":
            return {}
        if method == "tools/list":
            return {"tools": TOOLS}
        if method == "tools/call":
            return self.call_tool(params)
        raise RpcError(METHOD_NOT_FOUND, f"Method not found: {method}")

    def handle_line(self, line: str) -> dict | None:
        """The response to one message, or None for a notification."""
        try:
            message = json.loads(line)
        except ValueError:
            return _error(None, PARSE_ERROR, "Parse error")
        if not isinstance(message, dict) or message.get("jsonrpc") != "2.0" or not isinstance(message.get("method"), str):
            request_id = message.get("id") if isinstance(message, dict) else None
            return _error(request_id, INVALID_REQUEST, "Invalid request")
        is_notification = "id" not in message
        request_id = message.get("id")
        params = message.get("params") or {}
        if not isinstance(params, dict):
            return None if is_notification else _error(request_id, INVALID_PARAMS, "params must be an object")
        try:
            result = self.dispatch(message["method"], params)
        except RpcError as e:
            return None if is_notification else _error(request_id, e.code, str(e))
        except Exception as e:  # noqa: BLE001
            print(f"practice_db_server: {message['method']} failed: {e!r}", file=sys.stderr)
            return None if is_notification else _error(request_id, INTERNAL_ERROR, "Internal error")
        if is_notification:
            return None
        return {"jsonrpc": "2.0", "id": request_id, "result": result}


def _error(request_id, code: int, message: str) -> dict:
    return {"jsonrpc": "2.0", "id": request_id, "error": {"code": code, "message": message}}


def default_data_dir() -> Path:
    return Path(__file__).resolve().parent.parent


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Serve the practice database to Claude Code over MCP (stdio).")
    parser.add_argument("--data-dir", help="folder holding practice.db (default: $TESSARY_DATA, else the folder above src/)")
    args = parser.parse_args(argv)
    data_dir = Path(args.data_dir or os.environ.get("TESSARY_DATA") or default_data_dir())
    server = PracticeDbServer(data_dir)

    # Log lines go to stderr: stdout carries protocol messages only.
    for line in sys.stdin:
        if not line.strip():
            continue
        response = server.handle_line(line)
        if response is not None:
            sys.stdout.write(json.dumps(response) + "\n")
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
