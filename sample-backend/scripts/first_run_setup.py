#!/usr/bin/env python3
"""First-run setup for the practice back end.

Merivane runs this once per setup with `--init-db --data-dir DIR`. It creates
the practice database in DIR, or brings an existing one up to date, and never
removes or changes records that are already there. Exit status 0 means the
databases are ready; anything else means setup must stop.
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "src"))

from practice_store import StoreError, init_db  # noqa: E402


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Prepare the Merivane practice back end.")
    parser.add_argument("--init-db", action="store_true", help="create or update the practice database")
    parser.add_argument("--data-dir", help="the practice data directory (default: $TESSARY_DATA)")
    args = parser.parse_args(argv)

    if not args.init_db:
        parser.error("nothing to do: pass --init-db")
    data_dir = args.data_dir or os.environ.get("TESSARY_DATA")
    if not data_dir:
        parser.error("no data directory: pass --data-dir or set TESSARY_DATA")

    try:
        path = init_db(data_dir)
    except StoreError as e:
        print(f"first_run_setup: {e}", file=sys.stderr)
        return 1
    print(f"first_run_setup: practice database ready at {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
