#!/usr/bin/env bash
# Progress lines for the long steps of the demo and test commands, sourced by
# setup_env.sh and test.sh: a step whose own output goes to a log (a quiet
# pip build, a test run in the background) says every so often that it is
# still going, how long it has run and the last line it wrote, so that no
# stretch of the console is silent for long.

# Seconds between two lines about the same step.
KAV_PROGRESS_EVERY="${KAV_PROGRESS_EVERY:-20}"

# The last progress line of a log, cut to a console line: a build's step count
# ("[42/95] Building ..."), a ctest line ("12/40 Test #12: ..."), or else its
# last non-empty line.
progress_last_line() {  # progress_last_line LOG
  local log=$1 line
  [[ -f "$log" ]] || return 0
  line=$(tail -c 65536 "$log" | tr '\r' '\n' | grep -aE '^ *\[[0-9]+/[0-9]+\]|^ *[0-9]+/[0-9]+ Test' | tail -n 1)
  [[ -n "$line" ]] || line=$(tail -c 65536 "$log" | tr '\r' '\n' | grep -a '[^[:space:]]' | tail -n 1)
  printf '%s' "${line:0:110}"
}

# Waits for PID, saying every KAV_PROGRESS_EVERY seconds that LABEL is still
# running (with the last line of LOG, when one is given). With "quiet" last, a
# line is said only when LOG has not grown for that long (its own lines reach
# the console). Returns PID's status.
wait_with_progress() {  # wait_with_progress PID LABEL [LOG [quiet]]
  local pid=$1 label=$2 log=${3:-} quiet=${4:-} start=$SECONDS next last size seen=-1
  next=$((SECONDS + KAV_PROGRESS_EVERY))
  while kill -0 "$pid" 2>/dev/null; do
    if [[ -n "$quiet" ]]; then
      size=$(stat -c %s "$log" 2>/dev/null || echo 0)
      if ((size != seen)); then
        seen=$size
        next=$((SECONDS + KAV_PROGRESS_EVERY))
      fi
    fi
    if ((SECONDS >= next)); then
      last=""
      [[ -n "$log" && -z "$quiet" ]] && last=$(progress_last_line "$log")
      printf '   ... %s: %d s%s\n' "$label" $((SECONDS - start)) "${last:+ | $last}"
      next=$((SECONDS + KAV_PROGRESS_EVERY))
    fi
    sleep 1
  done
  wait "$pid"
}

# Runs a command with its output in LOG, with progress lines while it runs;
# on a failure the end of LOG is shown. Returns the command's status.
run_with_progress() {  # run_with_progress LABEL LOG COMMAND...
  local label=$1 log=$2 status=0
  shift 2
  mkdir -p "$(dirname "$log")"
  "$@" >"$log" 2>&1 &
  wait_with_progress $! "$label" "$log" || status=$?
  if ((status)); then
    echo "$label failed; the end of its log ($log):" >&2
    tail -n 80 "$log" >&2
  fi
  return "$status"
}

# Runs a command whose output is shown as it comes (and kept in LOG), with a
# progress line whenever it has printed nothing for a while (a long compile).
run_shown_with_progress() {  # run_shown_with_progress LABEL LOG COMMAND...
  local label=$1 log=$2
  shift 2
  mkdir -p "$(dirname "$log")"
  : >"$log"
  (set -o pipefail; "$@" 2>&1 | tee -a "$log") &
  wait_with_progress $! "$label" "$log" quiet
}
