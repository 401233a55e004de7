// The Python text that builds the arborview figure.
//
// arborview runs it with an empty dict as globals and its parameter dict as
// locals, so every top-level name lands in the parameter dict. Functions,
// lambdas and generator expressions defined here would resolve free names in
// the (empty) globals and not see those top-level names; the text therefore
// sticks to plain loops and list/dict comprehensions, which CPython 3.12+
// inlines into the enclosing scope.
#pragma once

namespace rf {

// Prepares the data and assembles a four-panel plotly figure for one fitted model, leaving it in
// the variable fig. The model's task decides the predictions step, the line colouring and the
// fourth panel: predicted against actual for regression, outlier scores for an unsupervised model,
// class votes otherwise. Proximity coordinates come from the low-rank factors first and, for mds_k
// of 3 only, from the CPU route next; KMeans then groups their first three dimensions. Panels
// share the row index of X as sample number, carried first in the custom data, so a change to
// those columns must keep it there and move the hover template indices with it.
inline constexpr const char kArborviewFigureScript[] = R"KAVPY(
import numpy as np
import plotly.colors
import plotly.graph_objects as go
from plotly.subplots import make_subplots
from sklearn.cluster import KMeans

local_imp = np.asarray(rf_model.get_local_importance())

# A regressor's page shows predictions and errors; any other model's shows class votes.
try:
    is_regression = getattr(rf_model.get_task_type(), "name", None) == "REGRESSION"
except Exception:
    is_regression = False

# OOB predictions are class positions (a classifier's) or values (a
# regressor's, read from its forest with their OOB counts); predict() gives
# labels or values, and on the training rows those are in-sample.
predictions_are_labels = False
oob_counts = None
if is_unsupervised:
    # Its predict() numbers proximity groups, which are no classes to vote for.
    predictions = None
elif regression_oob is not None:
    predictions = np.asarray(regression_oob[0])
    oob_counts = regression_oob[1]
else:
    try:
        predictions = np.asarray(rf_model.get_oob_predictions())
    except Exception:
        predictions = np.asarray(rf_model.predict(X))
        predictions_are_labels = True

n_samples = X.shape[0]
n_features = X.shape[1]
if feature_names is None:
    feature_names = [f"Feature {i}" for i in range(n_features)]
feature_names = list(feature_names)

# Each feature and importance column on its own 0..1 scale, so one wide
# feature does not flatten the others; the epsilon keeps constant columns finite.
X_raw = np.asarray(X, dtype=np.float64)
x_min = X_raw.min(axis=0)
x_max = X_raw.max(axis=0)
X_norm = (X_raw - x_min) / (x_max - x_min + 1e-10)
imp_min = local_imp.min(axis=0)
imp_max = local_imp.max(axis=0)
local_imp_norm = (local_imp - imp_min) / (imp_max - imp_min + 1e-10)

# An unsupervised model may come without labels: its rows are then one group.
has_labels = y is not None
classes = np.unique(y) if has_labels else np.zeros(0, dtype=np.float32)
n_classes = len(classes)
# Labels arrive as float32: whole numbers print as "5", others by their shortest form.
label_text = {c: np.format_float_positional(np.float32(c), trim="-") for c in classes}

if is_regression:
    predictions = predictions.astype(np.float64)
    targets = np.asarray(y, dtype=np.float64)
    errors = predictions - targets
    # A row that no tree left out of its bootstrap has no OOB prediction.
    fit_rows = np.arange(n_samples)
    if oob_counts is None and not predictions_are_labels:
        try:
            oob_counts = rf_model.get_oob_counts()
        except Exception:
            pass
    if oob_counts is not None and np.shape(oob_counts) == (n_samples,):
        fit_rows = np.where(np.asarray(oob_counts) > 0)[0]
    fit_title = ("In-sample" if predictions_are_labels else "Out-of-bag") + " Predicted vs Actual (colour: error)"
elif is_unsupervised:
    # The fourth panel: each row's outlier score, the forest's own word on its rows.
    outlier_scores = None
    outlier_error = None
    try:
        outlier_scores = np.asarray(rf_model.compute_outlier_scores(), dtype=np.float64)
    except Exception as e:
        outlier_error = str(e)
else:
    # One vote per sample for its predicted class; a predicted label that is
    # not among the classes of y gets no vote.
    votes = np.zeros((n_samples, n_classes))
    if predictions_are_labels:
        predicted_labels = predictions.astype(np.float32)
        positions = np.searchsorted(classes, predicted_labels)
        for i in range(n_samples):
            if positions[i] < n_classes and classes[positions[i]] == predicted_labels[i]:
                votes[i, positions[i]] = 1.0
    else:
        positions = predictions.astype(int)
        if np.any((positions < 0) | (positions >= n_classes)):
            raise ValueError(
                f"the model predicts class positions from {positions.min()} to {positions.max()}, "
                f"but y has {n_classes} classes: pass the y the model was fitted on"
            )
        votes[np.arange(n_samples), positions] = 1.0

fig = make_subplots(
    rows=2,
    cols=2,
    specs=[[{"type": "scatter"}, {"type": "scatter"}],
           [{"type": "scatter3d"}, {"type": "heatmap"}]],
    horizontal_spacing=0.12,
    vertical_spacing=0.22,
    subplot_titles=(
        "Input Features Parallel Coordinates",
        "Local Importance Parallel Coordinates",
        "3D MDS Proximity Plot",
        fit_title if is_regression else "Outlier Score per Sample" if is_unsupervised
        else "Class Votes Heatmap (RAFT-style)",
    ),
)

if is_regression:
    # Targets are continuous: lines take their colour from the target's place on one scale.
    t_lo = targets.min()
    t_span = targets.max() - t_lo
    target_scaled = (targets - t_lo) / t_span if t_span > 0 else np.full(n_samples, 0.5)
else:
    n_labels = len(classes)
    label_colors = {classes[k]: f"hsl({k * 360 // n_labels}, 70%, 50%)" for k in range(n_labels)}

# Two parallel-coordinate panels, drawn a group (a class, or a band of the
# target's colour scale) per trace so the page stays small at thousands of
# rows: each sample is a polyline of one point per feature, ended by a gap
# point. A group's lines are drawn as vectors and its points by WebGL, the
# part a browser would take longest over as thousands of vector markers; the
# points carry the hover, the selection and, in the first custom-data column,
# each point's sample, through which the page script links the panels. The
# feature panel plots normalised values and hovers the raw ones.
if is_regression:
    n_bands = 10
    band_of = np.minimum((target_scaled * n_bands).astype(int), n_bands - 1)
    band_colors = plotly.colors.sample_colorscale("Viridis", [(b + 0.5) / n_bands for b in range(n_bands)])
    line_groups = [(band_colors[b], np.where(band_of == b)[0]) for b in range(n_bands)]
elif not has_labels:
    line_groups = [("hsl(210, 70%, 50%)", np.arange(n_samples))]
else:
    line_groups = [(label_colors[c], np.where(y == c)[0]) for c in classes]

points_per_sample = n_features + 1
for panel_col, panel_values, hover_values in ((1, X_norm, X_raw), (2, local_imp_norm, None)):
    for group_color, members in line_groups:
        if len(members) == 0:
            continue
        point_x = (feature_names + [None]) * len(members)
        point_values = np.full((len(members), points_per_sample), np.nan, dtype=np.float32)
        point_values[:, :n_features] = panel_values[members]
        point_values = point_values.ravel()
        columns = [np.repeat(members, points_per_sample)]
        hover_lines = ["<b>Sample %{customdata[0]}</b>"]
        if is_regression:
            columns.append(np.repeat(targets[members], points_per_sample))
            hover_lines.append(f"Target: %{{customdata[{len(columns) - 1}]:.3f}}")
        if hover_values is None:
            hover_lines.append("%{x}: %{y:.3f}")
        else:
            raw_values = np.full((len(members), points_per_sample), np.nan)
            raw_values[:, :n_features] = hover_values[members]
            columns.append(raw_values.ravel())
            hover_lines.append(f"%{{x}}: %{{customdata[{len(columns) - 1}]:.3f}}")
        fig.add_trace(
            go.Scatter(
                x=point_x,
                y=point_values,
                mode="lines",
                line=dict(color=group_color, width=1),
                showlegend=False,
                hoverinfo="skip",
            ),
            row=1,
            col=panel_col,
        )
        fig.add_trace(
            go.Scattergl(
                x=point_x,
                y=point_values,
                mode="markers",
                marker=dict(size=3, color=group_color),
                showlegend=False,
                hovertemplate="<br>".join(hover_lines) + "<extra></extra>",
                selected=dict(marker=dict(size=8, color="red", opacity=1.0)),
                unselected=dict(marker=dict(size=3, opacity=0.2)),
                customdata=np.column_stack(columns).astype(np.float32),
            ),
            row=1,
            col=panel_col,
        )

coords_kd = None
gpu_err = None
try:
    mds_result = rf_model.compute_mds_from_factors(k=mds_k)
    if mds_result is not None:
        mds_result = np.asarray(mds_result)
        if mds_result.ndim >= 1 and mds_result.shape[0] == n_samples:
            coords_kd = mds_result
            print(f"   ✓ Using GPU low-rank MDS (memory efficient, k={mds_k} dimensions)")
except Exception as e:
    # Only models fitted with low-rank proximity have factors; the others take
    # the CPU route without a word, and a failure of both names both reasons.
    gpu_err = str(e)

gpu_err_str = gpu_err if gpu_err is not None else "unknown error"
if coords_kd is None and mds_k == 3:
    try:
        coords_kd = np.asarray(cpu_mds() if cpu_mds is not None else rf_model.compute_mds_3d_cpu())
        print("   ✓ Using CPU MDS (C++ implementation)")
    except Exception as e2:
        raise RuntimeError(
            f"Cannot compute MDS: GPU low-rank MDS failed ({gpu_err_str}) and CPU MDS failed ({e2}). "
            "Ensure proximity matrix is available (set compute_proximity=True) or use GPU low-rank MDS "
            "(use_gpu=True, use_qlora=True)."
        )
if coords_kd is None:
    raise RuntimeError(
        "Cannot compute MDS: GPU low-rank MDS failed (" + gpu_err_str
        + ") and CPU MDS only supports k=3 (requested k=" + str(mds_k) + "). "
        + "Use GPU low-rank MDS (use_gpu=True, use_qlora=True) for arbitrary k, or set mds_k=3 for CPU MDS."
    )

if coords_kd.ndim == 1:
    coords_kd = coords_kd.reshape(-1, 1)
extra_dims = None
if coords_kd.shape[1] >= 3:
    coords_3d = coords_kd[:, :3]
    if coords_kd.shape[1] > 3:
        extra_dims = coords_kd[:, 3:]
        print(f"   Note: Using first 3 dimensions for x,y,z, encoding {extra_dims.shape[1]} extra dimensions via color/size/opacity")
elif coords_kd.shape[1] == 2:
    coords_3d = np.column_stack([coords_kd, np.zeros(n_samples)])
    print("   Note: Using 2D MDS, padded to 3D for visualization")
elif coords_kd.shape[1] == 1:
    coords_3d = np.column_stack([coords_kd, np.zeros(n_samples), np.zeros(n_samples)])
    print("   Note: Using 1D MDS, padded to 3D for visualization")
else:
    raise RuntimeError(f"Invalid MDS dimensions: {coords_kd.shape[1]}")

n_invalid = int(np.sum(~np.all(np.isfinite(coords_3d), axis=1)))
if n_invalid > 0:
    print(f"   Warning: {n_invalid} samples have invalid MDS coordinates (NaN/inf) and will not be displayed")

if n_clusters is None or n_clusters <= 0:
    print("   Automatically selecting optimal number of clusters...")
    # A regression target, or an unlabelled model, has no classes to bound the count.
    unbounded = is_regression or not has_labels
    max_k = min(15, n_samples // 10) if unbounded else min(15, n_samples // 10, 3 * n_classes)
    min_k = 2 if unbounded else max(2, n_classes)
    if max_k < min_k:
        n_clusters = min_k
        print(f"   Using {n_clusters} clusters (minimum required)")
    else:
        k_values = list(range(min_k, max_k + 1))
        wcss = []
        for k in k_values:
            elbow_model = KMeans(n_clusters=k, random_state=42, n_init=10, max_iter=300)
            elbow_model.fit(coords_3d)
            wcss.append(elbow_model.inertia_)
        # Elbow: stop at the first k whose next step gains less than the threshold.
        threshold_percent = 5.0
        n_clusters = min_k
        for i in range(1, len(wcss)):
            if wcss[i - 1] > 0:
                decrease = 100 * (wcss[i - 1] - wcss[i]) / wcss[i - 1]
                if decrease < threshold_percent:
                    n_clusters = k_values[i - 1]
                    break
            n_clusters = k_values[i]
        print(f"   ✓ Optimal clusters: {n_clusters} (elbow method, threshold: {threshold_percent}% decrease)")
        print(f"   WCSS values: {[f'{w:.2f}' for w in wcss]}")

# Extra MDS dimensions 4, 5 and 6 as colour, size and opacity, each scaled to 0..1.
extra_scaled = []
n_extra_shown = 0
if extra_dims is not None:
    n_extra_shown = min(3, extra_dims.shape[1])
    for j in range(n_extra_shown):
        extra_col = extra_dims[:, j]
        extra_lo = np.min(extra_col)
        extra_hi = np.max(extra_col)
        if extra_hi > extra_lo:
            extra_scaled.append((extra_col - extra_lo) / (extra_hi - extra_lo))
        else:
            extra_scaled.append(np.full(n_samples, 0.5))
color_values = extra_scaled[0] if n_extra_shown >= 1 else None
size_values = 3 + 7 * extra_scaled[1] if n_extra_shown >= 2 else None
opacity_values = 0.3 + 0.7 * extra_scaled[2] if n_extra_shown >= 3 else None

cluster_labels = KMeans(n_clusters=n_clusters, random_state=42, n_init=10).fit_predict(coords_3d)

# Room around the panels: the title and the page's buttons above them, the
# instructions box below the 3-D panel, the legend and colour bars to the right.
fig_height = 1400
margin_top = 150
margin_bottom = 240
fig.update_layout(height=fig_height, width=1800, margin=dict(t=margin_top, b=margin_bottom))
plot_height = fig_height - margin_top - margin_bottom
top_row = fig.layout.yaxis.domain
bottom_row = fig.layout.scene.domain.y
bottom_row_height = bottom_row[1] - bottom_row[0]
# Two colour bars share the column beside the lower panels; the legend keeps to the upper row.
bar_len = 0.42 * bottom_row_height
upper_bar = dict(x=1.02, xanchor="left", y=bottom_row[1], yanchor="top", len=bar_len, lenmode="fraction")
lower_bar = dict(x=1.02, xanchor="left", y=bottom_row[0], yanchor="bottom", len=bar_len, lenmode="fraction")

extra_hover = ""
if extra_dims is not None:
    extra_hover = "<br>" + "".join([f"<br><b>Dim {j + 4}:</b> %{{customdata[{j + 1}]:.2f}}" for j in range(n_extra_shown)])
target_hover = ""
if is_regression:
    target_hover = f"<b>Target:</b> %{{customdata[{n_extra_shown + 1}]:.3f}}<br>"

# Samples of a cluster split by label; a regression target, or no labels, is one group.
if is_regression or not has_labels:
    sample_groups = [(None, np.ones(n_samples, dtype=bool))]
else:
    sample_groups = [(label, y == label) for label in classes]

for cluster_id in range(n_clusters):
    for label, in_group in sample_groups:
        members = np.where((cluster_labels == cluster_id) & in_group)[0]
        if len(members) == 0:
            continue
        custom_rows = []
        for idx in members:
            custom_row = [int(idx)]
            for j in range(n_extra_shown):
                custom_row.append(float(extra_dims[idx, j]))
            if is_regression:
                custom_row.append(float(targets[idx]))
            custom_rows.append(custom_row)
        marker = dict(line=dict(color="black", width=1))
        if color_values is not None:
            marker["color"] = color_values[members]
            marker["colorscale"] = "Viridis"
            marker["cmin"] = 0
            marker["cmax"] = 1
            if cluster_id == 0 and label is sample_groups[0][0]:
                marker["colorbar"] = dict(title="Dim 4", **lower_bar)
        else:
            # A fixed range so each cluster keeps one colour across its label traces.
            marker["color"] = [cluster_id] * len(members)
            marker["colorscale"] = "Viridis"
            marker["cmin"] = 0
            marker["cmax"] = max(1, n_clusters - 1)
        marker["size"] = size_values[members] if size_values is not None else 5
        # 3-D markers take one opacity per trace, so dimension 6 is shown as the trace's mean.
        marker["opacity"] = float(np.mean(opacity_values[members])) if opacity_values is not None else 0.7
        label_hover = "" if label is None else f"<b>Label:</b> {label_text[label]}<br>"
        fig.add_trace(
            go.Scatter3d(
                x=coords_3d[members, 0],
                y=coords_3d[members, 1],
                z=coords_3d[members, 2],
                mode="markers",
                name=f"Cluster {cluster_id}" if label is None else f"Cluster {cluster_id}, Label {label_text[label]}",
                showlegend=True,
                text=[f"Cluster {cluster_id}"] * len(members),
                hovertemplate="<b>Cluster:</b> %{text}<br>"
                + label_hover
                + target_hover
                + "<b>Coordinates:</b> (%{x:.2f}, %{y:.2f}, %{z:.2f})"
                + extra_hover
                + "<extra></extra>",
                customdata=custom_rows,
                marker=marker,
            ),
            row=2,
            col=1,
        )

if is_regression:
    # Predicted against actual, coloured by the error; the dashed diagonal is a perfect fit.
    # The sample column of the custom data links this panel to the others.
    fit_errors = errors[fit_rows]
    fit_targets = targets[fit_rows]
    fit_predictions = predictions[fit_rows]
    err_span = float(np.max(np.abs(fit_errors))) if len(fit_rows) else 0.0
    fit_lo = float(min(fit_targets.min(), fit_predictions.min())) if len(fit_rows) else 0.0
    fit_hi = float(max(fit_targets.max(), fit_predictions.max())) if len(fit_rows) else 1.0
    fig.add_trace(
        go.Scatter(
            x=[fit_lo, fit_hi],
            y=[fit_lo, fit_hi],
            mode="lines",
            line=dict(color="grey", width=1, dash="dash"),
            showlegend=False,
            hoverinfo="skip",
        ),
        row=2,
        col=2,
    )
    fig.add_trace(
        go.Scatter(
            x=fit_targets,
            y=fit_predictions,
            mode="markers",
            marker=dict(
                color=fit_errors,
                colorscale="RdBu_r",
                cmin=-err_span if err_span > 0 else -1.0,
                cmax=err_span if err_span > 0 else 1.0,
                size=6,
                line=dict(color="black", width=0.5),
                colorbar=dict(title="Error", **upper_bar),
                showscale=True,
            ),
            showlegend=False,
            customdata=fit_rows.astype(np.float32).reshape(-1, 1),
            hovertemplate="<b>Sample:</b> S%{customdata[0]}<br>"
            + "<b>Actual:</b> %{x:.3f}<br>"
            + "<b>Predicted:</b> %{y:.3f}<br>"
            + "<b>Error:</b> %{marker.color:.3f}<extra></extra>",
            # The colour scale is the error's, so a selection shows by size and by dimming the rest.
            selected=dict(marker=dict(size=11, opacity=1.0)),
            unselected=dict(marker=dict(opacity=0.2)),
        ),
        row=2,
        col=2,
    )
elif is_unsupervised:
    if outlier_scores is not None and outlier_scores.shape == (n_samples,):
        fig.add_trace(
            go.Scatter(
                x=np.arange(n_samples),
                y=outlier_scores,
                mode="markers",
                marker=dict(color="hsl(210, 70%, 50%)", size=6, line=dict(color="black", width=0.5)),
                showlegend=False,
                customdata=np.arange(n_samples, dtype=np.float32).reshape(-1, 1),
                hovertemplate="<b>Sample:</b> S%{customdata[0]}<br><b>Outlier score:</b> %{y:.3f}<extra></extra>",
                selected=dict(marker=dict(size=11, color="red", opacity=1.0)),
                unselected=dict(marker=dict(opacity=0.2)),
            ),
            row=2,
            col=2,
        )
    else:
        # Said in the panel rather than left blank.
        reason = outlier_error if outlier_error is not None else "the model gave no score per row"
        fig.add_annotation(text="No outlier scores to show: " + reason, xref="x3 domain", yref="y3 domain",
                           x=0.5, y=0.5, showarrow=False)
else:
    # Every cell carries its column's sample, so a click in the heatmap selects that sample.
    sample_names = [f"S{i}" for i in range(n_samples)]
    class_names = [f"Class {label_text[c]}" for c in classes]
    fig.add_trace(
        go.Heatmap(
            z=votes.T,
            x=sample_names,
            y=class_names,
            customdata=np.tile(np.arange(n_samples, dtype=np.float32), (n_classes, 1)),
            colorscale="Blues",
            colorbar=dict(title="Vote Score", **upper_bar),
            showscale=True,
            hovertemplate="<b>Sample:</b> %{x}<br>" + "<b>Class:</b> %{y}<br>" + "<b>Vote Score:</b> %{z:.2f}<extra></extra>",
        ),
        row=2,
        col=2,
    )
    # A heatmap takes no part in box selection and shows none: one invisible point per
    # sample on its voted cell does both, turning red while its sample is selected.
    # A sample without a vote has no point (a click on its column still selects it).
    voted_rows, voted_samples = np.nonzero(votes.T)
    fig.add_trace(
        go.Scattergl(
            x=[sample_names[i] for i in voted_samples],
            y=[class_names[r] for r in voted_rows],
            mode="markers",
            marker=dict(size=7, color="red", opacity=0.0),
            showlegend=False,
            hoverinfo="skip",
            customdata=voted_samples.astype(np.float32).reshape(-1, 1),
            selected=dict(marker=dict(opacity=1.0)),
            unselected=dict(marker=dict(opacity=0.0)),
        ),
        row=2,
        col=2,
    )

fig.update_layout(
    title=dict(
        text=title if title is not None else "Random Forest Visualization Dashboard (RAFT-style)",
        font=dict(size=24, color="black"),
    ),
    showlegend=True,
    # Beside the upper row only, scrolling when long, so it never reaches the colour bars.
    legend=dict(x=1.02, xanchor="left", y=top_row[1], yanchor="top",
                maxheight=(top_row[1] - top_row[0]) * plot_height),
    hovermode="closest",
    dragmode="select",
    clickmode="event+select",
    selectdirection="d",
    selectionrevision=0,
)

fig.update_xaxes(title_text="Feature", tickangle=-45, row=1, col=1)
fig.update_yaxes(title_text="Normalized Value", row=1, col=1)
fig.update_xaxes(title_text="Local Importance Feature", tickangle=-45, row=1, col=2)
fig.update_yaxes(title_text="Local Importance Value", row=1, col=2)
if is_regression:
    fig.update_xaxes(title_text="Actual", row=2, col=2)
    fig.update_yaxes(title_text="Predicted", row=2, col=2)
elif is_unsupervised:
    fig.update_xaxes(title_text="Sample Index", row=2, col=2)
    fig.update_yaxes(title_text="Outlier Score", row=2, col=2)
else:
    fig.update_xaxes(title_text="Sample Index", tickangle=-90, nticks=min(20, n_samples), row=2, col=2)
    fig.update_yaxes(title_text="Class", row=2, col=2)

fig.update_scenes(
    xaxis=dict(title="MDS Dimension 1", showspikes=False),
    yaxis=dict(title="MDS Dimension 2", showspikes=False),
    zaxis=dict(title="MDS Dimension 3", showspikes=False),
    aspectmode="cube",
    dragmode="orbit",
    camera=dict(eye=dict(x=1.5, y=1.5, z=1.5), center=dict(x=0, y=0, z=0), up=dict(x=0, y=0, z=1)),
    row=2,
    col=1,
)
)KAVPY";

}  // namespace rf
