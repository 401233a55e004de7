"""The arborview page in a real headless Chromium: controls, linked selection,
clearing, the lasso on the 3-D panel and the download of the selection.

Selections are started the way the plotting library reports them (its
plotly_selected / plotly_click events on the graph), so the page script's own
handling is what is tested.
"""

import json
import re
import shutil
import time
from pathlib import Path

import numpy as np
import pytest

import Kavtide

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")

GRAPH = "var gd = document.getElementsByClassName('plotly-graph-div')[0];"

# The samples each panel marks as selected: the parallel-coordinate points and
# the fourth panel (the regressor's fit, the classifier's points over its
# heatmap) by their selected points (a trace draws many samples, its custom
# data names each point's), 3-D points by the enlarged, red-outlined markers.
SELECTION_STATE = GRAPH + """
var state = {features: new Set(), importance: new Set(), scene: new Set(), sceneOutline: new Set()};
var panels = {x: 'features', x2: 'importance', x3: 'fourth'};
gd._fullData.forEach(function (fd) {
  var t = gd.data[fd.index];
  if ((t.type === 'scatter' || t.type === 'scattergl') && fd.customdata) {
    var key = panels[t.xaxis];
    if (!state[key]) state[key] = new Set();
    (Array.isArray(t.selectedpoints) ? t.selectedpoints : []).forEach(function (p) { state[key].add(fd.customdata[p][0]); });
  }
  if (t.type === 'scatter3d' && Array.isArray(t.marker.size)) {
    t.marker.size.forEach(function (size, p) {
      if (size === 10) state.scene.add(t.customdata[p][0]);
      if (t.marker.line.color[p] === 'red') state.sceneOutline.add(t.customdata[p][0]);
    });
  }
});
var out = {};
Object.keys(state).forEach(function (k) { out[k] = Array.from(state[k]).sort(function (a, b) { return a - b; }); });
return out;
"""

# What the plotting library reports for a click on point p of trace t: its custom data as decoded.
CLICK_POINT = GRAPH + """
var t = arguments[0], p = arguments[1];
var fd = gd._fullData.filter(function (f) { return f.index === t; })[0];
gd.emit('plotly_click', {points: [{curveNumber: t, pointNumber: p, customdata: fd.customdata[p], data: gd.data[t]}]});
"""


def selection_state(driver):
    return driver.execute_script(SELECTION_STATE)


def marked_everywhere(samples, panels=("features", "importance", "scene", "sceneOutline", "fourth")):
    return {panel: sorted(samples) for panel in panels}


def select(driver, samples, event="plotly_selected"):
    points = ", ".join(f"{{customdata: [{s}], curveNumber: {s}}}" for s in samples)
    driver.execute_script(GRAPH + f"gd.emit('{event}', {{points: [{points}]}});")


def wait_for(predicate, timeout=30.0):
    end = time.time() + timeout
    while time.time() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("condition not reached in time")


def accept_alert(driver):
    alert = wait_for(lambda: _alert_or_none(driver))
    text = alert.text
    alert.accept()
    return text


def _alert_or_none(driver):
    from selenium.common.exceptions import NoAlertPresentException

    try:
        return driver.switch_to.alert
    except NoAlertPresentException:
        return None


@pytest.fixture(scope="module")
def pages(tmp_path_factory):
    """Pages written by arborview for a classifier fitted on every other iris
    row (fewer points for the browser to lay out on every load and selection)."""
    X, y = Kavtide.load_iris()
    X, y = X[::2], y[::2]
    clf = Kavtide.RandomForestClassifier(ntree=40, compute_proximity=True, compute_local_importance=True,
                                         show_progress=False)
    clf.fit(X, y)
    root = tmp_path_factory.mktemp("pages")
    plain = root / "iris_view.html"
    Kavtide.arborview(clf, X, y, output_file=str(plain), show_in_browser=False)
    (root / "x<").mkdir()
    hostile = root / "x<" / "script>alert(1)<.html"
    Kavtide.arborview(clf, X, y, output_file=str(hostile), show_in_browser=False)
    return {"plain": plain, "hostile": hostile}


