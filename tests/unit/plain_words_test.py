#!/usr/bin/env python3
"""The words a practitioner reads, scanned for what does not belong there.

Every text the user can see: the setup window's pages (ui/: the markup's
text and attributes, the scripts' string literals), the C++ string literals
of the product (src/), and the sample back end's pages
(sample-backend/src/combined_dashboard.py). Diagnostic lines (the log,
stderr) and an error's own text, which the pages show only under "Details",
are not read by a practitioner and are left out.

It looks for a programming language's words ("Some("), stand-in addresses
("example.com", "example/"), the Mac's words (a "menu bar", "Zoom" as the
window item) and times written with the UTC letter ("10:41:06Z", "UTC").

Run: plain_words_test.py SOURCE_DIR. It first checks its own rules against a
table of texts that must and must not be found, then scans the tree.
"""
import io
import re
import sys
import tokenize
from pathlib import Path

RULES = [
    ("a programming language's word", re.compile(r"Some\(")),
    ("a stand-in address", re.compile(r"example\.com|example/", re.I)),
    ("the Mac's word for the menus", re.compile(r"\bmenu[ -]?bar\b", re.I)),
    ("the Mac's word for Maximize", re.compile(r"^_?Zoom$")),
    ("a time in UTC letters", re.compile(r"%[HMST][^\"']*Z\b|\d{1,2}:\d{2}(:\d{2})?Z\b|\b(UTC|GMT)\b")),
]

# Lines that only reach the log or standard error.
DIAGNOSTIC = re.compile(r"\b(shell_diag|diag|log_line|diag_line)\s*\(|std::cerr|stderr|fprintf\s*\(")

# Literals that are not shown as they stand, each with the reason.
ALLOWED = {
    ("src/platform/process_posix.cpp", "Some("):
        "the exit status in the setup failure's own text, shown only under Details",
    ("src/base/snapshots.cpp", "%Y%m%dT%H%M%SZ"):
        "a snapshot folder's name, which sorts by time; never a sentence",
    ("src/backup/archive.cpp", "%Y-%m-%d %H:%M:%SZ"):
        "the archive's own record of when it was made, read back by the program",
    ("src/backup/encrypted_backup.cpp", "%Y-%m-%d %H:%M:%SZ"):
        "the encrypted backup's own record of when it was made, read back by the program",
}

SELF_CHECK = [
    # (text, should be found)
    ("uv pip install failed (exit Some(1))", True),
    ("Write to support@example.com", True),
    ("Enter your name at merivane.example/start", True),
    ("Right-click the icon in your menu bar", True),
    ("in the Menu Bar", True),
    ("Zoom", True),
    ("_Zoom", True),
    ("Zoom In", False),
    ("Actual Size", False),
    ("made on 2027-01-03 10:41:06Z", True),
    ("at 10:41Z", True),
    ("%Y-%m-%d %H:%M:%SZ", True),
    ("times in UTC", True),
    ("made on 3 January 2027 at 10:41", False),
    ("Somewhere safe (a USB drive)", False),
    ("for example, a practice name", False),
    ("the Merivane menu of any Merivane window", False),
    ("Zulu", False),
]


def findings(text):
    return [name for name, rule in RULES if rule.search(text)]


def cpp_literals(source):
    """(line number, line, literal) for each string literal outside comments."""
    out = []
    no_comments = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), source, flags=re.S)
    for number, line in enumerate(no_comments.splitlines(), 1):
        code = re.sub(r'R"([^(]*)\((.*?)\)\1"', lambda m: '"' + m.group(2) + '"', line)
        for match in re.finditer(r'"((?:[^"\\]|\\.)*)"|//.*$', code):
            if match.group(0).startswith("//"):
                break
            out.append((number, line, match.group(1)))
    return out


def js_literals(source):
    out = []
    no_comments = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), source, flags=re.S)
    for number, line in enumerate(no_comments.splitlines(), 1):
        for match in re.finditer(r"'((?:[^'\\]|\\.)*)'|\"((?:[^\"\\]|\\.)*)\"|`((?:[^`\\]|\\.)*)`|//.*$", line):
            if match.group(0).startswith("//"):
                break
            # A regular expression literal's slashes are no comment, but its
            # text is no sentence either: only quoted text counts.
            out.append((number, line, next(g for g in match.groups() if g is not None)))
    return out


def html_texts(source):
    source = re.sub(r"<!--.*?-->", lambda m: "\n" * m.group(0).count("\n"), source, flags=re.S)
    source = re.sub(r"<(script|style)\b.*?</\1>", lambda m: "\n" * m.group(0).count("\n"), source, flags=re.S)
    out = []
    for number, line in enumerate(source.splitlines(), 1):
        for text in re.split(r"<[^>]*>", line):
            out.append((number, line, text))
        for match in re.finditer(r'\s[\w-]+="([^"]*)"', line):
            out.append((number, line, match.group(1)))
    return out


def python_literals(source):
    out = []
    for token in tokenize.generate_tokens(io.StringIO(source).readline):
        if token.type == tokenize.STRING or token.type == getattr(tokenize, "FSTRING_MIDDLE", -1):
            out.append((token.start[0], token.line, token.string))
    return out


def scan(root):
    problems = []

    def check(path, entries):
        rel = path.relative_to(root).as_posix()
        for number, line, text in entries:
            if DIAGNOSTIC.search(line):
                continue
            for name in findings(text):
                if any(rel == f and allowed in text for (f, allowed) in ALLOWED):
                    continue
                problems.append(f"{rel}:{number}: {name}: {text.strip()[:120]}")

    for path in sorted((root / "ui").glob("*")):
        if path.suffix == ".html":
            check(path, html_texts(path.read_text()))
        elif path.suffix == ".js":
            check(path, js_literals(path.read_text()))
    for path in sorted((root / "src").rglob("*")):
        if path.suffix in (".cpp", ".h") and "headless" not in path.parts:
            check(path, cpp_literals(path.read_text()))
    pages = root / "sample-backend" / "src" / "combined_dashboard.py"
    check(pages, python_literals(pages.read_text()))
    return problems


def main():
    wrong = [(text, found) for text, found in SELF_CHECK if bool(findings(text)) != found]
    for text, found in wrong:
        print(f"rule check: “{text}” should {'' if found else 'not '}be found")
    # The allowances must still name something in the tree: a stale one
    # would hide nothing today and a new fault tomorrow.
    root = Path(sys.argv[1])
    stale = [(f, t) for (f, t) in ALLOWED if t not in (root / f).read_text()]
    for f, t in stale:
        print(f"allowance no longer needed: {f}: {t}")
    problems = scan(root)
    for problem in problems:
        print(problem)
    if wrong or stale or problems:
        sys.exit(1)
    print("no stand-in, technical or Mac words in what the practitioner reads")


if __name__ == "__main__":
    main()
