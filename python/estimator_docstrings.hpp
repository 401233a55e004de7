// Class docstrings of the three estimators. Each is an introduction, the
// keyword list (rendered from the class's keyword table in
// estimator_config.cpp, so names and defaults are written down once) and the
// notes below it: what a new user would otherwise only find by surprise.
#pragma once

namespace rf::doc {

inline constexpr const char kClassifierIntro[] =
    "Random-forest classifier (Breiman-Cutler forests) on dense NumPy arrays or SciPy CSR\n"
    "matrices; fit() detects CSR input.\n"
    "\n"
    "fit(X, y, sample_weights=None): y holds one class label per row of X, as any\n"
    "array-like (a list, a NumPy array, a pandas Series). Labels must be whole numbers in\n"
    "the 32-bit integer range -2147483648 .. 2147483647; any other value (2**40, 0.5, NaN)\n"
    "raises ValueError naming it. predict() returns the labels as given.";

inline constexpr const char kRegressorIntro[] =
    "Random-forest regressor (Breiman-Cutler forests) on dense NumPy arrays or SciPy CSR\n"
    "matrices; fit() detects CSR input.\n"
    "\n"
    "fit(X, y, sample_weights=None): y holds one finite target per row of X.\n"
    "\n"
    "Targets are kept in thousandths: the CPU engine and the CSR fits grow the trees on\n"
    "int(y * 1000) (computed in float32, truncated toward zero); the CPU trees predict the\n"
    "means of those values / 1000. So:\n"
    "- the resolution is 0.001: targets closer than that fall together, and fit() warns\n"
    "  (UserWarning) when that changes y by more than 1% of its variance; rescale y\n"
    "  (for example y * 1000, dividing the predictions by the same factor). A dense fit\n"
    "  on a GPU splits on the float targets themselves;\n"
    "- the range, for every fit, is |y| below about 2147483.647 (y * 1000 must fit a\n"
    "  32-bit integer); a larger target makes fit() raise RuntimeError naming it.\n"
    "get_oob_error() (and get_oob_mse()) is the out-of-bag mean squared error.";

inline constexpr const char kUnsupervisedIntro[] =
    "Unsupervised random forest (real rows against synthetic ones) on dense NumPy arrays or\n"
    "SciPy CSR matrices; fit() detects CSR input. It computes the proximity matrix by\n"
    "default (compute_proximity=True). mtry (when 0) and maxnode are derived from the data\n"
    "at fit time.";

// Classifier and regressor: how mtry and maxnode are sized.
inline constexpr const char kSupervisedSizing[] =
    "Sizing the trees: mtry and maxnode are derived when the estimator is built, from the\n"
    "mdim and nsample keywords, not from the data given to fit(). With the defaults every\n"
    "fit uses mtry 3 (the square root of mdim=10) and maxnode 2001 (2 * nsample + 1 for\n"
    "nsample=1000), whatever the shape of X, which costs accuracy on larger data. Size them\n"
    "for your data, either directly or by giving the shape so the same rules see it:\n"
    "\n"
    "    n, m = X.shape\n"
    "    est = CLASS(mtry=int(m ** 0.5), maxnode=min(2 * n + 1, 32001))\n"
    "    est = CLASS(nsample=n, mdim=m)   # same sizes, from the rules above\n";

// Every class: what the queries count and what they accept.
inline constexpr const char kQueryNotes[] =
    "predict() and predict_proba() take dense arrays only (for a CSR matrix pass\n"
    "X.toarray(), or use predict_leaf_assignments_sparse() where the class has it).\n"
    "get_top_k_similar(i) (needs compute_leaf_assignments=True) counts only the trees in\n"
    "which sample i is out of bag: a similarity is the share of those trees in which the\n"
    "two samples end in the same terminal node. compute_outlier_scores() is Breiman-Cutler's\n"
    "measure from proximities over all trees, normalised by median and MAD. A model saved and\n"
    "read back with load() answers both from its stored leaf assignments over all trees,\n"
    "with a different similarity and an unnormalised score: expect other neighbours and\n"
    "another order of outliers than from the fitted estimator.\n"
    "\n"
    "Values the keywords take:\n"
    "- ntree must be at least 1, n_bins at least 2 (above 256 counts as 256), n_threads_cpu\n"
    "  0 or more, importance_method 'local_imp' ('clique' only without\n"
    "  compute_local_importance); other values raise ValueError here.\n"
    "- n_threads_cpu is kept in the model file and sets no thread count: the CPU work runs\n"
    "  on OpenMP's default number of threads (one per core). To cap them, set the\n"
    "  environment variable OMP_NUM_THREADS (for example OMP_NUM_THREADS=4) before Kavtide\n"
    "  is imported.\n"
    "- mtry and maxnode of 0 or below mean \"derive it\" (the sizing rules), not an error.\n"
    "  An mtry given above the number of features of X makes fit() raise ValueError; a\n"
    "  derived one is kept on dense input and replaced on CSR input.\n"
    "- nodesize is stored in the model file and changes no tree; the node-size rule is\n"
    "  minndsize, the smallest node size handed to the tree builders.\n"
    "- fit() raises ValueError for NaN or infinite values in X (fill missing values first),\n"
    "  for all-zero sample_weights and for categorical_features indices outside\n"
    "  0 .. n_features - 1. predict() and the other queries of new rows send a NaN to the\n"
    "  right child at every split and warn (UserWarning) once per call.";

}  // namespace rf::doc
