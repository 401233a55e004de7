"""The module built for the stand-in device keeps the no-device answers when
the stand-in reports no device."""

import pytest

pytestmark = pytest.mark.gpu

FIT_WITHOUT_DEVICE = """
import numpy as np, Kavtide as k
rng = np.random.default_rng(0)
X = rng.normal(size=(120, 4)).astype(np.float32)
y = (X[:, 0] > 0).astype(np.int32)
est = k.RandomForestClassifier(ntree=10, use_gpu=True, show_progress=False)
est.fit(X, y)
print(k.cuda_is_available(), est.get_oob_error() < 0.3)
"""


def test_no_device_fits_on_the_cpu(standin_run):
    result = standin_run(FIT_WITHOUT_DEVICE, DEVICES=0)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split()[-2:] == ["False", "True"]
