#include "config.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace rf {

RandomForestConfig::RandomForestConfig() {
    mtry = default_mtry(mdim);
    maxnode = default_maxnode(nsample, minndsize);
}

int32_t default_mtry(int32_t mdim) {
    const float r = std::sqrt(static_cast<float>(mdim));
    // NaN for a negative count; keep the conversion defined.
    if (!(r >= 0.0f)) return 0;
    return static_cast<int32_t>(r);
}

int32_t default_maxnode(int32_t nsample, int32_t minndsize) {
    const int64_t m = minndsize >= 1 ? minndsize : 1;
    const int64_t n = nsample;
    const int64_t nodes = 2 * ((n + m - 1) / m) + 1;
    return static_cast<int32_t>(nodes < kMaxNodeDefaultCap ? nodes : kMaxNodeDefaultCap);
}

std::string mtry_above_features(int32_t mtry, int32_t mdim) {
    return "mtry=" + std::to_string(mtry) + " is larger than the " + std::to_string(mdim) +
           " features of X: mtry must be between 1 and the number of features (or 0 for the "
           "default)";
}

void check_mtry(int32_t mtry, int32_t mdim) {
    static const int32_t default_record_mtry = RandomForestConfig().mtry;
    if (mtry > mdim && mtry > default_record_mtry)
        throw std::runtime_error(mtry_above_features(mtry, mdim));
}

int32_t parse_loss_function(const std::string& name, TaskType task) {
    std::string lower = name;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "gini" || lower == "gini_impurity") {
        if (task == TaskType::REGRESSION) {
            throw std::runtime_error(
                "Gini impurity can only be used for classification tasks, not regression");
        }
        return 0;
    }
    if (lower == "mse" || lower == "mean_squared_error" || lower == "l2") {
        if (task == TaskType::CLASSIFICATION) {
            throw std::runtime_error(
                "MSE/L2 can only be used for regression tasks, not classification");
        }
        return 3;
    }
    throw std::runtime_error("Unknown loss function: '" + name +
                             "'. Accepted: 'gini', 'gini_impurity' (classification), "
                             "'mse', 'mean_squared_error', 'l2' (regression)");
}

void check_category_counts(const std::vector<int32_t>& cat, int32_t mdim, int32_t maxcat) {
    if (mdim < 0 || cat.size() != static_cast<size_t>(mdim)) {
        throw std::runtime_error("Category counts: expected " + std::to_string(mdim) +
                                 " entries, got " + std::to_string(cat.size()));
    }
    const int32_t limit = maxcat < kMaxCategories ? maxcat : kMaxCategories;
    for (size_t f = 0; f < cat.size(); ++f) {
        if (cat[f] < 1 || cat[f] > limit) {
            throw std::runtime_error("Category count " + std::to_string(cat[f]) + " of feature " +
                                     std::to_string(f) + " must lie in 1 .. " +
                                     std::to_string(limit) + " (min(maxcat, 256))");
        }
    }
}

}  // namespace rf
