#!/usr/bin/env bash
# Runs every test, in the three GPU builds:
# - none: the C++ suite;
# - cuda: every device unit compiled and linked by nvcc, the C++ suite, which
#   finds no device, and the GPU tests, which skip without one;
# - standin: the C++ suite with the stand-in device's own tests, once plainly
#   and once under AddressSanitizer and UndefinedBehaviorSanitizer, and the
#   Python suite against a module built for the stand-in (its GPU tests with a
#   device, the rest without);
# and the Python suite against the installed (default) module.
# The existing suites run with KAV_STANDIN_DEVICES=0: the stand-in then answers
# as a machine without a usable device (its own tests set up a device).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup_env.sh"
cd "$KAV_ROOT"
jobs=$(nproc)

configure() {  # configure BUILD_DIR [cmake options]
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DKAV_BUILD_PYTHON=OFF "$@" >/dev/null
}

echo "== C++ tests (no GPU layer)"
configure build/cpp -DCMAKE_BUILD_TYPE=Release -DKAV_GPU_BACKEND=none
cmake --build build/cpp -j"$jobs"
ctest --test-dir build/cpp --output-on-failure -j"$jobs"

if command -v nvcc >/dev/null 2>&1 || [[ -x /usr/local/cuda/bin/nvcc ]]; then
  echo "== CUDA build: device units compiled and linked by nvcc; C++ tests without a device"
  configure build/cuda -DCMAKE_BUILD_TYPE=Release -DKAV_GPU_BACKEND=cuda
  cmake --build build/cuda -j"$jobs"
  ctest --test-dir build/cuda --output-on-failure -j"$jobs"
else
  echo "== CUDA build skipped: no nvcc on this machine"
fi

echo "== Stand-in device: C++ tests and the stand-in module"
configure build/standin -DCMAKE_BUILD_TYPE=Release -DKAV_GPU_BACKEND=standin \
  -DKAV_BUILD_PYTHON=ON -DPython_EXECUTABLE="$KAV_PY" \
  -Dpybind11_DIR="$("$KAV_PY" -m pybind11 --cmakedir)"
cmake --build build/standin -j"$jobs"
KAV_STANDIN_DEVICES=0 ctest --test-dir build/standin --output-on-failure -j"$jobs"
# The imputation's column forests take the dense GPU path when a device is present.
build/standin/kavtide_cpp_tests --gtest_filter='Imputation.*' --gtest_brief=1

echo "== Stand-in device: C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
configure build/standin-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAV_GPU_BACKEND=standin -DKAV_SANITIZE=ON
cmake --build build/standin-asan -j"$jobs"
KAV_STANDIN_DEVICES=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/standin-asan --output-on-failure -j"$jobs"

echo "== Python tests (installed module)"
"$KAV_PY" -m pytest tests/python -q

echo "== Python tests (stand-in module, no device)"
KAV_STANDIN_DEVICES=0 PYTHONPATH="$KAV_ROOT/build/standin" "$KAV_PY" -m pytest tests/python -q -m "not gpu"

echo "== Python GPU tests (stand-in module)"
PYTHONPATH="$KAV_ROOT/build/standin" "$KAV_PY" -m pytest tests/python -q -m gpu