@pytest.fixture(scope="module")
def task_pages(tmp_path_factory, pages):
    """One page per kind of target: class labels 0-2 and 5/7, regression targets raw, shifted by a
    half and standardised (none of them usable as class positions), and none (an unsupervised
    forest drawn without y)."""
    from sklearn.datasets import load_diabetes

    root = tmp_path_factory.mktemp("task_pages")
    out = {"labels 0-2": pages["plain"]}
    X, y = Kavtide.load_iris()
    keep = y > 0
    X57, y57 = X[keep][::2], np.where(y[keep] == 1, 5, 7).astype(np.float32)[::2]
    clf = Kavtide.RandomForestClassifier(ntree=20, compute_proximity=True, compute_local_importance=True,
                                         show_progress=False)
    clf.fit(X57, y57)
    Kavtide.arborview(clf, X57, y57, output_file=str(root / "labels57.html"), show_in_browser=False)
    out["labels 5/7"] = root / "labels57.html"
    data = load_diabetes()
    Xd, yd = data.data[:60].astype(np.float32), data.target[:60].astype(np.float32)
    for name, target in (("diabetes", yd), ("diabetes + 0.5", yd + 0.5),
                         ("standardised", (yd - yd.mean()) / yd.std())):
        reg = Kavtide.RandomForestRegressor(ntree=20, compute_proximity=True, compute_local_importance=True,
                                            show_progress=False)
        reg.fit(Xd, target)
        path = root / (name.replace(" ", "_").replace("+", "plus") + ".html")
        Kavtide.arborview(reg, Xd, target, output_file=str(path), show_in_browser=False)
        out[name] = path
    Xw = Kavtide.load_wine()[0][::3]
    unsupervised = Kavtide.RandomForestUnsupervised(ntree=20, compute_local_importance=True,
                                                    compute_leaf_assignments=True, show_progress=False)
    unsupervised.fit(Xw)
    Kavtide.arborview(unsupervised, Xw, output_file=str(root / "unsupervised.html"), show_in_browser=False)
    out["unsupervised"] = root / "unsupervised.html"
    return out


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    downloads = tmp_path_factory.mktemp("downloads")
    options = Options()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1900,1500", "--use-angle=swiftshader", "--enable-unsafe-swiftshader",
                # The page is drawn by the renderer's own rasteriser, not through the software GPU.
                "--disable-gpu-rasterization", "--disable-accelerated-2d-canvas", "--disable-gpu-compositing"):
        options.add_argument(arg)
    options.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                              "download.prompt_for_download": False})
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    driver = webdriver.Chrome(service=Service(driver_path), options=options)
    driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    driver.downloads = downloads
    # WebGL draws one device pixel per CSS pixel (the plotting library's default is two): the
    # tests read the page's state, not its pixels, and the software renderer's 3-D panel at
    # twice the resolution was most of their time.
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": """
        (function () {
          var plotly;
          Object.defineProperty(window, 'Plotly', {configurable: true, get: function () { return plotly; },
            set: function (value) { plotly = value; if (value && value.setPlotConfig) value.setPlotConfig({plotGlPixelRatio: 1}); }});
        })();"""})
    yield driver
    driver.quit()


def open_page(driver, path):
    driver.get(Path(path).resolve().as_uri())
    # The controls are added last, once the page script has set everything up.
    wait_for(lambda: driver.execute_script(
        "return !!document.getElementById('arborview-save-button') && !!window.Plotly;"), timeout=30)
    wait_for(lambda: driver.execute_script(GRAPH + "return !!(gd._fullLayout && gd._fullLayout.scene);"))


@pytest.fixture
def page(browser, pages):
    for old in browser.downloads.iterdir():
        old.unlink()
    open_page(browser, pages["plain"])
    return browser


def test_controls_exist_after_load(page):
    save = page.find_element("id", "arborview-save-button")
    clear = page.find_element("id", "arborview-clear-button")
    box = page.find_element("id", "arborview-3d-instructions")
    assert (save.text, save.get_attribute("title")) == (
        "Save Selected Subset", "Save currently selected sample indices to JSON file")
    assert (clear.text, clear.get_attribute("title")) == (
        "Clear Selection", "Clear all selections (keyboard: R or Escape)")
    text = box.text
    for part in ("3D MDS Plot Instructions:", "Rotate: Drag (or Shift+drag)", "Zoom: Scroll wheel (works anywhere)",
                 "Click Select: Click individual points", "Pan: Ctrl + drag", "Clear: Press R or Escape",
                 "Selections sync across all 4 plots!"):
        assert part in text
    # A click on the overlay fades it and a second one shows it again.
    opacity = lambda: round(float(box.value_of_css_property("opacity")), 3)  # noqa: E731
    box.click()
    wait_for(lambda: opacity() == 0.3)
    box.click()
    wait_for(lambda: opacity() == 1.0)


def test_linked_selection_and_download(page):
    select(page, [7, 2])
    wait_for(lambda: selection_state(page) == marked_everywhere([2, 7]))

    page.find_element("id", "arborview-save-button").click()
    assert accept_alert(page) == (
        "✅ Saved 2 selected indices to iris_view_selected_indices.json\n\n"
        "💡 The file should be in your Downloads folder or notebook directory")
    assert accept_alert(page) == "💡 Re-run the auto-load cell in your notebook to load the DataFrame"
    saved = page.downloads / "iris_view_selected_indices.json"
    wait_for(saved.exists)
    assert saved.read_text() == "[\n  2,\n  7\n]"
    assert json.loads(saved.read_text()) == [2, 7]


def test_click_toggles_a_sample_in_every_panel(page):
    select(page, [2, 7])
    wait_for(lambda: selection_state(page) == marked_everywhere([2, 7]))
    select(page, [7], event="plotly_click")
    wait_for(lambda: selection_state(page) == marked_everywhere([2]))
    select(page, [40], event="plotly_click")
    wait_for(lambda: selection_state(page) == marked_everywhere([2, 40]))


def test_escape_clears_unless_typing(page):
    from selenium.webdriver.common.keys import Keys

    select(page, [2, 7])
    wait_for(lambda: selection_state(page) == marked_everywhere([2, 7]))
    page.execute_script("var i = document.createElement('input'); i.id = 'typing'; document.body.appendChild(i);")
    field = page.find_element("id", "typing")
    field.send_keys(Keys.ESCAPE)
    time.sleep(0.5)
    assert selection_state(page) == marked_everywhere([2, 7])

    page.find_element("tag name", "body").send_keys(Keys.ESCAPE)
    wait_for(lambda: selection_state(page) == marked_everywhere([]))


def test_clear_button_and_empty_box_selection_clear(page):
    select(page, [3])
    wait_for(lambda: selection_state(page) == marked_everywhere([3]))
    page.find_element("id", "arborview-clear-button").click()
    wait_for(lambda: selection_state(page) == marked_everywhere([]))

    select(page, [5, 6])
    wait_for(lambda: selection_state(page) == marked_everywhere([5, 6]))
    select(page, [])
    wait_for(lambda: selection_state(page) == marked_everywhere([]))


def test_saving_nothing_only_alerts(page):
    page.find_element("id", "arborview-save-button").click()
    assert accept_alert(page) == "No points selected. Please select points in the plot first."
    time.sleep(0.5)
    assert _alert_or_none(page) is None
    assert list(page.downloads.iterdir()) == []


# Pixel position (relative to the graph) of every 3-D point, computed here
# from the scene's camera matrices, independently of the page script.
PROJECTED_POINTS = GRAPH + """
var scene = gd._fullLayout.scene._scene, cam = scene.glplot.cameraParams, s = scene.dataScale;
var g = gd.getBoundingClientRect(), r = scene.container.getBoundingClientRect();
function mul(m, v) { var o = [0, 0, 0, 0]; for (var i = 0; i < 4; i++) for (var j = 0; j < 4; j++) o[j] += m[4 * i + j] * v[i]; return o; }
var out = [];
gd._fullData.forEach(function (fd) {
  if (fd.type !== 'scatter3d') return;
  for (var p = 0; p < fd.x.length; p++) {
    var v = mul(cam.projection, mul(cam.view, mul(cam.model, [fd.x[p] * s[0], fd.y[p] * s[1], fd.z[p] * s[2], 1])));
    out.push([gd.data[fd.index].customdata[p][0], r.left - g.left + (0.5 + 0.5 * v[0] / v[3]) * r.width,
              r.top - g.top + (0.5 - 0.5 * v[1] / v[3]) * r.height]);
  }
});
return out;
"""

# Draws a Ctrl+Alt lasso through the given graph-relative points.
LASSO = GRAPH + """
var path = arguments[0], g = gd.getBoundingClientRect();
function fire(type, p) {
  gd.dispatchEvent(new MouseEvent(type, {bubbles: true, cancelable: true, ctrlKey: true, altKey: true,
                                         clientX: g.left + p[0], clientY: g.top + p[1]}));
}
fire('mousedown', path[0]);
for (var i = 1; i < path.length; i++) fire('mousemove', path[i]);
fire('mouseup', path[path.length - 1]);
"""


def test_lasso_on_the_3d_panel(page):
    points = page.execute_script(PROJECTED_POINTS)
    # An isolated point: nothing else within 12 pixels.
    sample, x, y = next(
        p for p in points
        if min(abs(p[1] - q[1]) + abs(p[2] - q[2]) for q in points if q[0] != p[0]) > 12
    )
    square = [[x - 5, y - 5], [x + 5, y - 5], [x + 5, y + 5], [x - 5, y + 5]]
    page.execute_script(LASSO, square)
    wait_for(lambda: selection_state(page) == marked_everywhere([sample]))

    # A lasso around empty space (the title area) changes nothing.
    page.execute_script(LASSO, [[5, 5], [60, 5], [60, 30], [5, 30]])
    time.sleep(0.5)
    assert selection_state(page) == marked_everywhere([sample])


def test_hostile_output_name_keeps_the_page_working(browser, pages):
    html = pages["hostile"].read_text(encoding="utf-8")
    assert "script>alert(1)<" not in html
    open_page(browser, pages["hostile"])
    for control in ("arborview-save-button", "arborview-clear-button", "arborview-3d-instructions"):
        assert browser.find_element("id", control).is_displayed()
    assert _alert_or_none(browser) is None


def test_quickstart_page_shows_four_panels(browser, tmp_path):
    """The README's demo runs as a new user would, and its page holds the four panels."""
    import subprocess
    import sys

    script = Path(__file__).resolve().parents[2] / "scripts" / "quickstart.py"
    run = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True,
                         text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-2000:]
    oob = float(run.stdout.split("OOB error:")[1].split()[0])
    assert oob < 0.1
    open_page(browser, tmp_path / "wine_arborview.html")
    panels = browser.execute_script(GRAPH + """
        var sub = gd._fullLayout._subplots;
        return {cartesian: sub.cartesian.length, scenes: sub.gl3d.length};""")
    assert panels == {"cartesian": 3, "scenes": 1}
    browser.save_screenshot(str(tmp_path / "quickstart_view.png"))


