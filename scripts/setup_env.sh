#!/usr/bin/env bash
# Prepares everything the demo and the tests need on a fresh machine:
# Debian build packages, a CPython 3.13 virtual environment in .venv with the
# pinned dependencies, and the Kavtide extension module installed into it.
# Sourced by demo.sh and test.sh; sets KAV_ROOT and KAV_PY.
set -euo pipefail

KAV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The Debian packages first (they also set KAV_ROOT, the progress lines and
# the set-up's log folder).
source "$KAV_ROOT/scripts/setup_packages.sh"

find_python313() {
  local py=""
  if command -v pyenv >/dev/null 2>&1; then
    py=$(PYENV_VERSION=3.13.0 pyenv which python3.13 2>/dev/null || true)
  fi
  [[ -z "$py" && -x "$HOME/.pyenv/versions/3.13.0/bin/python3.13" ]] && py="$HOME/.pyenv/versions/3.13.0/bin/python3.13"
  [[ -z "$py" ]] && py=$(command -v python3.13 || true)
  if [[ -z "$py" ]] || ! "$py" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
    echo "error: CPython 3.13 not found (expected pyenv's 3.13.0: 'PYENV_VERSION=3.13.0 pyenv which python3.13')." >&2
    exit 1
  fi
  echo "$py"
}

VENV="$KAV_ROOT/.venv"
if [[ ! -x "$VENV/bin/python" ]] || ! "$VENV/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
  PY313=$(find_python313)
  log "creating virtual environment with $PY313"
  rm -rf "$VENV"
  "$PY313" -m venv "$VENV"
fi
KAV_PY="$VENV/bin/python"
export KAV_PY

stamp="$VENV/.requirements.sha"
want=$(sha256sum requirements.txt | cut -d' ' -f1)
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
  log "installing pinned Python dependencies"
  run_with_progress "[setup] installing pinned Python dependencies" "$setup_logs/pip-requirements.log" \
    "$KAV_PY" -m pip install --disable-pip-version-check -r requirements.txt
  echo "$want" > "$stamp"
fi

# The test script builds the module in its CUDA test build (KAV_MODULE_BUILD_DIR,
# with KAV_MODULE_CMAKE_DEFINES: one architecture and the C++ tests), so one
# nvcc build serves both; the demo builds the full set of architectures.
module_defines=()
for define in ${KAV_MODULE_CMAKE_DEFINES:-}; do
  module_defines+=("-Ccmake.define.$define")
done
log "building and installing the Kavtide module (the first build takes minutes; its steps follow)"
# Verbose, so that the build's step counts reach the log the progress lines read.
run_with_progress "[setup] building the Kavtide module" "$setup_logs/module-build.log" \
  "$KAV_PY" -m pip install -v --disable-pip-version-check --no-build-isolation --no-deps \
  -Cbuild-dir="${KAV_MODULE_BUILD_DIR:-$KAV_ROOT/build/py}" ${module_defines[@]+"${module_defines[@]}"} \
  "$KAV_ROOT"
log "the Kavtide module is installed"
