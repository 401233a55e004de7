#!/usr/bin/env bash
# Runs every test, in the three GPU builds:
# - none: the C++ suite;
# - cuda: every device unit compiled and linked by nvcc, the C++ suite, which
#   finds no device, and the GPU tests, which skip without one;
# - standin: the C++ suite with the stand-in device's own tests, once plainly
#   and once under AddressSanitizer and UndefinedBehaviorSanitizer, the
#   stand-in's GPU kernel suites under its race check (ThreadSanitizer), and
#   the Python suite against a module built for the stand-in (its GPU tests
#   with a device, the rest without);
# and the Python suite against the installed (default) module.
# The existing suites run with KAV_STANDIN_DEVICES=0: the stand-in then answers
# as a machine without a usable device (its own tests set up a device).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup_env.sh"
cd "$KAV_ROOT"
jobs=$(nproc)
# Stand-in GPU suites run under the race check: those of the device test units
# that finish in seconds there (the low-rank, importance, allocation and CSR
# trainer suites grow whole forests and take minutes under the sanitizer;
# StandinProfile times kernels, which the sanitizer distorts).
KAV_RACECHECK_SUITES='RaceCheck.*:KernelTest.*:RuntimeErrorTest.*:BatchBootstrapTest.*:BatchTreeResultsTest.*:DeviceLibraryTest.*:FullMatrixProximity.*:HistogramBinningTest.*:ImputationDeviceTest.*:NodeQueueGrowerTest.*:SyntheticRowsTest.*:TreeTriangles.*:SparseTrainerKernelsTest.*:BootstrapStepsTest.*:LowRankQuantization.*'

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
  # One real architecture is enough to check that every unit compiles and
  # links; the installed module carries the full set.
  configure build/cuda -DCMAKE_BUILD_TYPE=Release -DKAV_GPU_BACKEND=cuda \
    -DCMAKE_CUDA_ARCHITECTURES=80-real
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
cmake --build build/standin-asan -j"$jobs" --target kavtide_cpp_tests kavtide_standin_tests
KAV_STANDIN_DEVICES=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/standin-asan --output-on-failure -j"$jobs"

echo "== Stand-in device: GPU kernel suites under the race check (ThreadSanitizer)"
# Every GPU thread its own sanitizer fiber: races between the threads or the
# blocks of a kernel are reported as on a GPU. Only the suites of the device
# test units (tests/standin/*.cu): the whole-fit suites take too long under the
# sanitizer, and the CPU code has its own runs (ASan/UBSan above,
# scripts/tsan_growth.sh). One OpenMP thread: GCC's runtime is not instrumented.
configure build/standin-race -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAV_GPU_BACKEND=standin \
  -DKAV_STANDIN_RACECHECK=ON
cmake --build build/standin-race -j"$jobs" --target kavtide_standin_tests
KAV_STANDIN_DEVICES=0 OMP_NUM_THREADS=1 TSAN_OPTIONS="halt_on_error=1 exitcode=66" \
  build/standin-race/kavtide_standin_tests --gtest_brief=1 --gtest_filter="$KAV_RACECHECK_SUITES"

echo "== Python tests (installed module)"
"$KAV_PY" -m pytest tests/python -q

echo "== Python tests (stand-in module, no device)"
KAV_STANDIN_DEVICES=0 PYTHONPATH="$KAV_ROOT/build/standin" "$KAV_PY" -m pytest tests/python -q -m "not gpu"

echo "== Python GPU tests (stand-in module)"
PYTHONPATH="$KAV_ROOT/build/standin" "$KAV_PY" -m pytest tests/python -q -m gpu
