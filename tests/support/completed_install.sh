#!/bin/bash
# Prepares a completed installation of the sample back end, with the same
# steps first-run setup takes: the environment through uv and its record,
# the databases, the configuration templates and the marker. For the
# end-to-end runs and the benchmark that start the application on an
# installation set up before.
#
# Usage: tests/support/completed_install.sh UV RESOURCE_DIR DATA_DIR
set -euo pipefail
uv=$1 resources=$2 data=$3
mkdir -p "$data"
"$uv" venv --clear "$data/venv" --python 3.12 >/dev/null
"$uv" pip install --python "$data/venv/bin/python" -r "$resources/requirements.txt" >/dev/null
"$(dirname "$0")/record_environment.sh" "$resources" "$data"
TESSARY_DATA="$data" "$data/venv/bin/python" "$resources/scripts/first_run_setup.py" --init-db --data-dir "$data" >/dev/null
cp "$resources/config.example.yaml" "$data/config.yaml"
if [ -f "$resources/.env.example" ]; then cp "$resources/.env.example" "$data/.env"; fi
touch "$data/setup_complete"
