// The browser script that every arborview page carries: linked selection
// across the panels, clearing, keyboard shortcuts, wheel zoom and a lasso on
// the 3-D panel, and the download of the selected sample indices.
//
// The script comes in two halves; arborview writes the selection file name
// between them as a JSON string literal (see arborview.cpp), so the name can
// never end the <script> element or break out of the string.
#pragma once

namespace rf {

// Holds a self-contained browser script as two raw strings that must be joined around a JavaScript
// string literal. Once the graph and its data exist, the script attaches handlers for mouse,
// keyboard, wheel and buttons. Plot events and lasso paths are turned into sets of sample indices,
// and applySelectionToAll writes a set onto the traces as selected points and 3-D marker styles.
// No separate list of the selection is kept: currentSelection rebuilds it from the 2-D traces,
// both for click toggling and for the download. The shared isUpdating flag makes handlers drop
// events that arrive while a change is still being drawn.
inline constexpr const char kArborviewPageScriptHead[] = R"KAVJS(
<script type="text/javascript">
(function () {
  'use strict';
  var SELECTION_FILE_NAME = )KAVJS";

inline constexpr const char kArborviewPageScriptTail[] = R"KAVJS(;

  var isUpdating = false;
  var lassoActive = false;
  var lassoPath = [];
  var overlayShown = true;

  function getGraph() {
    return document.getElementsByClassName('plotly-graph-div')[0] || null;
  }

  // The 2-D trace types a selection marks through their selected points.
  function isFlat(trace) {
    return trace.type === 'scatter' || trace.type === 'scattergl';
  }

  function isArrayLike(v) {
    return Array.isArray(v) || (ArrayBuffer.isView(v) && !(v instanceof DataView));
  }

  // Number of entries of a data array; arrays sent as base64 typed-array
  // specs ({dtype, bdata, shape}) are counted without decoding them.
  function lengthOf(v) {
    if (isArrayLike(v)) return v.length;
    if (v && typeof v.bdata === 'string' && typeof v.dtype === 'string') {
      if (v.shape !== undefined && v.shape !== null) {
        var first = parseInt(String(v.shape).split(',')[0], 10);
        if (!isNaN(first)) return first;
      }
      var itemSize = parseInt(v.dtype.replace(/[^0-9]/g, ''), 10) || 1;
      var b64 = v.bdata.replace(/=+$/, '');
      return Math.floor(Math.floor(b64.length * 3 / 4) / itemSize);
    }
    return 0;
  }

  function sampleIndexOf(cd) {
    if (typeof cd === 'number') return cd;
    if (isArrayLike(cd) && cd.length > 0) {
      var first = cd[0];
      if (typeof first === 'number') return first;
      if (isArrayLike(first) && first.length > 0 && typeof first[0] === 'number') return first[0];
    }
    return null;
  }

  // The custom data of trace t as an array; one sent as a base64 typed-array
  // spec is read from the plotting library's decoded copy.
  function customDataOf(gd, t) {
    var cd = gd.data[t].customdata;
    if (isArrayLike(cd)) return cd;
    if (cd && isArrayLike(cd._inputArray)) return cd._inputArray;
    var full = gd._fullData || [];
    for (var i = 0; i < full.length; i++) {
      if (full[i].index === t && isArrayLike(full[i].customdata)) return full[i].customdata;
    }
    return null;
  }

  // The sample of every point of trace t (a trace draws many samples, a
  // sample several points), read once; null for a trace without custom data.
  var samplesByTrace = {};
  function pointSamples(gd, t) {
    if (Object.prototype.hasOwnProperty.call(samplesByTrace, t)) return samplesByTrace[t];
    var cd = customDataOf(gd, t);
    var out = null;
    if (cd) {
      out = new Array(cd.length);
      for (var p = 0; p < cd.length; p++) out[p] = sampleIndexOf(cd[p]);
    }
    samplesByTrace[t] = out;
    return out;
  }

  function pointCount(trace) {
    var keys = ['x', 'y', 'z', 'customdata'];
    for (var k = 0; k < keys.length; k++) {
      var n = lengthOf(trace[keys[k]]);
      if (n > 0) return n;
    }
    return 0;
  }

  function traceIndicesWhere(gd, test) {
    var out = [];
    for (var t = 0; t < gd.data.length; t++) {
      if (test(gd.data[t])) out.push(t);
    }
    return out;
  }

  // The 3-D scene elements: those of class "scene", and the containers the
  // plotting library records for its scenes (plotly.js 3+ gives them an id only).
  function sceneElements(gd) {
    var out = Array.prototype.slice.call(gd.getElementsByClassName('scene'));
    var full = gd._fullLayout || {};
    Object.keys(full).forEach(function (key) {
      if (!/^scene[0-9]*$/.test(key)) return;
      var el = full[key] && full[key]._scene && full[key]._scene.container;
      if (el && out.indexOf(el) < 0 && gd.contains(el)) out.push(el);
    });
    return out;
  }

  function currentSelection(gd) {
    var found = new Set();
    gd.data.forEach(function (trace, t) {
      if (!isFlat(trace) || !Array.isArray(trace.selectedpoints)) return;
      var samples = pointSamples(gd, t);
      if (!samples) return;
      trace.selectedpoints.forEach(function (p) {
        if (samples[p] !== null && samples[p] !== undefined) found.add(samples[p]);
      });
    });
    return Array.from(found).sort(function (a, b) { return a - b; });
  }

  function samplesOfPoints(gd, points) {
    var found = new Set();
    (points || []).forEach(function (pt) {
      var s = sampleIndexOf(pt.customdata);
      if (s === null) {
        var samples = pointSamples(gd, pt.curveNumber);
        if (samples && samples[pt.pointNumber] !== undefined) s = samples[pt.pointNumber];
      }
      if (s !== null) found.add(s);
    });
    return found;
  }

  // Marker arrays of a 3-D trace for the given selection. The 3-D trace type
  // takes size and outline colour per point but one opacity and one outline
  // width per trace, so those two are set as single values.
  function sceneMarkerUpdate(samples, selected) {
    var sizes = [];
    var colors = [];
    var chosen = [];
    for (var p = 0; p < samples.length; p++) {
      if (selected && samples[p] !== null && selected.has(samples[p])) {
        sizes.push(10);
        colors.push('red');
        chosen.push(p);
      } else {
        sizes.push(5);
        colors.push('black');
      }
    }
    return { size: sizes, color: colors, chosen: chosen };
  }

  function applySelectionToAll(gd, selected) {
    if (isUpdating) return;
    isUpdating = true;
    try {
      var traces = [];
      var selectedpoints = [];
      var sizes = [];
      var opacities = [];
      var lineWidths = [];
      var lineColors = [];
      gd.data.forEach(function (trace, t) {
        var samples = pointSamples(gd, t);
        if (!samples) return;
        if (trace.type === 'scatter3d') {
          var upd = sceneMarkerUpdate(samples, selected);
          traces.push(t);
          selectedpoints.push(upd.chosen.length ? upd.chosen : null);
          sizes.push(upd.size);
          opacities.push(0.7);
          lineWidths.push(1);
          lineColors.push(upd.color);
        } else if (isFlat(trace)) {
          // Every point of a selected sample; with a selection, a trace
          // holding none of its samples has all its points unselected.
          var sp = null;
          if (selected.size) {
            sp = [];
            for (var p = 0; p < samples.length; p++) {
              if (selected.has(samples[p])) sp.push(p);
            }
          }
          traces.push(t);
          selectedpoints.push(sp);
          // Leave line-trace markers alone: undefined entries are skipped.
          sizes.push(undefined);
          opacities.push(undefined);
          lineWidths.push(undefined);
          lineColors.push(undefined);
        }
      });
      if (!traces.length) {
        isUpdating = false;
        return;
      }
      // A box drawn in a panel stays in the layout, and the plotting library
      // re-applies it to that panel's traces on every redraw, over the
      // selection set here; without it every panel shows this one selection.
      var boxes = gd.layout && Array.isArray(gd.layout.selections) && gd.layout.selections.length;
      (boxes ? Plotly.relayout(gd, { selections: [] }) : Promise.resolve()).then(function () {
        return Plotly.restyle(gd, {
          selectedpoints: selectedpoints,
          'marker.size': sizes,
          'marker.opacity': opacities,
          'marker.line.width': lineWidths,
          'marker.line.color': lineColors
        }, traces);
      }).then(function () {
        isUpdating = false;
        console.log('✓ Selection applied to', traces.length, 'traces for', selected.size, 'samples');
      }).catch(function (err) {
        console.error('Error applying selection:', err);
        isUpdating = false;
      });
    } catch (err) {
      console.error('Error in applySelectionToAll:', err);
      isUpdating = false;
    }
  }

  function resetSceneMarkers(gd, sceneTraces) {
    if (!sceneTraces.length) return Promise.resolve();
    var sizes = [];
    var colors = [];
    sceneTraces.forEach(function (t) {
      var n = pointCount(gd.data[t]);
      var s = [];
      var c = [];
      for (var p = 0; p < n; p++) {
        s.push(5);
        c.push('black');
      }
      sizes.push(s);
      colors.push(c);
    });
    return Plotly.restyle(gd, {
      'marker.size': sizes,
      'marker.opacity': 0.7,
      'marker.line.width': 1,
      'marker.line.color': colors
    }, sceneTraces);
  }

  function clearLineSelection(gd, lineTraces) {
    if (!lineTraces.length) return Promise.resolve();
    return Plotly.restyle(gd, { selectedpoints: null }, lineTraces);
  }

  function selectionLayoutUpdate(gd, now, hasScene) {
    var upd = { selectionrevision: now };
    if (hasScene) {
      upd['scene.selections'] = [];
      upd['scene.selectionrevision'] = now;
      ['xaxis', 'yaxis', 'zaxis'].forEach(function (ax) {
        upd['scene.' + ax + '.selections'] = [];
        upd['scene.' + ax + '.selectionrevision'] = now;
      });
    }
    var axes = Object.keys(gd.layout || {}).filter(function (key) { return /^[xy]axis/.test(key); });
    for (var i = 1; i <= 10; i++) {
      var suffix = i === 1 ? '' : String(i);
      axes.push('xaxis' + suffix, 'yaxis' + suffix);
    }
    axes.forEach(function (key) {
      upd[key + '.selections'] = [];
      upd[key + '.selectionrevision'] = now;
    });
    if (gd.layout && Array.isArray(gd.layout.selections) && gd.layout.selections.length) {
      upd.selections = [];
    }
    return upd;
  }

  function clearAllSelections() {
    var wasUpdating = isUpdating;
    isUpdating = true;
    var gd = getGraph();
    if (!gd || !gd.data) {
      isUpdating = wasUpdating;
      return;
    }
    setTimeout(function () {
      if (isUpdating) {
        console.warn('⚠️ Clear operation timed out, resetting isUpdating flag');
        isUpdating = false;
      }
    }, 2000);
    try {
      console.log('🗑️ Clearing all selections...');
      var lineTraces = traceIndicesWhere(gd, isFlat);
      var sceneTraces = traceIndicesWhere(gd, function (trace) { return trace.type === 'scatter3d'; });
      console.log('Found', lineTraces.length, '2D traces and', sceneTraces.length, '3D traces to clear');
      var now = Date.now();
      Promise.all([
        clearLineSelection(gd, lineTraces),
        (sceneTraces.length ? Plotly.restyle(gd, { selectedpoints: null }, sceneTraces) : Promise.resolve())
          .catch(function () {}),
        resetSceneMarkers(gd, sceneTraces),
        Plotly.relayout(gd, selectionLayoutUpdate(gd, now, sceneTraces.length > 0)).catch(function (err) {
          console.error('Error in relayout:', err);
          throw err;
        })
      ]).then(function () {
        return Promise.all([
          clearLineSelection(gd, lineTraces),
          resetSceneMarkers(gd, sceneTraces),
          Plotly.redraw(gd)
        ]).catch(function (err) {
          console.error('Error clearing 2D selectedpoints:', err);
          throw err;
        });
      }, function (err) {
        console.error('Error clearing selections:', err);
        return Promise.all([
          resetSceneMarkers(gd, sceneTraces).catch(function (e) { console.error('Error resetting 3D markers:', e); }),
          clearLineSelection(gd, lineTraces).catch(function () {}),
          Plotly.redraw(gd).catch(function () {})
        ]).then(function () { throw err; });
      }).then(function () {
        var later = Date.now();
        var upd = { selectionrevision: later };
        if (sceneTraces.length) upd['scene.selectionrevision'] = later;
        return Plotly.relayout(gd, upd).catch(function (err) {
          console.error('Error in final relayout:', err);
          throw err;
        });
      }).then(function () {
        return Promise.all([resetSceneMarkers(gd, sceneTraces), Plotly.redraw(gd)]).catch(function (err) {
          console.error('Error in final redraw/restyle:', err);
        }).then(function () {
          isUpdating = false;
          console.log('✅ All selections cleared successfully (including lasso and 3D MDS)');
        });
      }).catch(function (err) {
        resetSceneMarkers(gd, sceneTraces).catch(function (e) { console.error('Error resetting 3D markers:', e); });
        isUpdating = false;
      });
    } catch (err) {
      console.error('Error in clearAllSelections:', err);
      isUpdating = false;
    }
  }

  function isEditable(target) {
    if (!target) return false;
    var tag = target.tagName;
    return tag === 'INPUT' || tag === 'TEXTAREA' || target.isContentEditable === true;
  }

  function isClearKey(key) {
    return key === 'r' || key === 'R' || key === 'Escape';
  }

  function stopEvent(e) {
    e.preventDefault();
    e.stopPropagation();
    if (e.stopImmediatePropagation) e.stopImmediatePropagation();
  }

  function pageKeyHandler(e) {
    if (!isClearKey(e.key)) return;
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    if (isEditable(e.target)) return;
    stopEvent(e);
    console.log('⌨️ Keyboard shortcut detected:', e.key, 'from:', (e.target && e.target.tagName) || 'unknown');
    clearAllSelections();
  }

  function focusedKeyHandler(label) {
    return function (e) {
      if (!isClearKey(e.key)) return;
      stopEvent(e);
      console.log(label, e.key);
      clearAllSelections();
    };
  }

  function setupKeyboard(gd) {
    document.addEventListener('keydown', pageKeyHandler, true);
    window.addEventListener('keydown', pageKeyHandler, true);
    if (document.body) document.body.addEventListener('keydown', pageKeyHandler, true);
    try {
      if (window.parent && window.parent !== window && window.parent.document) {
        window.parent.document.addEventListener('keydown', pageKeyHandler, true);
      }
    } catch (err) {
      // A parent of another origin cannot be reached; the frame's own handlers still work.
    }

    gd.setAttribute('tabindex', '0');
    gd.addEventListener('keydown', focusedKeyHandler('⌨️ Keyboard shortcut detected on plot:'), true);
    gd.addEventListener('click', function () {
      gd.focus();
      console.log('📌 Plot clicked, keyboard handlers should be active');
    });

    setTimeout(function () {
      var scenes = sceneElements(gd);
      for (var i = 0; i < scenes.length; i++) {
        (function (scene) {
          scene.setAttribute('tabindex', '0');
          scene.addEventListener('keydown', focusedKeyHandler('⌨️ Keyboard shortcut detected on 3D scene:'), true);
          scene.addEventListener('click', function () {
            scene.focus();
            console.log('📌 3D scene clicked, keyboard handlers should be active');
          });
        })(scenes[i]);
      }
      console.log('✅ Attached keyboard handlers to', scenes.length, '3D scene(s)');
    }, 500);

    console.log('✅ Keyboard shortcuts enabled: Press R or Escape to clear all selections');
    console.log('💡 Tip: Click on the plot to focus it, then press R or Escape');
    console.log('🎯 3D MDS Plot: Ctrl+Alt+mouse drag to lasso select');
  }

  // A click where no selectable point lies first reports an empty selection,
  // then the click itself (a heatmap cell, a 3-D point): the clearing waits
  // for that click, which cancels it.
  var pendingClear = null;

  function setupEvents(gd) {
    gd.on('plotly_selected', function (ev) {
      if (isUpdating || !ev) return;
      var found = samplesOfPoints(gd, ev.points);
      if (found.size) {
        applySelectionToAll(gd, found);
      } else if (pendingClear === null) {
        pendingClear = setTimeout(function () {
          pendingClear = null;
          clearAllSelections();
        }, 0);
      }
    });
    gd.on('plotly_click', function (ev) {
      if (pendingClear !== null) {
        clearTimeout(pendingClear);
        pendingClear = null;
      }
      if (isUpdating || !ev) return;
      var clicked = samplesOfPoints(gd, ev.points);
      if (!clicked.size) return;
      var selection = new Set(currentSelection(gd));
      clicked.forEach(function (s) {
        if (selection.has(s)) selection.delete(s);
        else selection.add(s);
      });
      applySelectionToAll(gd, selection);
    });
    gd.on('plotly_doubleclick', function () {
      console.log('🖱️ Double-click detected');
      clearAllSelections();
    });
    gd.on('plotly_afterplot', function () {
      try {
        var scene = gd.layout && gd.layout.scene;
        if (scene && Array.isArray(scene.selections) && scene.selections.length) {
          scene.selections = [];
          scene.selectionrevision = Date.now();
        }
      } catch (err) {
        // Nothing to undo: the next redraw tries again.
      }
    });
    console.log('✓ Linked brushing enabled: selections sync across all plots');
    console.log('✓ Press R or Escape to clear all selections (or double-click plot)');
    console.log('✓ Scroll wheel: Zoom in/out on 3D plot (works anywhere in plot area)');
  }

  function setupWheelZoom(gd) {
    gd.addEventListener('wheel', function (e) {
      if (!sceneElements(gd).length) return;
      e.preventDefault();
      var scene = gd.layout && gd.layout.scene;
      if (!scene || !scene.camera) return;
      var eye = scene.camera.eye || { x: 1.5, y: 1.5, z: 1.5 };
      var factor = e.deltaY > 0 ? 1.1 : 0.9;
      Plotly.relayout(gd, {
        'scene.camera.eye': { x: eye.x * factor, y: eye.y * factor, z: eye.z * factor }
      });
    }, { passive: false });
    if (gd.layout && gd.layout.scene) {
      Plotly.relayout(gd, {
        'scene.dragmode': 'orbit',
        'scene.camera.eye': { x: 1.5, y: 1.5, z: 1.5 }
      }).then(function () {
        console.log('✓ 3D scene configured: scroll wheel zoom enabled');
        console.log('✓ 3D plot controls: Click points to select, drag to rotate');
      });
    }
  }

  // Projects a data point of the 3-D scene to pixels relative to the graph,
  // through the scene's current camera matrices.
  function sceneProjector(gd) {
    var full = gd._fullLayout && gd._fullLayout.scene;
    var scene = full && full._scene;
    if (!scene || !scene.glplot || !scene.glplot.cameraParams || !scene.container) return null;
    var cam = scene.glplot.cameraParams;
    var scale = scene.dataScale || [1, 1, 1];
    var graphRect = gd.getBoundingClientRect();
    var rect = scene.container.getBoundingClientRect();
    function mul(m, v) {
      var out = [0, 0, 0, 0];
      for (var i = 0; i < 4; i++) {
        for (var j = 0; j < 4; j++) out[j] += m[4 * i + j] * v[i];
      }
      return out;
    }
    return function (x, y, z) {
      var p = [x * scale[0], y * scale[1], z * scale[2], 1];
      p = mul(cam.projection, mul(cam.view, mul(cam.model, p)));
      if (!(p[3] > 0)) return null;
      return [
        rect.left - graphRect.left + (0.5 + 0.5 * p[0] / p[3]) * rect.width,
        rect.top - graphRect.top + (0.5 - 0.5 * p[1] / p[3]) * rect.height
      ];
    };
  }

  function insidePolygon(pt, poly) {
    var x = pt[0];
    var y = pt[1];
    var inside = false;
    for (var i = 0, j = poly.length - 1; i < poly.length; j = i++) {
      var xi = poly[i][0], yi = poly[i][1];
      var xj = poly[j][0], yj = poly[j][1];
      if ((yi > y) !== (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) inside = !inside;
    }
    return inside;
  }

  function dataValue(trace, fullTrace, key, p) {
    var v = trace[key];
    if (isArrayLike(v)) return v[p];
    v = fullTrace && fullTrace[key];
    if (isArrayLike(v)) return v[p];
    return NaN;
  }

  function setupLasso(gd) {
    function relPos(e) {
      var r = gd.getBoundingClientRect();
      return [e.clientX - r.left, e.clientY - r.top];
    }
    function finish(e) {
      if (!lassoActive) return;
      lassoActive = false;
      if (e && typeof e.clientX === 'number') lassoPath.push(relPos(e));
      var poly = lassoPath;
      lassoPath = [];
      if (poly.length < 3) return;
      var project = sceneProjector(gd);
      if (!project) return;
      var found = new Set();
      gd.data.forEach(function (trace, t) {
        if (trace.type !== 'scatter3d') return;
        var fullTrace = null;
        (gd._fullData || []).forEach(function (fd) { if (fd.index === t) fullTrace = fd; });
        var samples = pointSamples(gd, t);
        var n = pointCount(trace);
        for (var p = 0; p < n; p++) {
          var pos = project(dataValue(trace, fullTrace, 'x', p), dataValue(trace, fullTrace, 'y', p),
                            dataValue(trace, fullTrace, 'z', p));
          if (!pos || !isFinite(pos[0]) || !isFinite(pos[1])) continue;
          if (insidePolygon(pos, poly)) {
            var s = samples ? samples[p] : null;
            if (s !== null && s !== undefined) found.add(s);
          }
        }
      });
      if (found.size && !isUpdating) applySelectionToAll(gd, found);
    }
    gd.addEventListener('mousedown', function (e) {
      if (e.ctrlKey && e.altKey) {
        lassoActive = true;
        lassoPath = [relPos(e)];
        e.preventDefault();
        e.stopPropagation();
      }
    }, true);
    gd.addEventListener('mousemove', function (e) {
      if (!lassoActive) return;
      if (e.ctrlKey && e.altKey) lassoPath.push(relPos(e));
      else finish(e);
    }, true);
    gd.addEventListener('mouseup', finish, true);
    gd.addEventListener('mouseleave', finish, true);
    gd.addEventListener('keyup', function (e) {
      if (lassoActive && (e.key === 'Control' || e.key === 'Alt' || e.key === 'Meta')) finish(null);
    }, true);
    console.log('✓ Ctrl+Alt+mouse drag: Lasso selection on 3D MDS plot');
  }

  function downloadName() {
    var name = String(SELECTION_FILE_NAME);
    name = name.substring(name.lastIndexOf('/') + 1);
    name = name.substring(name.lastIndexOf('\\') + 1);
    return name;
  }

  function saveSelection() {
    var gd = getGraph();
    var selection = gd ? currentSelection(gd) : [];
    if (!selection.length) {
      alert('No points selected. Please select points in the plot first.');
      return;
    }
    var blob = new Blob([JSON.stringify(selection, null, 2)], { type: 'application/json' });
    var url = URL.createObjectURL(blob);
    var name = downloadName();
    var link = document.createElement('a');
    link.href = url;
    link.download = name;
    document.body.appendChild(link);
    link.click();
    document.body.removeChild(link);
    URL.revokeObjectURL(url);
    console.log('✓ Saved ' + selection.length + ' selected indices to ' + name);
    alert('✅ Saved ' + selection.length + ' selected indices to ' + name +
          '\n\n💡 The file should be in your Downloads folder or notebook directory');
    alert('💡 Re-run the auto-load cell in your notebook to load the DataFrame');
  }

  function styleButton(button, top, background) {
    var s = button.style;
    s.position = 'absolute';
    s.top = top;
    s.right = '20px';
    s.zIndex = '10000';
    s.background = background;
    s.color = 'white';
    s.border = 'none';
    s.padding = '12px 24px';
    s.font = 'bold 14px sans-serif';
    s.borderRadius = '5px';
    s.cursor = 'pointer';
    s.boxShadow = '0 4px 6px rgba(0,0,0,0.3)';
  }

  function setupControls(gd) {
    gd.style.position = 'relative';

    var save = document.createElement('button');
    save.id = 'arborview-save-button';
    save.textContent = 'Save Selected Subset';
    save.title = 'Save currently selected sample indices to JSON file';
    // Below the plotting library's toolbar, in the band the figure keeps free above its panels.
    styleButton(save, '40px', '#4CAF50');
    save.addEventListener('click', function (e) {
      e.stopPropagation();
      saveSelection();
    });
    gd.appendChild(save);

    var clear = document.createElement('button');
    clear.id = 'arborview-clear-button';
    clear.textContent = 'Clear Selection';
    clear.title = 'Clear all selections (keyboard: R or Escape)';
    styleButton(clear, '90px', '#f44336');
    clear.addEventListener('click', function (e) {
      e.stopPropagation();
      clearAllSelections();
    });
    gd.appendChild(clear);

    var box = document.createElement('div');
    box.id = 'arborview-3d-instructions';
    var bs = box.style;
    // In the figure's bottom margin, under the 3-D panel rather than on it.
    bs.position = 'absolute';
    bs.bottom = '20px';
    bs.left = '20px';
    bs.zIndex = '10000';
    bs.cursor = 'pointer';
    bs.transition = 'opacity 0.3s';
    bs.background = 'rgba(0,0,0,0.8)';
    bs.color = 'white';
    bs.padding = '15px';
    bs.borderRadius = '8px';
    bs.fontSize = '12px';
    bs.lineHeight = '1.6';
    bs.maxWidth = '280px';
    bs.opacity = '1';
    box.innerHTML =
      '<div style="font-weight:bold;color:#4CAF50;font-size:14px;">3D MDS Plot Instructions:</div>' +
      '- <b>Rotate:</b> Drag (or Shift+drag)<br>' +
      '- <b>Zoom:</b> Scroll wheel (works anywhere)<br>' +
      '- <b>Click Select:</b> Click individual points<br>' +
      '- <b>Pan:</b> Ctrl + drag<br>' +
      '- <b>Clear:</b> Press R or Escape<br>' +
      '<br><i style="color:#FFC107;">Selections sync across all 4 plots!</i>';
    box.addEventListener('click', function (e) {
      e.stopPropagation();
      overlayShown = !overlayShown;
      box.style.opacity = overlayShown ? '1' : '0.3';
    });
    gd.appendChild(box);
    setTimeout(function () {
      if (overlayShown) {
        overlayShown = false;
        box.style.opacity = '0.3';
      }
    }, 10000);
  }

  function setup() {
    var gd = getGraph();
    if (!window.Plotly || !gd || !gd.data) {
      setTimeout(setup, 100);
      return;
    }
    setupEvents(gd);
    setupKeyboard(gd);
    setupWheelZoom(gd);
    setupLasso(gd);
    setupControls(gd);
  }

  function start() {
    setTimeout(setup, 300);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
</script>
)KAVJS";

}  // namespace rf
