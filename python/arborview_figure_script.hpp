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

inline constexpr const char kArborviewFigureScript[] = R"KAVPY(
import numpy as np
import plotly.graph_objects as go
from plotly.subplots import make_subplots
from sklearn.cluster import KMeans

local_imp = np.asarray(rf_model.get_local_importance())
try:
    predictions = np.asarray(rf_model.get_oob_predictions()).astype(int)
except Exception:
    predictions = np.asarray(rf_model.predict(X)).astype(int)

n_samples = X.shape[0]
n_features = X.shape[1]
if feature_names is None:
    feature_names = [f"Feature {i}" for i in range(n_features)]
feature_names = list(feature_names)

# Each importance column on its own 0..1 scale; the epsilon keeps constant columns finite.
imp_min = local_imp.min(axis=0)
imp_max = local_imp.max(axis=0)
local_imp_norm = (local_imp - imp_min) / (imp_max - imp_min + 1e-10)

classes = np.unique(y)
n_classes = len(classes)

# The predicted class is used as the column index as it is.
votes = np.zeros((n_samples, n_classes))
for i in range(n_samples):
    votes[i, predictions[i]] = 1.0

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
        "Class Votes Heatmap (RAFT-style)",
    ),
)

n_labels = len(classes)
label_colors = {classes[k]: f"hsl({k * 360 // n_labels}, 70%, 50%)" for k in range(n_labels)}

# Two parallel-coordinate panels: one trace per sample, custom data [[i]] so
# the page script can map any trace back to its sample.
for panel_col, panel_values in ((1, X), (2, local_imp_norm)):
    for i in range(n_samples):
        row_values = panel_values[i]
        hover_lines = [f"{feature_names[j]}: {row_values[j]:.3f}" for j in range(n_features)]
        fig.add_trace(
            go.Scatter(
                x=feature_names,
                y=row_values,
                mode="lines+markers",
                line=dict(color=label_colors[y[i]], width=1),
                marker=dict(size=3),
                showlegend=False,
                hovertext=f"Sample {i}",
                hovertemplate=f"<b>Sample {i}</b><br>" + "<br>".join(hover_lines) + "<extra></extra>",
                selected=dict(marker=dict(size=8, color="red", opacity=1.0)),
                unselected=dict(marker=dict(size=3, opacity=0.2)),
                customdata=[[i]],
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
    gpu_err = str(e)
    print(f"   GPU low-rank MDS not available: {e}")
    print("   Falling back to CPU MDS...")

gpu_err_str = gpu_err if gpu_err is not None else "unknown error"
if coords_kd is None and mds_k == 3:
    try:
        coords_kd = np.asarray(rf_model.compute_mds_3d_cpu())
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
    max_k = min(15, n_samples // 10, 3 * n_classes)
    min_k = max(2, n_classes)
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

extra_hover = ""
if extra_dims is not None:
    extra_hover = "<br>" + "".join([f"<br><b>Dim {j + 4}:</b> %{{customdata[{j + 1}]:.2f}}" for j in range(n_extra_shown)])

for cluster_id in range(n_clusters):
    for label in classes:
        members = np.where((cluster_labels == cluster_id) & (y == label))[0]
        if len(members) == 0:
            continue
        custom_rows = []
        for idx in members:
            custom_row = [int(idx)]
            for j in range(n_extra_shown):
                custom_row.append(float(extra_dims[idx, j]))
            custom_rows.append(custom_row)
        marker = dict(line=dict(color="black", width=1))
        if color_values is not None:
            marker["color"] = color_values[members]
            marker["colorscale"] = "Viridis"
            marker["cmin"] = 0
            marker["cmax"] = 1
            if cluster_id == 0 and label == classes[0]:
                marker["colorbar"] = dict(title="Dim 4", x=1.02, len=0.5)
        else:
            # A fixed range so each cluster keeps one colour across its label traces.
            marker["color"] = [cluster_id] * len(members)
            marker["colorscale"] = "Viridis"
            marker["cmin"] = 0
            marker["cmax"] = max(1, n_clusters - 1)
        marker["size"] = size_values[members] if size_values is not None else 5
        # 3-D markers take one opacity per trace, so dimension 6 is shown as the trace's mean.
        marker["opacity"] = float(np.mean(opacity_values[members])) if opacity_values is not None else 0.7
        fig.add_trace(
            go.Scatter3d(
                x=coords_3d[members, 0],
                y=coords_3d[members, 1],
                z=coords_3d[members, 2],
                mode="markers",
                name=f"Cluster {cluster_id}, Label {label}",
                showlegend=True,
                text=[f"Cluster {cluster_id}"] * len(members),
                hovertemplate="<b>Cluster:</b> %{text}<br>"
                + f"<b>Label:</b> {label}<br>"
                + "<b>Coordinates:</b> (%{x:.2f}, %{y:.2f}, %{z:.2f})"
                + extra_hover
                + "<extra></extra>",
                customdata=custom_rows,
                marker=marker,
            ),
            row=2,
            col=1,
        )

fig.add_trace(
    go.Heatmap(
        z=votes.T,
        x=[f"S{i}" for i in range(n_samples)],
        y=[f"Class {c}" for c in classes],
        colorscale="Blues",
        colorbar=dict(title="Vote Score", x=1.15),
        showscale=True,
        hovertemplate="<b>Sample:</b> %{x}<br>" + "<b>Class:</b> %{y}<br>" + "<b>Vote Score:</b> %{z:.2f}<extra></extra>",
    ),
    row=2,
    col=2,
)

fig.update_layout(
    title=dict(
        text=title if title is not None else "Random Forest Visualization Dashboard (RAFT-style)",
        font=dict(size=24, color="black"),
    ),
    height=1400,
    width=1800,
    showlegend=True,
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
