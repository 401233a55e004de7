#!/usr/bin/env bash
# Compiles one .cu file that has a main() for the stand-in device:
#
#   scripts/standin_cxx.sh [--racecheck] FILE.cu -o OUT [more compiler options]
#
# The project root is on the include path (#include "cuda/common/launch.cuh" works),
# and the program links with the stand-in runtime, the core library and the
# GPU units, so it can launch its own kernels or call any native entry point.
# Those libraries come from build/standin (KAV_STANDIN_BUILD overrides it),
# configured and brought up to date first.
#
# --racecheck: the race-check build (ThreadSanitizer, every GPU thread its own
# sanitizer fiber), compiled with clang as that build is, libraries from
# build/standin-race. Run the program with OMP_NUM_THREADS=1: the OpenMP
# runtime is not instrumented.
set -euo pipefail

usage() { echo "usage: $0 [--racecheck] FILE.cu -o OUT [compiler options]" >&2; exit 2; }
racecheck=0
if [[ "${1:-}" == "--racecheck" ]]; then
  racecheck=1
  shift
fi
[[ $# -ge 3 && "$2" == "-o" ]] || usage
src=$1
out=$3
shift 3
[[ -f "$src" ]] || { echo "error: no such file: $src" >&2; exit 2; }

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
compiler=g++
flags=(-O2 -fsanitize-coverage=trace-pc)
configure=(-DCMAKE_BUILD_TYPE=Release)
if (( racecheck )); then
  build="${KAV_STANDIN_BUILD:-$root/build/standin-race}"
  compiler=clang++
  flags=(-O1 -g -fsanitize=thread -fno-omit-frame-pointer -DKAV_STANDIN_RACECHECK)
  configure=(-DCMAKE_BUILD_TYPE=Release -DKAV_STANDIN_RACECHECK=ON -DCMAKE_CXX_COMPILER=clang++)
else
  build="${KAV_STANDIN_BUILD:-$root/build/standin}"
fi
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -G Ninja "${configure[@]}" -DKAV_BUILD_PYTHON=OFF \
    -DKAV_GPU_BACKEND=standin >/dev/null
fi
cmake --build "$build" --target kavtide_core kavtide_standin >/dev/null

toolkit="${CUDA_PATH:-}"
if [[ -z "$toolkit" ]]; then
  nvcc_path=$(command -v nvcc || true)
  toolkit=$([[ -n "$nvcc_path" ]] && dirname "$(dirname "$(readlink -f "$nvcc_path")")" || echo /usr/local/cuda)
fi

"$compiler" -std=c++17 "${flags[@]}" -fopenmp -pthread \
  -DKAV_STANDIN -DTHRUST_DEVICE_SYSTEM=THRUST_DEVICE_SYSTEM_CPP \
  -I"$root" -I"$root/core" -isystem "$toolkit/include" -isystem "$toolkit/include/cccl" \
  -x c++ -include "$root/standin/prelude.hpp" "$src" -x none \
  "$@" -o "$out" \
  "$build/libkavtide_core.a" "$build/libkavtide_standin.a" -lboost_context -llapack -lblas
