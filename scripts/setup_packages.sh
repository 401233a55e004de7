#!/usr/bin/env bash
# The Debian packages the build and tests need (scripts/apt-packages.txt),
# installed when missing. Sourced by setup_env.sh, and first by test.sh, whose
# build without a GPU layer needs nothing else and runs beside the Python
# set-up; a second run finds every package and installs nothing. Sets KAV_ROOT.
set -euo pipefail

KAV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export KAV_ROOT
cd "$KAV_ROOT"

log() { printf '[setup] %s\n' "$*"; }
source "$KAV_ROOT/scripts/progress.sh"
# The set-up steps' own output goes to logs here; their progress lines and,
# on a failure, the end of the log go to the console.
setup_logs="$KAV_ROOT/build/logs"

install_debian_packages() {
  local missing=()
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done < "$KAV_ROOT/scripts/apt-packages.txt"
  if ((${#missing[@]})); then
    if [[ $(id -u) -ne 0 ]]; then
      echo "error: missing Debian packages: ${missing[*]} (install them as root)" >&2
      exit 1
    fi
    log "installing Debian packages: ${missing[*]}"
    run_with_progress "[setup] apt-get update" "$setup_logs/apt-update.log" apt-get update -qq
    run_with_progress "[setup] installing Debian packages" "$setup_logs/apt-install.log" \
      env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

install_debian_packages
