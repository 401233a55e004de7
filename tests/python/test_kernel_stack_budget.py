"""bench/kernel_resources.py reads each kernel's stack from a build's device
code, and --check fails a kernel whose stack passes the 512-byte budget
(needs nvcc)."""

import importlib.util
import os
import shutil
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NVCC = shutil.which("nvcc") or "/usr/local/cuda/bin/nvcc"

# An array a thread indexes at run time lives in its stack: 4 bytes a cell.
PROBE = r"""
template <int Cells>
__global__ void stack_probe_kernel(const int* in, int* out, int rounds) {
    int cells[Cells];
    for (int i = 0; i < Cells; ++i) cells[i] = in[i];
    for (int i = 0; i < rounds; ++i) cells[in[i] % Cells] += i;
    out[threadIdx.x] = cells[in[threadIdx.x] % Cells];
}
template __global__ void stack_probe_kernel<32>(const int*, int*, int);
template __global__ void stack_probe_kernel<160>(const int*, int*, int);
"""


def load_script():
    spec = importlib.util.spec_from_file_location(
        "kernel_resources", os.path.join(ROOT, "bench", "kernel_resources.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.skipif(not os.path.exists(NVCC), reason="needs nvcc")
def test_check_fails_a_kernel_over_the_stack_budget(tmp_path):
    source = tmp_path / "probe.cu"
    source.write_text(PROBE)
    obj = tmp_path / "probe.o"
    subprocess.run([NVCC, "-c", str(source), "-o", str(obj),
                    "-gencode", "arch=compute_75,code=sm_75",
                    "-gencode", "arch=compute_90,code=sm_90"], check=True)
    script = load_script()
    for arch in (75, 90):
        rows = script.objects_report([str(obj)], arch)
        names = script.demangle(sorted({r["name"] for _, r in rows}))
        for _, r in rows:
            r["demangled"] = names[r["name"]]
        stacks = {r["demangled"].split("(")[0]: r["stack"] for _, r in rows}
        assert stacks == {"void stack_probe_kernel<32>": 128,
                          "void stack_probe_kernel<160>": 640}, arch
        faults = script.check(rows, arch, {})
        assert len(faults) == 1 and "stack_probe_kernel<160>" in faults[0], faults
