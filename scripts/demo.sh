#!/usr/bin/env bash
# Main job: set everything up, then run the quickstart (a demo fit on a built-in dataset).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup_env.sh"
cd "$KAV_ROOT"
if [[ -f scripts/quickstart.py ]]; then
  "$KAV_PY" scripts/quickstart.py
else
  "$KAV_PY" -c 'import Kavtide; print("Kavtide", Kavtide.__version__)'
fi
