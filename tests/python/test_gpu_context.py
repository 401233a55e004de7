"""Device decisions of the module built for the stand-in device: the probe
follows the device, and a use_gpu fit without one trains on the CPU without
a word."""

import pytest

pytestmark = pytest.mark.gpu

PROBE = """
import Kavtide as k
print(k.cuda_is_available())
"""

FIT = """
import numpy as np, Kavtide as k
rng = np.random.default_rng(1)
X = rng.normal(size=(150, 4)).astype(np.float32)
y = (X[:, 1] > 0).astype(np.int32)
est = k.RandomForestClassifier(ntree=12, use_gpu=True, show_progress=False)
before = k._standin_counters()
try:
    est.fit(X, y)
    print("fitted", est.get_oob_error() < 0.3)
except RuntimeError as e:
    print("refused", "GPU" in str(e))
after = k._standin_counters()
print("launched", after["launches"] > before["launches"],
      "leaked", after["live_allocations"] - before["live_allocations"])
"""


@pytest.mark.parametrize("devices, answer", [(1, "True"), (0, "False")])
def test_cuda_is_available_follows_the_device(standin_run, devices, answer):
    result = standin_run(PROBE, DEVICES=devices)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split()[-1] == answer


# A device the build has no code for (7.0, a V100) is no device; 7.5 is the
# oldest the build runs on.
@pytest.mark.parametrize("cc, answer", [("7.5", "True"), ("7.0", "False"), ("6", "False")])
def test_cuda_is_available_needs_code_for_the_device(standin_run, cc, answer):
    result = standin_run(PROBE, CC=cc)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split()[-1] == answer


@pytest.mark.parametrize("controls", [dict(DEVICES=0), dict(CC="7.0")],
                         ids=["no device", "no code for the device"])
def test_use_gpu_without_a_device_trains_on_the_cpu_silently(standin_run, controls):
    result = standin_run(FIT, **controls)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[-2:] == ["fitted True", "launched False leaked 0"]
    assert result.stderr == ""


def test_use_gpu_with_a_device_grows_on_it(standin_run):
    result = standin_run(FIT, DEVICES=1)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-2:] == ["fitted True", "launched True leaked 0"]
