// Docstrings of the estimators' result methods and of LoadedModel and the
// module functions registered with them.
#pragma once

namespace rf {
namespace doc {

inline constexpr const char* kSave =
    "Save trained model to file (binary format). Can be loaded with kav.load().";

inline constexpr const char* kPrototypesPerClass =
    "Get prototypes - most representative samples for each class (Breiman & Cutler's concept).\n\n"
    "For each class, the prototypes are the samples with the highest mean proximity to the\n"
    "other samples of that class: its typical, archetypal examples.\n\n"
    "Args:\n"
    "    n_prototypes: Number of prototypes per class (default: 3)\n\n"
    "Returns:\n"
    "    dict mapping each class id to a list of (sample_index, prototype_score) pairs";

inline constexpr const char* kPrototypesGlobal =
    "Get prototypes - most representative/central samples in proximity space.\n\n"
    "The prototypes are the samples with the highest mean proximity to all other samples:\n"
    "the most typical, central examples.\n\n"
    "Args:\n"
    "    n_prototypes: Number of prototypes (default: 5)\n\n"
    "Returns:\n"
    "    list of (sample_index, prototype_score) pairs";

inline constexpr const char* kPrototypesUnsupervised =
    "Get prototypes - most representative/central samples in proximity space.\n\n"
    "The prototypes are the cluster centroids in proximity space: the samples with the highest\n"
    "mean proximity to all other samples, the most typical examples. Useful for finding\n"
    "archetypal items in recommender systems.\n\n"
    "Args:\n"
    "    n_prototypes: Number of prototypes (default: 5)\n\n"
    "Returns:\n"
    "    list of (sample_index, prototype_score) pairs";

inline constexpr const char* kExplanations =
    "Get top-K most similar samples with feature explanations for a given sample.\n\n"
    "Args:\n"
    "    sample_idx: Index of the query sample\n"
    "    k: Number of similar samples to return (default: 5)\n"
    "    n_explanations: Number of top features explaining the similarity (default: 3)\n\n"
    "Returns:\n"
    "    tuple of (similar_indices, similarities, normalized_similarities,\n"
    "    explanation_features, explanation_values)";

inline constexpr const char* kExplanationsRecommender =
    "Get top-K most similar samples with feature explanations for a given sample.\n\n"
    "Finds similar items or users for recommender systems and explains why they are similar.\n\n"
    "Args:\n"
    "    sample_idx: Index of the query item or user\n"
    "    k: Number of similar samples to return (default: 5)\n"
    "    n_explanations: Number of top features explaining the similarity (default: 3)\n\n"
    "Returns:\n"
    "    tuple of (similar_indices, similarities, normalized_similarities,\n"
    "    explanation_features, explanation_values)";

inline constexpr const char* kLocalProximityImportance =
    "Get local proximity importance matrix (n_samples, n_features). Value at [i, k] = fraction "
    "of trees where permuting feature k changed terminal node for OOB sample i. Requires "
    "compute_proximity_importance=True when fitting.";

inline constexpr const char* kLocalProximityImportanceUnsupervised =
    "Get local proximity importance matrix (n_samples, n_features). Value at [i, k] = fraction "
    "of trees where permuting feature k changed terminal node for OOB sample i. Unlike "
    "local_importance, this WORKS for unsupervised - no target variable needed! Perfect for "
    "recommender system interpretability: explains WHY samples have similar proximity. Requires "
    "compute_proximity_importance=True when fitting.";

inline constexpr const char* kOverallProximityImportance =
    "Get overall proximity importance vector (n_features,). Value at [k] = mean fraction of "
    "trees where permuting feature k changed terminal node. Requires "
    "compute_proximity_importance=True when fitting.";

inline constexpr const char* kOverallProximityImportanceUnsupervised =
    "Get overall proximity importance vector (n_features,). Value at [k] = mean fraction of "
    "trees where permuting feature k changed terminal node. Aggregated across all samples. "
    "Requires compute_proximity_importance=True when fitting.";

inline constexpr const char* kProximityImportanceAlias =
    "Legacy alias for get_local_proximity_importance(). Use get_local_proximity_importance() "
    "instead.";

inline constexpr const char* kProximityMatrixAlias = "Alias for get_proximity_matrix()";

inline constexpr const char* kOobMse =
    "Alias for get_oob_error() - returns OOB Mean Squared Error for regression.";

inline constexpr const char* kCleanup =
    "Explicitly clean up GPU memory. Safe to call multiple times. Useful for Jupyter notebook "
    "memory management.";

inline constexpr const char* kOobCounts =
    "Get the OOB counts for each sample (number of trees where sample was OOB).";

inline constexpr const char* kMds3dCpu =
    "Compute 3D MDS coordinates from proximity matrix (CPU implementation, fast C++). Returns "
    "numpy array of shape (n_samples, 3) with [x, y, z] coordinates. Requires "
    "compute_proximity=True when fitting.";

inline constexpr const char* kMdsFromFactors =
    "Compute k-dimensional MDS coordinates from low-rank factors (GPU ONLY, memory efficient). "
    "Returns numpy array of shape (n_samples, k) with MDS coordinates. Requires use_gpu=True and "
    "use_qlora=True. For CPU, use compute_mds_3d_cpu() with full proximity matrix.";

inline constexpr const char* kMds3dFromFactors =
    "Compute 3D MDS coordinates from low-rank factors (GPU ONLY, memory efficient). Returns numpy "
    "array of shape (n_samples, 3) with [x, y, z] coordinates. Requires use_gpu=True and "
    "use_qlora=True. For CPU, use compute_mds_3d_cpu() with full proximity matrix.";

inline constexpr const char* kLeafAssignments =
    "Get leaf (terminal node) assignments for all samples in all trees.\n\n"
    "Returns:\n"
    "    2D numpy array of shape (n_trees, n_samples) with terminal node IDs.\n"
    "    Entry [t, i] is the terminal node of sample i in tree t.\n\n"
    "Requires compute_leaf_assignments=True when creating the model.";

inline constexpr const char* kLeafAssignmentsRegressor =
    "Get leaf (terminal node) assignments for all samples in all trees.\n\n"
    "Returns:\n"
    "    numpy.ndarray of shape (ntree, nsample) with terminal node IDs.\n"
    "    Entry [t, i] is the terminal node of sample i in tree t.\n\n"
    "Requires compute_leaf_assignments=True when creating the model.";

inline constexpr const char* kLeafAssignmentsUnsupervised =
    "Get leaf (terminal node) assignments for all samples in all trees.\n\n"
    "Returns:\n"
    "    2D numpy array of shape (n_trees, n_samples) with terminal node IDs.\n\n"
    "Requires compute_leaf_assignments=True when creating the model.";

inline constexpr const char* kTopKSimilar =
    "Get top-K most similar TRAINING samples using exact leaf-based proximity.\n\n"
    "Uses the inverted leaf index automatically, for O(ntree * avg_samples_per_leaf) work.\n"
    "Similarity is the fraction of trees in which two samples share a terminal node.\n\n"
    "Args:\n"
    "    query_idx: Index of a training sample\n"
    "    k: Number of similar samples to return (default: 10)\n"
    "    exclude_self: Leave the query sample out of the result (default: True)\n\n"
    "Returns:\n"
    "    tuple of (indices, similarity_scores); proximity values in the range 0 to 1\n\n"
    "Requires compute_leaf_assignments=True when creating the model.";

inline constexpr const char* kTopKSimilarRegressor =
    "Get top-K most similar TRAINING samples using exact leaf-based proximity.\n\n"
    "Uses the inverted leaf index automatically, for O(ntree * avg_samples_per_leaf) work.\n\n"
    "Args:\n"
    "    query_idx: Index of a training sample\n"
    "    k: Number of similar samples to return (default: 10)\n"
    "    exclude_self: Leave the query sample out of the result (default: True)\n\n"
    "Returns:\n"
    "    tuple of (indices, similarity_scores) arrays\n\n"
    "Requires compute_leaf_assignments=True when creating the model.";

inline constexpr const char* kTopKSimilarUnsupervised =
    "Get top-K most similar TRAINING samples using exact leaf-based proximity.\n\n"
    "Uses the inverted leaf index automatically, for O(ntree * avg_samples_per_leaf) work.\n\n"
    "Args:\n"
    "    query_idx: Index of a training sample\n"
    "    k: Number of similar samples to return (default: 10)\n"
    "    exclude_self: Leave the query sample out of the result (default: True)\n\n"
    "Returns:\n"
    "    tuple of (indices, similarity_scores)\n\n"
    "Requires compute_leaf_assignments=True when creating the model.";

inline constexpr const char* kBuildIndex =
    "Pre-build inverted leaf index for faster top-K lookups.\n\n"
    "Usually called automatically by get_top_k_similar() on first use; call it to control when\n"
    "the index is built.\n\n"
    "Requires compute_leaf_assignments=True when creating the model.";

inline constexpr const char* kBuildIndexShort =
    "Pre-build inverted leaf index for faster top-K lookups.\n\n"
    "Usually called automatically by get_top_k_similar() on first use.\n\n"
    "Requires compute_leaf_assignments=True when creating the model.";

inline constexpr const char* kHasIndex = "Check if inverted leaf index has been built.";

inline constexpr const char* kPredictLeaves =
    "Predict leaf (terminal node) assignments for NEW samples.\n\n"
    "Args:\n"
    "    X: New samples of shape (n_samples_new, n_features)\n\n"
    "Returns:\n"
    "    2D array of shape (n_samples_new, n_trees) with terminal node IDs.\n"
    "    Entry [i, t] is the terminal node of new sample i in tree t.";

inline constexpr const char* kPredictLeavesRegressor =
    "Predict leaf (terminal node) assignments for NEW samples.\n\n"
    "Args:\n"
    "    X: New samples of shape (n_samples_new, n_features)\n\n"
    "Returns:\n"
    "    2D array of shape (n_samples_new, n_trees) with terminal node IDs.\n"
    "    Entry [i, t] is the terminal node of new sample i in tree t.\n\n"
    "Requires compute_leaf_assignments=True when creating the model.";

inline constexpr const char* kPredictLeavesSparse =
    "Predict leaf assignments for NEW sparse samples (scipy.sparse.csr_matrix).";

inline constexpr const char* kPredictTopK =
    "Find top-K most similar TRAINING samples for NEW samples.\n\n"
    "Args:\n"
    "    X: New samples of shape (n_samples_new, n_features)\n"
    "    k: Number of similar training samples per new sample (default: 10)\n\n"
    "Returns:\n"
    "    tuple (indices, similarity_scores), both of shape (n_samples_new, k);\n"
    "    indices[i, j] is the j-th most similar training sample of new sample i.\n\n"
    "Requires compute_leaf_assignments=True when creating the model.";

inline constexpr const char* kOutlierScoresClass =
    "Compute Breiman-Cutler outlier scores for all training samples.\n\n"
    "Raw score = N_class / sum(prox^2), normalised by the median absolute deviation.\n"
    "Scores above 10 typically indicate outliers.\n\n"
    "Args:\n"
    "    mode: 'full' (exact) or 'greedy' (approximate using anchors)\n"
    "    n_anchors: Number of anchors for greedy mode (default: 100)\n\n"
    "Returns:\n"
    "    1D array of normalised outlier scores\n\n"
    "Requires compute_leaf_assignments=True when creating the model.";

inline constexpr const char* kOutlierScores =
    "Compute Breiman-Cutler outlier scores for all training samples.\n\n"
    "Raw score = N / sum(prox^2), normalised by the median absolute deviation.\n"
    "Scores above 10 typically indicate outliers.\n\n"
    "Args:\n"
    "    mode: 'full' (exact) or 'greedy' (approximate using anchors)\n"
    "    n_anchors: Number of anchors for greedy mode (default: 100)\n\n"
    "Returns:\n"
    "    1D array of normalised outlier scores\n\n"
    "Requires compute_leaf_assignments=True when creating the model.";

inline constexpr const char* kOutliers =
    "Get top-K outliers (convenience wrapper).\n\n"
    "Args:\n"
    "    k: Number of outliers to return (default: 10)\n"
    "    mode: 'full' or 'greedy'\n"
    "    n_anchors: Number of anchors for greedy mode (default: 100)\n\n"
    "Returns:\n"
    "    tuple (indices, scores) of the top-K outliers\n\n"
    "Requires compute_leaf_assignments=True when creating the model.";

inline constexpr const char* kOutlierAnchors =
    "Select anchor points for greedy outlier detection.\n\n"
    "Args:\n"
    "    n_anchors: Number of anchors (default: 100)\n"
    "    method: 'random' (fast) or 'diverse' (better coverage)\n\n"
    "Returns:\n"
    "    1D array of anchor sample indices";

inline constexpr const char* kImportanceUnsupervised =
    "Get overall feature importance. With synthetic data generation, this measures which "
    "features help distinguish real from synthetic (i.e., have real structure vs noise).";

inline constexpr const char* kLocalImportanceUnsupervised =
    "Get local importance matrix (n_samples, n_features). With synthetic data generation, this "
    "measures which features make each sample look 'real' (structured) vs 'random'. Useful for "
    "anomaly detection and sample-level structure analysis.";

inline constexpr const char* kPredictProbaUnsupervised =
    "Predict class probabilities for unsupervised mode.\n\n"
    "Returns P(synthetic) and P(real) for each sample. Useful for checking imputations (poorly\n"
    "imputed data looks more synthetic) and for anomaly detection.\n\n"
    "Args:\n"
    "    X: Feature matrix (n_samples, n_features)\n\n"
    "Returns:\n"
    "    2D array of shape (n_samples, 2) with [P(synthetic), P(real)]";

// LoadedModel.
inline constexpr const char* kLoadedPredict =
    "Predict values. Auto-detects task type: returns float for regression, int for "
    "classification/unsupervised.";
inline constexpr const char* kLoadedPredictRegression = "Predict values (regression only).";
inline constexpr const char* kLoadedPredictProba =
    "Predict class probabilities (classification only).";
inline constexpr const char* kLoadedSave = "Save model to file.";
inline constexpr const char* kLoadedLocalProximityImportance =
    "Get local proximity importance matrix (n_samples x n_features).";
inline constexpr const char* kLoadedOverallProximityImportance =
    "Get overall proximity importance vector (n_features,).";
inline constexpr const char* kLoadedLocalImportance =
    "Get local feature importance matrix (n_samples x n_features).";
inline constexpr const char* kLoadedTopK = "Get top-K similar samples to a query sample.";
inline constexpr const char* kLoadedExplanations =
    "Get top-K similar samples with feature explanations.";
inline constexpr const char* kLoadedOutlierScores = "Compute outlier scores for all samples.";
inline constexpr const char* kLoadedOutliers = "Get top-k outliers (indices and scores).";

// Module functions.
inline constexpr const char* kLoad =
    "Load a saved KAV model from file. Returns a LoadedModel that supports predict(), "
    "feature_importances_(), and save(). Use model.save() to save trained models.";
inline constexpr const char* kCudaIsAvailable =
    "Check if CUDA/GPU is available. Returns True if CUDA-capable GPU is detected.";
inline constexpr const char* kCheckGpuMemory =
    "Check if enough GPU memory is available (in MB). Returns False if CUDA unavailable or "
    "insufficient memory. Safe to call anytime.";
inline constexpr const char* kPrintGpuMemoryStatus =
    "Print current GPU memory usage status (total, used, free in MB). Safe to call anytime.";
inline constexpr const char* kGpuCleanup =
    "Explicitly clean up GPU memory. Safe to call multiple times. Can be used in context "
    "managers for Jupyter notebook safety.";
inline constexpr const char* kClearGpuCache =
    "Clear GPU cache and free unused memory. Useful between notebook cells to prevent memory "
    "accumulation.";
inline constexpr const char* kResetCudaDevice =
    "Forcefully reset CUDA device to free stuck contexts. Use when 'CUDA device busy or "
    "unavailable' errors occur.";
inline constexpr const char* kConfusionMatrix = "Compute confusion matrix";

}  // namespace doc
}  // namespace rf