# Boxes of the page's controls and the figure's own parts, relative to the graph.
LAYOUT_BOXES = GRAPH + """
var g = gd.getBoundingClientRect(), out = [];
function add(name, el) {
  if (!el) return;
  var r = el.getBoundingClientRect();
  if (r.width > 0 && r.height > 0) out.push([name, r.left - g.left, r.top - g.top, r.right - g.left, r.bottom - g.top]);
}
add('save button', document.getElementById('arborview-save-button'));
add('clear button', document.getElementById('arborview-clear-button'));
add('instructions', document.getElementById('arborview-3d-instructions'));
add('toolbar', gd.querySelector('.modebar'));
add('legend', gd.querySelector('.legend .bg'));
add('title', gd.querySelector('.gtitle'));
gd.querySelectorAll('.colorbar').forEach(function (el, i) { add('colour bar ' + i, el); });
gd.querySelectorAll('.annotation').forEach(function (el) { add('panel title ' + el.textContent, el); });
gd.querySelectorAll('.nsewdrag').forEach(function (el) { add('panel ' + el.getAttribute('data-subplot'), el); });
add('3-D panel', gd._fullLayout.scene._scene.container);
return out;
"""

PANEL_STATE = GRAPH + """
var lines = gd._fullData.filter(function (t) { return t.type === 'scattergl'; });
var values = [];
lines.forEach(function (t) { for (var k = 0; k < t.y.length; k++) if (!isNaN(t.y[k])) values.push(t.y[k]); });
var full = gd._fullLayout;
return {
  lowest: Math.min.apply(null, values), highest: Math.max.apply(null, values),
  ranges: [full.yaxis.range, full.yaxis2.range],
  scene: gd.data.filter(function (t) { return t.type === 'scatter3d'; }).map(function (t) { return t.name; }),
  heatmap: gd.data.filter(function (t) { return t.type === 'heatmap'; }).map(function (t) { return t.y; }),
  fit: gd._fullData.filter(function (t) { return t.type === 'scatter' && t.xaxis === 'x3' && t.mode === 'markers'; })
              .map(function (t) { return {n: t.x.length, colorbar: t.marker.showscale ? t.marker.colorbar.title.text : null}; }),
  corner: full.annotations[3].text
};
"""


