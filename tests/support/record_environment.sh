#!/bin/bash
# Records beside an installation's environment what it was built from (the
# Python version and the SHA-256 of the bundled requirements.txt), as setup
# does once the packages are in. Without it a start installs the packages
# again before its server starts.
#
# Usage: tests/support/record_environment.sh RESOURCE_DIR DATA_DIR
set -euo pipefail
resources=$1 data=$2
sum=$(sha256sum <"$resources/requirements.txt")
printf 'python 3.12\nrequirements.txt sha256 %s\n' "${sum%% *}" >"$data/venv_built_from"
