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
have_nvcc() { command -v nvcc >/dev/null 2>&1 || [[ -x /usr/local/cuda/bin/nvcc ]]; }
if have_nvcc; then
  # The installed module is built in the CUDA test build: one real
  # architecture is enough to check that every unit compiles and links (the
  # demo and `pip install .` build the full set).
  export KAV_MODULE_BUILD_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/cuda"
  export KAV_MODULE_CMAKE_DEFINES="CMAKE_CUDA_ARCHITECTURES=80-real KAV_BUILD_TESTS=ON"
fi
source "$(dirname "${BASH_SOURCE[0]}")/setup_env.sh"
cd "$KAV_ROOT"
jobs=$(nproc)
# Stand-in GPU suites run under the race check: those of the device test units
# that finish in seconds there (the low-rank, importance, allocation and CSR
# trainer suites grow whole forests and take minutes under the sanitizer).
KAV_RACECHECK_SUITES='RaceCheck.*:KernelTest.*:RuntimeErrorTest.*:BatchBootstrapTest.*:BatchTreeResultsTest.*:DeviceLibraryTest.*:FullMatrixProximity.*:HistogramBinningTest.*:ImputationDeviceTest.*:NodeQueueGrowerTest.*:SyntheticRowsTest.*:TreeTriangles.*:SparseTrainerKernelsTest.*:BootstrapStepsTest.*:LowRankQuantization.*:LowRankPairs.*:IdentityPreshuffle.*:BlockShuffle.*:FeatureRanks.*:WaveShares.*:NodeGroups.*:SparseTreeWavesTest.*:GpuImportance.OneFeatureCsrKernelMatchesTheTwoDimensionalOne:GpuImportance.TreeRouteFindsMissingNodeValuesOnTheDevice'

# Each step says when it starts, in seconds since the script began, so a
# slow CI run shows where its time went.
step() { echo "== [${SECONDS} s] $*"; }

# The sanitizer builds: line tables are enough for their reports, and -O1
# (the level the sanitizers recommend) compiles in a third less time.
sanitizer_build=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

configure() {  # configure BUILD_DIR [cmake options]
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DKAV_BUILD_PYTHON=OFF "$@" >/dev/null
}

step "C++ tests (no GPU layer)"
configure build/cpp -DCMAKE_BUILD_TYPE=Release -DKAV_GPU_BACKEND=none
cmake --build build/cpp -j"$jobs"
ctest --test-dir build/cpp --output-on-failure -j"$jobs"

if have_nvcc; then
  step "CUDA build (built with the installed module): C++ tests without a device"
  cmake --build build/cuda -j"$jobs"
  ctest --test-dir build/cuda --output-on-failure -j"$jobs"
else
  step "CUDA build skipped: no nvcc on this machine"
fi

step "Stand-in device: C++ tests and the stand-in module"
configure build/standin -DCMAKE_BUILD_TYPE=Release -DKAV_GPU_BACKEND=standin \
  -DKAV_BUILD_PYTHON=ON -DPython_EXECUTABLE="$KAV_PY" \
  -Dpybind11_DIR="$("$KAV_PY" -m pybind11 --cmakedir)"
cmake --build build/standin -j"$jobs"
KAV_STANDIN_DEVICES=0 ctest --test-dir build/standin --output-on-failure -j"$jobs"
# The imputation's column forests take the dense GPU path when a device is present.
build/standin/kavtide_cpp_tests --gtest_filter='Imputation.*' --gtest_brief=1

step "Stand-in device: C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
configure build/standin-asan "${sanitizer_build[@]}" -DKAV_GPU_BACKEND=standin -DKAV_SANITIZE=ON
cmake --build build/standin-asan -j"$jobs" --target kavtide_cpp_tests kavtide_standin_tests
# The shuffled-schedule reference replays the stored reference's fits under
# other thread orders, the same code the plain build runs it on: here the
# reference's own fits cover that code for memory errors.
KAV_STANDIN_DEVICES=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/standin-asan --output-on-failure -j"$jobs" \
  -E '^GpuReference\.SameUnderShuffledSchedules$'

step "Stand-in device: GPU kernel suites under the race check (ThreadSanitizer)"
# Every GPU thread its own sanitizer fiber: races between the threads or the
# blocks of a kernel are reported as on a GPU. Only the suites of the device
# test units (tests/standin/*.cu): the whole-fit suites take too long under the
# sanitizer, and the CPU code has its own runs (ASan/UBSan above,
# scripts/tsan_growth.sh). One OpenMP thread: GCC's runtime is not instrumented.
configure build/standin-race "${sanitizer_build[@]}" -DKAV_GPU_BACKEND=standin \
  -DKAV_STANDIN_RACECHECK=ON
cmake --build build/standin-race -j"$jobs" --target kavtide_standin_tests
KAV_STANDIN_DEVICES=0 OMP_NUM_THREADS=1 TSAN_OPTIONS="halt_on_error=1 exitcode=66" \
  build/standin-race/kavtide_standin_tests --gtest_brief=1 --gtest_filter="$KAV_RACECHECK_SUITES"

step "Python tests (installed module)"
"$KAV_PY" -m pytest tests/python -q

step "Python tests (stand-in module, no device)"
KAV_STANDIN_DEVICES=0 PYTHONPATH="$KAV_ROOT/build/standin" "$KAV_PY" -m pytest tests/python -q -m "not gpu"

step "Python GPU tests (stand-in module)"
PYTHONPATH="$KAV_ROOT/build/standin" "$KAV_PY" -m pytest tests/python -q -m gpu
step "done"
