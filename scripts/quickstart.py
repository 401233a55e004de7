"""Quick start: train a random forest classifier on the built-in wine data,
read its out-of-bag error and feature importance, and predict a few rows."""
import numpy as np

import Kavtide as kav

WINE_FEATURES = [
    "Alcohol", "Malic acid", "Ash", "Alcalinity of ash", "Magnesium", "Total phenols",
    "Flavanoids", "Nonflavanoid phenols", "Proanthocyanins", "Color intensity", "Hue",
    "OD280/OD315 of diluted wines", "Proline",
]

X, y = kav.load_wine()  # 178 wines, 13 measurements, 3 cultivars

# Trains on the CPU; the progress bar appears when tqdm is installed.
model = kav.RandomForestClassifier(ntree=300, iseed=2024)
model.fit(X, y)

oob_error = model.get_oob_error()
print(f"\nOOB error: {oob_error:.3f} ({model.get_n_samples()} samples, "
      f"{model.get_n_features()} features, {model.get_n_classes()} classes)")

importance = model.feature_importances_()
print("Most important features:")
for j in np.argsort(importance)[::-1][:5]:
    print(f"  {WINE_FEATURES[j]:<30} {importance[j]:.4f}")

rows = [0, 70, 150]
print(f"Predicted cultivars of rows {rows}: {model.predict(X[rows]).tolist()} "
      f"(true: {y[rows].tolist()})")

assert oob_error < 0.1, "unexpectedly high OOB error"

# Interactive view: parallel coordinates of the features and of the local
# importance, a 3-D MDS map of the proximities coloured by k-means cluster, and
# the votes per class, linked so a selection in one panel shows in all. It
# needs proximities and local importance from the fit, and plotly and
# scikit-learn in the environment.
viewer = kav.RandomForestClassifier(ntree=300, iseed=2024, compute_proximity=True,
                                    compute_local_importance=True, show_progress=False)
viewer.fit(X, y)
view_file = "wine_arborview.html"
kav.arborview(viewer, X, y, feature_names=WINE_FEATURES, title="Wine forest",
              output_file=view_file, show_in_browser=False)  # True opens it in the browser
print(f"Interactive view written to {view_file}; selections save to wine_arborview_selected_indices.json")

# Proximities and what they give: MDS coordinates, outlier scores, the most
# similar training samples, and a model saved to a file and read back.
import os
import tempfile

explorer = kav.RandomForestClassifier(ntree=300, iseed=2024, compute_proximity=True,
                                      compute_leaf_assignments=True, show_progress=False)
explorer.fit(X, y)
proximity = explorer.get_proximity_matrix()  # (178, 178) float32
coords = explorer.compute_mds_3d_cpu()       # (178, 3) classical MDS of the proximities
print(f"Proximity matrix {proximity.shape}; first MDS coordinates of row 0: {np.round(coords[0], 3).tolist()}")

outliers, scores = explorer.compute_outliers(k=3)
print(f"Strongest outliers: rows {outliers.tolist()} (scores {np.round(scores.astype(float), 2).tolist()})")

neighbours, similarity = explorer.get_top_k_similar(0, k=5)
print(f"Training rows most like row 0: {neighbours.tolist()} "
      f"(shared leaves {np.round(similarity.astype(float), 2).tolist()})")

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "wine.kav")
    explorer.save(path)
    loaded = kav.load(path)
    same = np.array_equal(loaded.predict(X), explorer.predict(X))
print(f"Model saved, loaded back and predicting the same: {same}")
assert same, "the loaded model predicts differently"
