#!/usr/bin/env python3
"""Registers, stack and shared memory of the tree growers' kernels.

Compiles the growers' device units for one architecture with `nvcc -Xptxas -v`
(with the flags and include paths of the `cuda` build) and prints, per kernel,
what ptxas reports. The toolkit has no cuobjdump, so ptxas's own report is
the source; names are demangled with c++filt.

    python3 bench/kernel_resources.py                  # dense and CSR growers, sm_80
    python3 bench/kernel_resources.py --arch sm_90 cuda/dense/rf_growtree_kernel.cu
    python3 bench/kernel_resources.py --filter level   # kernels whose name holds 'level'
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The growers' units: the dense level-wise grower and the CSR grower.
DEFAULT_UNITS = [
    "cuda/dense/rf_growtree_kernel.cu",
    "cuda/dense/rf_growtree_batch_kernels.cu",
    "cuda/sparse/sparse_tree_kernels.cu",
    "cuda/sparse/sparse_node_queue_grower.cu",
    "cuda/sparse/sparse_trainer_kernels.cu",
]

# The flags CMakeLists.txt gives device units in the `cuda` build.
CUDA_FLAGS = ["-std=c++17", "-ftz=true", "-prec-div=false", "--default-stream=legacy"]

FUNCTION = re.compile(r"Compiling entry function '([^']+)' for '(\w+)'")
STACK = re.compile(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads")
USAGE = re.compile(r"Used (\d+) registers")
CUMULATIVE = re.compile(r"(\d+) bytes cumulative stack size")
SHARED = re.compile(r"(\d+) bytes smem")


def demangle(names):
    tool = shutil.which("c++filt") or shutil.which("llvm-cxxfilt")
    if tool is None:
        return {n: n for n in names}
    out = subprocess.run([tool], input="\n".join(names), capture_output=True, text=True,
                         check=True).stdout.splitlines()
    return dict(zip(names, out))


def ptxas_report(unit, arch, nvcc):
    with tempfile.TemporaryDirectory() as tmp:
        cmd = [nvcc, "-c", os.path.join(ROOT, unit), "-o", os.path.join(tmp, "unit.o"),
               f"-arch={arch}", "-Xptxas", "-v", "-I", ROOT, "-I", os.path.join(ROOT, "core"),
               *CUDA_FLAGS]
        done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        raise SystemExit(f"nvcc failed on {unit}")
    return done.stderr


def kernels(report):
    """(mangled name, registers, stack, spill stores, spill loads, shared) per entry."""
    rows, current = [], None
    for line in report.splitlines():
        m = FUNCTION.search(line)
        if m:
            current = {"name": m.group(1), "regs": 0, "stack": 0, "spill_st": 0,
                       "spill_ld": 0, "smem": 0}
            rows.append(current)
            continue
        if current is None:
            continue
        m = STACK.search(line)
        if m:
            # Spills of the entry or of a function it calls.
            current["spill_st"] += int(m.group(2))
            current["spill_ld"] += int(m.group(3))
        m = USAGE.search(line)
        if m:
            current["regs"] = int(m.group(1))
            c = CUMULATIVE.search(line)
            current["stack"] = int(c.group(1)) if c else 0
            s = SHARED.search(line)
            current["smem"] = int(s.group(1)) if s else 0
    return rows


def short_name(name):
    # The kernel's own name, without its parameter list.
    depth = 0
    for i, ch in enumerate(name):
        if ch == "(" and depth == 0:
            return name[:i]
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
    return name


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("units", nargs="*", help="device units (default: both growers')")
    ap.add_argument("--arch", default="sm_80")
    ap.add_argument("--filter", default="", help="only kernels whose name holds this")
    ap.add_argument("--nvcc", default=shutil.which("nvcc") or "/usr/local/cuda/bin/nvcc")
    args = ap.parse_args()
    units = args.units or DEFAULT_UNITS
    print(f"{'kernel':58} {'regs':>5} {'stack':>6} {'spill st/ld':>12} {'smem':>7}  unit")
    for unit in units:
        rows = kernels(ptxas_report(unit, args.arch, args.nvcc))
        names = demangle([r["name"] for r in rows])
        for r in rows:
            name = short_name(names[r["name"]])
            if args.filter not in name:
                continue
            spills = f"{r['spill_st']}/{r['spill_ld']}"
            print(f"{name[:58]:58} {r['regs']:5d} {r['stack']:6d} {spills:>12} {r['smem']:7d}"
                  f"  {os.path.basename(unit)}")


if __name__ == "__main__":
    main()