@pytest.mark.parametrize("kind", ["labels 0-2", "labels 5/7", "diabetes", "diabetes + 0.5", "standardised",
                                  "unsupervised"])
def test_page_for_each_kind_of_target(browser, task_pages, kind):
    open_page(browser, task_pages[kind])

    # No control or legend covers another, nor any panel.
    boxes = browser.execute_script(LAYOUT_BOXES)
    names = [b[0] for b in boxes]
    for part in ("save button", "clear button", "instructions", "toolbar", "legend", "3-D panel"):
        assert part in names
    assert sum(name.startswith("colour bar") for name in names) == (kind != "unsupervised")
    covered = [(a[0], b[0]) for i, a in enumerate(boxes) for b in boxes[i + 1:]
               if a[1] < b[3] and b[1] < a[3] and a[2] < b[4] and b[2] < a[4]]
    assert covered == []

    state = browser.execute_script(PANEL_STATE)
    # Both parallel-coordinate panels are normalised, and their axes show it.
    assert 0.0 <= state["lowest"] and state["highest"] <= 1.0
    for lo, hi in state["ranges"]:
        assert -0.2 < lo <= 0.0 and 1.0 <= hi < 1.2
    if kind.startswith("labels"):
        classes = ["0", "1", "2"] if kind == "labels 0-2" else ["5", "7"]
        assert state["heatmap"] == [[f"Class {c}" for c in classes]]
        assert all(re.fullmatch(r"Cluster \d+, Label (%s)" % "|".join(classes), name) for name in state["scene"])
        assert state["corner"] == "Class Votes Heatmap (RAFT-style)"
    elif kind == "unsupervised":
        # No labels: one colour, clusters only, and each row's outlier score in the corner.
        assert state["heatmap"] == []
        assert state["fit"] == [{"n": 60, "colorbar": None}]
        assert all(re.fullmatch(r"Cluster \d+", name) for name in state["scene"])
        assert state["corner"] == "Outlier Score per Sample"
    else:
        assert state["heatmap"] == []
        assert state["fit"] == [{"n": 60, "colorbar": "Error"}]
        assert all(re.fullmatch(r"Cluster \d+", name) for name in state["scene"])
        assert state["corner"] == "Out-of-bag Predicted vs Actual (colour: error)"


