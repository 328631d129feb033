"""The practice database: where it lives, its schema, and how to open it.

SQLite already survives an abrupt end of the process (the dashboard is killed
with SIGKILL), so the only rules here are: every change runs in a transaction,
and the schema is created idempotently so that setup can run any number of
times over an existing practice without touching its records.
"""

from __future__ import annotations

import os
import sqlite3
from pathlib import Path

DB_FILE_NAME = "practice.db"

# Bumped whenever the schema below changes shape; an existing database with a
# newer version was written by a newer back end and is left alone.
SCHEMA_VERSION = 1

_SCHEMA = """
CREATE TABLE IF NOT EXISTS clients (
    id          INTEGER PRIMARY KEY,
    full_name   TEXT    NOT NULL,
    email       TEXT,
    phone       TEXT,
    status      TEXT    NOT NULL DEFAULT 'active'
                CHECK (status IN ('active', 'paused', 'closed')),
    created_at  TEXT    NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);

CREATE TABLE IF NOT EXISTS sessions (
    id                INTEGER PRIMARY KEY,
    client_id         INTEGER NOT NULL REFERENCES clients(id) ON DELETE CASCADE,
    starts_at         TEXT    NOT NULL,
    duration_minutes  INTEGER NOT NULL DEFAULT 50 CHECK (duration_minutes > 0),
    status            TEXT    NOT NULL DEFAULT 'scheduled'
                      CHECK (status IN ('scheduled', 'attended', 'cancelled', 'missed')),
    fee_cents         INTEGER CHECK (fee_cents IS NULL OR fee_cents >= 0)
);
CREATE INDEX IF NOT EXISTS sessions_by_client ON sessions (client_id, starts_at);

CREATE TABLE IF NOT EXISTS notes (
    id          INTEGER PRIMARY KEY,
    session_id  INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    kind        TEXT    NOT NULL DEFAULT 'process'
                CHECK (kind IN ('process', 'progress')),
    body        TEXT    NOT NULL DEFAULT '',
    created_at  TEXT    NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    updated_at  TEXT    NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);
CREATE INDEX IF NOT EXISTS notes_by_session ON notes (session_id);
"""


class StoreError(Exception):
    """A problem with the practice database, worded for the person reading it."""


def db_path(data_dir: str | os.PathLike[str]) -> Path:
    return Path(data_dir) / DB_FILE_NAME


def init_db(data_dir: str | os.PathLike[str]) -> Path:
    """Creates the data directory and the database schema if they are missing.

    Safe to call again on a database that already holds records.
    """
    directory = Path(data_dir)
    try:
        directory.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise StoreError(f"Could not create the data directory {directory}: {e.strerror or e}") from e

    path = db_path(directory)
    try:
        conn = sqlite3.connect(path, timeout=10)
    except sqlite3.Error as e:
        raise StoreError(f"Could not open the practice database {path}: {e}") from e
    try:
        version = conn.execute("PRAGMA user_version").fetchone()[0]
        if version > SCHEMA_VERSION:
            raise StoreError(
                f"The practice database {path} was created by a newer version of Merivane "
                f"(schema {version}, this one knows {SCHEMA_VERSION}); it was left unchanged."
            )
        # One transaction: a setup killed half-way leaves either the old
        # database or the complete schema, never a partial one.
        conn.executescript("BEGIN;" + _SCHEMA + f"PRAGMA user_version = {SCHEMA_VERSION};COMMIT;")
    except sqlite3.Error as e:
        raise StoreError(f"Could not set up the practice database {path}: {e}") from e
    finally:
        conn.close()
    return path


def connect_readonly(data_dir: str | os.PathLike[str]) -> sqlite3.Connection:
    """Opens an existing practice database for reading only."""
    path = db_path(data_dir)
    if not path.is_file():
        raise StoreError(
            f"The practice database is not set up yet (no {DB_FILE_NAME} in {Path(data_dir)}). "
            "Finish Merivane's first-run setup, then try again."
        )
    try:
        conn = sqlite3.connect(path.resolve().as_uri() + "?mode=ro", uri=True, timeout=10)
        conn.row_factory = sqlite3.Row
        return conn
    except sqlite3.Error as e:
        raise StoreError(f"Could not open the practice database {path}: {e}") from e
