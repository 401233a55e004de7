#!/usr/bin/env bash
# ThreadSanitizer run of the parallel tree growth: small fits of every task,
# dense and CSR, at 1, 3 and 8 threads (the GrowthReproducibility tests).
#
# Built with clang and LLVM's OpenMP runtime, run with its Archer tool, which
# tells ThreadSanitizer about OpenMP's barriers and ordered sections. GCC's
# libgomp is not instrumented, so a g++ -fsanitize=thread build reports
# hundreds of false races on its barriers and thread stacks.
#
#   bash scripts/tsan_growth.sh        # exit status 0 when no race is found
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
archer=$(ls /usr/lib/llvm-*/lib/libarcher.so 2>/dev/null | sort -V | tail -n1)
if [[ -z "$archer" ]] || ! command -v clang++ >/dev/null; then
  echo "error: needs clang and LLVM's OpenMP runtime with libarcher.so: apt-get install clang libomp-dev" >&2
  exit 1
fi
CC=clang CXX=clang++ cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAV_BUILD_PYTHON=OFF -DKAV_GPU_BACKEND=none -DCMAKE_CXX_FLAGS="-fsanitize=thread" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build build/tsan -j"$(nproc)" --target kavtide_cpp_tests
OMP_TOOL_LIBRARIES="$archer" TSAN_OPTIONS="ignore_noninstrumented_modules=1 halt_on_error=1 exitcode=66" \
  build/tsan/kavtide_cpp_tests --gtest_filter='GrowthReproducibility.*'