def test_regressor_fit_panel_takes_part_in_the_linked_selection(browser, task_pages):
    open_page(browser, task_pages["diabetes"])
    fit = browser.execute_script(GRAPH + """
        return gd.data.map(function (t, i) { return [i, t.xaxis, t.mode]; })
                      .filter(function (e) { return e[1] === 'x3' && e[2] === 'markers'; })[0][0];""")
    # A selection made elsewhere shows in the fit panel.
    select(browser, [3, 10])
    wait_for(lambda: selection_state(browser) == marked_everywhere([3, 10]))
    # A click in the fit panel selects its sample everywhere, and a second click deselects it.
    sample = browser.execute_script(GRAPH + "var t = arguments[0];"
                                    "return gd._fullData.filter(function (f) { return f.index === t; })"
                                    "[0].customdata[20][0];", fit)
    browser.execute_script(CLICK_POINT, fit, 20)
    wait_for(lambda: selection_state(browser) == marked_everywhere([3, 10, sample]))
    browser.execute_script(CLICK_POINT, fit, 20)
    wait_for(lambda: selection_state(browser) == marked_everywhere([3, 10]))


def test_click_on_a_line_selects_its_sample_in_every_panel(page):
    # Point 7 of the first point trace: the third feature of its second sample.
    first = page.execute_script(GRAPH + "return gd.data.map(function (t) { return t.type; }).indexOf('scattergl');")
    sample = page.execute_script(GRAPH + "var t = arguments[0];"
                                 "return gd._fullData.filter(function (f) { return f.index === t; })"
                                 "[0].customdata[7][0];", first)
    page.execute_script(CLICK_POINT, first, 7)
    wait_for(lambda: selection_state(page) == marked_everywhere([sample]))


