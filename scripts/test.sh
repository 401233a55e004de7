#!/usr/bin/env bash
# Runs every test: the C++ suite, the C++ suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the Python suite against the installed module.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup_env.sh"
cd "$KAV_ROOT"
jobs=$(nproc)

echo "== C++ tests"
cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAV_BUILD_PYTHON=OFF >/dev/null
cmake --build build/cpp -j"$jobs"
ctest --test-dir build/cpp --output-on-failure -j"$jobs"

echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAV_BUILD_PYTHON=OFF -DKAV_SANITIZE=ON >/dev/null
cmake --build build/asan -j"$jobs"
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs"

echo "== Python tests"
"$KAV_PY" -m pytest tests/python -q
