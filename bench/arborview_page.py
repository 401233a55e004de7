"""The arborview page at a few thousand rows: its size, its trace count, the
seconds arborview takes to build and write it, and (with --browser) the
seconds headless Chromium takes until the page script has set up its controls.

The n x n MDS is computed once beforehand and timed on its own line: at
thousands of rows it costs more than the page, and the page is what is measured.

    PYTHONPATH=build/standin python bench/arborview_page.py [rows] [--browser]
"""

import contextlib
import io
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from sklearn.datasets import make_classification

import Kavtide


def fitted_classifier(rows):
    X, y = make_classification(n_samples=rows, n_features=8, n_informative=4, n_classes=2, random_state=0)
    X = X.astype(np.float32)
    y = y.astype(np.int32)
    clf = Kavtide.RandomForestClassifier(ntree=50, compute_proximity=True, compute_local_importance=True,
                                         show_progress=False)
    clf.fit(X, y)
    return clf, X, y


class KnownMds:
    """The fitted classifier with its 3-D MDS computed once, ahead of the timed call."""

    def __init__(self, clf):
        self._clf = clf
        start = time.perf_counter()
        self._mds = clf.compute_mds_3d_cpu()
        self.mds_seconds = time.perf_counter() - start

    def compute_mds_3d_cpu(self):
        return self._mds

    def __getattr__(self, name):
        return getattr(self._clf, name)


def write_page(clf, X, y, path):
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        fig = Kavtide.arborview(clf, X, y, output_file=str(path), show_in_browser=False)
    return fig, time.perf_counter() - start


def browser_load_seconds(path):
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    options = Options()
    options.binary_location = shutil.which("chromium") or shutil.which("chromium-browser")
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1900,1500", "--use-angle=swiftshader", "--enable-unsafe-swiftshader"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                              options=options)
    driver.set_page_load_timeout(600)
    try:
        start = time.perf_counter()
        driver.get(Path(path).resolve().as_uri())
        ready = ("return !!document.getElementById('arborview-save-button') && !!window.Plotly && "
                 "!!document.getElementsByClassName('plotly-graph-div')[0]._fullLayout.scene;")
        while not driver.execute_script(ready):
            if time.perf_counter() - start > 600:
                raise RuntimeError("the page did not finish loading in 600 s")
            time.sleep(0.05)
        return time.perf_counter() - start
    finally:
        driver.quit()


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    rows = int(args[0]) if args else 5000
    clf, X, y = fitted_classifier(rows)
    clf = KnownMds(clf)
    print(f"rows {rows}: 3-D MDS in {clf.mds_seconds:.1f} s")
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "view.html"
        fig, seconds = write_page(clf, X, y, path)
        print(f"rows {rows}: {len(fig.data)} traces, {path.stat().st_size / 1e6:.1f} MB, "
              f"written in {seconds:.1f} s")
        if "--browser" in sys.argv:
            print(f"loaded in headless Chromium in {browser_load_seconds(path):.1f} s")


if __name__ == "__main__":
    main()