# Real pointer input, so that the plotting library itself draws boxes and reports clicks.
PANEL_BOX = GRAPH + """
var el = gd.querySelector('.nsewdrag[data-subplot="' + arguments[0] + '"]').getBoundingClientRect();
return [el.left, el.top, el.width, el.height];
"""

# Viewport position of the heatmap cell of sample s in its first class row.
HEATMAP_CELL = GRAPH + """
var full = gd._fullLayout, g = gd.getBoundingClientRect(), heat = gd.data.filter(function (t) { return t.type === 'heatmap'; })[0];
return [g.left + full.xaxis3._offset + full.xaxis3.d2p('S' + arguments[0]),
        g.top + full.yaxis3._offset + full.yaxis3.d2p(heat.y[0])];
"""


def pointer(driver, path):
    """Presses at the first viewport point, moves through the others and releases."""
    from selenium.webdriver.common.actions.action_builder import ActionBuilder

    actions = ActionBuilder(driver)
    actions.pointer_action.move_to_location(*map(int, path[0])).pointer_down()
    for x, y in path[1:]:
        actions.pointer_action.move_to_location(int(x), int(y))
    actions.pointer_action.pointer_up()
    actions.perform()


def drag_box(driver, subplot, start, end):
    """A box drawn over the subplot between two points given as fractions of its width and height."""
    left, top, width, height = driver.execute_script(PANEL_BOX, subplot)
    corners = [(left + width * fx, top + height * fy) for fx, fy in (start, end)]
    steps = [tuple(a + (b - a) * f for a, b in zip(*corners)) for f in (0.0, 0.2, 0.5, 0.8, 1.0)]
    pointer(driver, steps)


def test_classifier_heatmap_takes_part_in_the_linked_selection(page):
    # A selection made elsewhere shows in it; a click on a column adds its sample everywhere,
    # and a second click takes it out.
    select(page, [2, 7])
    wait_for(lambda: selection_state(page) == marked_everywhere([2, 7]))
    cell = page.execute_script(HEATMAP_CELL, 12)
    pointer(page, [cell])
    wait_for(lambda: selection_state(page) == marked_everywhere([2, 7, 12]))
    pointer(page, [cell])
    wait_for(lambda: selection_state(page) == marked_everywhere([2, 7]))
    # A box over a range of its columns selects those samples everywhere.
    drag_box(page, "x3y3", (0.205, 0.01), (0.395, 0.99))
    boxed = wait_for(lambda: selection_state(page)["fourth"])
    assert len(boxed) > 5 and boxed == list(range(boxed[0], boxed[-1] + 1))
    wait_for(lambda: selection_state(page) == marked_everywhere(boxed))


def test_click_in_3d_after_a_box_in_the_feature_panel_shows_in_every_panel(page):
    drag_box(page, "xy", (0.005, 0.2), (0.1, 0.6))
    boxed = wait_for(lambda: selection_state(page)["features"])
    wait_for(lambda: selection_state(page) == marked_everywhere(boxed))
    scene = page.execute_script(GRAPH + "return gd.data.map(function (t) { return t.type; }).indexOf('scatter3d');")
    samples = page.execute_script(GRAPH + "var t = arguments[0];"
                                  "return gd._fullData.filter(function (f) { return f.index === t; })"
                                  "[0].customdata.map(function (row) { return row[0]; });", scene)
    point = next(p for p, s in enumerate(samples) if s not in boxed)
    page.execute_script(CLICK_POINT, scene, point)
    wait_for(lambda: selection_state(page) == marked_everywhere(boxed + [samples[point]]))
