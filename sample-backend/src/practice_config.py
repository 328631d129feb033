"""Reading config.yaml and .env, and replacing files safely.

config.yaml is read with a small line parser rather than a YAML library: the
back end only needs a few scalar keys from top-level sections, and the shell
edits the same file line by line, so both sides agree on one simple shape:

    section:
      key: "value"        # comment

.env holds one KEY=value per line. Its values are secrets; nothing here ever
returns them, only whether they are set.
"""

from __future__ import annotations

import json
import os
import tempfile
from pathlib import Path

CREDENTIAL_KEYS = ("MERIVANE_TOKEN", "ANTHROPIC_API_KEY", "OPENAI_API_KEY")


def _unquote(raw: str) -> str:
    """The scalar value of the text after `key:`, with any trailing comment dropped."""
    text = raw.strip()
    if text.startswith('"'):
        out = []
        i = 1
        while i < len(text):
            ch = text[i]
            if ch == "\\" and i + 1 < len(text):
                nxt = text[i + 1]
                out.append({"n": "\n", "t": "\t", '"': '"', "\\": "\\"}.get(nxt, "\\" + nxt))
                i += 2
                continue
            if ch == '"':
                break
            out.append(ch)
            i += 1
        return "".join(out)
    if text.startswith("'"):
        out = []
        i = 1
        while i < len(text):
            if text[i] == "'":
                if text[i + 1 : i + 2] == "'":
                    out.append("'")
                    i += 2
                    continue
                break
            out.append(text[i])
            i += 1
        return "".join(out)
    # A plain scalar ends where a comment starts (a '#' after white space).
    for i, ch in enumerate(text):
        if ch == "#" and (i == 0 or text[i - 1] in " \t"):
            text = text[:i]
            break
    return text.strip()


def parse_sections(text: str) -> dict[str, dict[str, str]]:
    """Top-level sections and the scalar keys directly inside them.

    Only the first indentation level of a section counts; deeper lines belong
    to nested mappings this back end does not read.
    """
    sections: dict[str, dict[str, str]] = {}
    current: dict[str, str] | None = None
    child_indent: int | None = None
    for line in text.splitlines():
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        indent = len(line) - len(line.lstrip(" \t"))
        if indent == 0:
            name, sep, rest = stripped.partition(":")
            if sep and not _unquote(rest):
                current = sections.setdefault(name.strip(), {})
                child_indent = None
            else:
                current = None
            continue
        if current is None:
            continue
        if child_indent is None:
            child_indent = indent
        if indent != child_indent:
            continue
        key, sep, rest = stripped.partition(":")
        if sep:
            current[key.strip()] = _unquote(rest)
    return sections


def read_text(path: str | os.PathLike[str] | None) -> str:
    """The file's text, or "" when there is no such file or it cannot be read."""
    if not path:
        return ""
    try:
        return Path(path).read_text(encoding="utf-8", errors="replace")
    except OSError:
        return ""


def configured_credentials(env_text: str) -> list[str]:
    """Names of the credential keys in .env text that carry a non-blank value."""
    found = []
    for line in env_text.splitlines():
        key, sep, value = line.partition("=")
        if sep and key in CREDENTIAL_KEYS and value.strip().strip("'\"").strip():
            found.append(key)
    return found


class PracticeConfig:
    """What the dashboard shows about the practice; never holds a secret."""

    def __init__(self, config_text: str, env_text: str):
        sections = parse_sections(config_text)
        practitioner = sections.get("practitioner", {})
        ai = sections.get("ai", {})
        self.name = practitioner.get("name", "").strip()
        self.business_name = practitioner.get("business_name", "").strip()
        self.email = practitioner.get("email", "").strip()
        self.provider = ai.get("provider", "").strip()
        self.model = ai.get("model", "").strip()
        self.credentials = configured_credentials(env_text)

    @property
    def ai_configured(self) -> bool:
        return bool(self.credentials)

    @classmethod
    def load(cls, config_path, env_path) -> "PracticeConfig":
        return cls(read_text(config_path), read_text(env_path))


def atomic_write_text(path: str | os.PathLike[str], text: str) -> None:
    """Replaces the file in one step, so a killed process leaves the old or the new file.

    The data is flushed to disk before the rename and the directory after it,
    so a power cut cannot leave an empty file in place of the old one either.
    """
    target = Path(path)
    fd, tmp = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".tmp", dir=target.parent)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    try:
        dir_fd = os.open(target.parent, os.O_RDONLY)
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)
    except OSError:
        pass


def atomic_write_json(path: str | os.PathLike[str], value) -> None:
    atomic_write_text(path, json.dumps(value, indent=2, sort_keys=True) + "\n")
