// Best category subset of one node for one categorical feature, searched over
// per-category tables that the tree builders fill from the node's members.
#pragma once

#include <bitset>
#include <cstdint>
#include <vector>

#include "mt_state.hpp"

namespace rf {

constexpr int32_t kMaxSplitCategories = 256;
// Up to this many free categories, nodes of three or more classes try every
// subset; beyond it they try kRandomCategorySubsets random subsets.
constexpr int32_t kExhaustiveCategoryBits = 10;
constexpr int32_t kRandomCategorySubsets = 128;

using CategorySet = std::bitset<kMaxSplitCategories>;

// Class weights of a node's members by category. Members whose category lies
// outside 0 .. ncat-1 stay on the right side of every split ("rest").
struct CategoryClassTable {
    int32_t ncat = 0;
    int32_t nclass = 0;
    std::vector<double> weight;  // ncat x nclass
    std::vector<int32_t> count;  // ncat
    std::vector<double> rest;    // nclass
    int32_t rest_count = 0;

    void reset(int32_t ncat_, int32_t nclass_);
};

// Weight, weighted target sum and weighted square sum by category.
struct CategoryMomentTable {
    int32_t ncat = 0;
    std::vector<double> w, s1, s2;
    std::vector<int32_t> count;
    double rest_w = 0.0, rest_s1 = 0.0, rest_s2 = 0.0;
    int32_t rest_count = 0;

    void reset(int32_t ncat_);
};

// How a classification split is scored: the exact search's QL/L + QR/R with
// both sides above 1e-5, or the histogram search's 2 - weighted Gini with both
// sides at least 1. Larger is better in both.
enum class GiniRule { Exact, Histogram };

struct CategorySplit {
    bool found = false;
    double score = 0.0;  // classification: larger is better; regression: smaller
    CategorySet goleft;
};

// Scores one classification split; false when a side is too light.
bool gini_split_score(GiniRule rule, const double* left, double L, const double* right, double R,
                      int32_t nclass, double& score);

// Two classes: categories ordered by their share of class 1, then the ordered
// prefixes. More classes: every subset while at most kExhaustiveCategoryBits
// categories are free to move, else random subsets drawn from `rng`. Ties keep
// the first split met.
CategorySplit best_category_split_classification(const CategoryClassTable& t, GiniRule rule,
                                                 MtState& rng);

// Categories ordered by mean target, then the ordered prefixes. Both sides
// need at least `min_side` weight; the criterion is the weighted within-side
// variance divided by `divisor`, or by the weight of both sides when divisor
// is 0.
CategorySplit best_category_split_regression(const CategoryMomentTable& t, double min_side,
                                             double divisor);

}  // namespace rf
