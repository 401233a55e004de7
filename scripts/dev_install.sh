#!/usr/bin/env bash
# Incremental rebuild of the module into .venv for development.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup_env.sh"
