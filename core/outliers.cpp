// Outlier anchors ("diverse" and random) and Breiman-Cutler outlier scores
// from shared terminal nodes, normalised by median and MAD (per class for a
// classifier, whose samples are compared with their own class only).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "interrupt.hpp"
#include "random_forest.hpp"
#include "team_threads.hpp"

namespace rf {

namespace {

const char* const kNeedLeaves = "Outlier detection requires compute_leaf_assignments=True";

// Below this many leaf comparisons a loop runs on one thread: starting a
// team costs more than the work (results do not depend on the thread count).
constexpr int64_t kParallelWork = int64_t{1} << 16;

// Uniform integer in 0 .. m-1 by rejection and division, as GNU libstdc++'s
// uniform_int_distribution did before it switched to multiply-shift; the
// anchors of a seed must not depend on the library version.
uint32_t uniform_below(std::mt19937& gen, uint32_t m) {
    const uint32_t scaling = 0xFFFFFFFFu / m;
    const uint32_t limit = m * scaling;
    uint32_t r;
    do {
        r = static_cast<uint32_t>(gen());
    } while (r >= limit);
    return r / scaling;
}

// GNU std::shuffle: two swap positions from one draw whenever the products of
// consecutive ranges fit the generator's range.
void gnu_shuffle(std::vector<int32_t>& ids, std::mt19937& gen) {
    const uint64_t n = ids.size();
    if (n < 2) return;
    if (0xFFFFFFFFull / n < n) {
        for (uint64_t i = 1; i < n; ++i) {
            std::swap(ids[i], ids[uniform_below(gen, static_cast<uint32_t>(i + 1))]);
        }
        return;
    }
    uint64_t i = 1;
    if (n % 2 == 0) {
        std::swap(ids[1], ids[uniform_below(gen, 2)]);
        i = 2;
    }
    while (i < n) {
        const uint64_t b = i + 2;
        const uint32_t x = uniform_below(gen, static_cast<uint32_t>((i + 1) * b));
        std::swap(ids[i], ids[x / b]);
        std::swap(ids[i + 1], ids[x % b]);
        i += 2;
    }
}

// Fraction of all trees in which samples i and j share a terminal node.
inline float shared_leaf_fraction(const int16_t* leaves, int64_t n, int64_t T, int64_t i,
                                  int64_t j) {
    int32_t same = 0;
    for (int64_t t = 0; t < T; ++t) {
        if (leaves[t * n + i] == leaves[t * n + j]) ++same;
    }
    return static_cast<float>(same) / static_cast<float>(T);
}

// (raw - median) / MAD over the listed samples; MAD below 1e-10 counts as 1.
void normalise_group(const std::vector<float>& raw, const std::vector<int32_t>& members,
                     std::vector<float>& out) {
    const size_t m = members.size();
    if (m == 0) return;
    std::vector<float> values(m);
    for (size_t a = 0; a < m; ++a) values[a] = raw[members[a]];
    std::sort(values.begin(), values.end());
    const float med = values[m / 2];
    for (size_t a = 0; a < m; ++a) values[a] = std::fabs(raw[members[a]] - med);
    std::sort(values.begin(), values.end());
    float mad = values[m / 2];
    if (mad < 1e-10f) mad = 1.0f;
    for (int32_t i : members) out[i] = (raw[i] - med) / mad;
}

// A classifier's outlier measure compares a sample with its own class only
// (Breiman-Cutler): a mislabelled row sits close to its true class, and a sum
// over every class would hide it. Empty when every sample is compared with
// every other (regression, unsupervised, no training labels).
std::vector<int32_t> reference_classes(const RandomForestConfig& config,
                                       const std::vector<int32_t>& labels, int32_t n) {
    if (config.task_type != TaskType::CLASSIFICATION ||
        labels.size() < static_cast<size_t>(std::max(n, 0))) {
        return {};
    }
    return std::vector<int32_t>(labels.begin(), labels.begin() + std::max(n, 0));
}

// The anchors select_outlier_anchors stores; stop requests end the diverse
// search between anchors, before anything is stored.
std::vector<int32_t> choose_anchors(const RandomForestConfig& config,
                                    const std::vector<int16_t>& leaf_assignments,
                                    int32_t n_anchors, const std::string& method) {
    const int32_t n = config.nsample;
    if (n_anchors >= n) {
        std::vector<int32_t> all(static_cast<size_t>(std::max(n, 0)));
        for (int32_t i = 0; i < n; ++i) all[i] = i;
        return all;
    }

    std::vector<int32_t> anchors;
    // A negative count ends in the library's length error.
    anchors.reserve(static_cast<size_t>(n_anchors));
    std::mt19937 gen(static_cast<uint32_t>(config.iseed));

    if (method == "diverse") {
        const int64_t T = config.ntree;
        if (leaf_assignments.empty() || T < 1 ||
            static_cast<uint64_t>(int64_t{n} * T) > leaf_assignments.size()) {
            throw std::runtime_error(kNeedLeaves);
        }
        const int16_t* leaves = leaf_assignments.data();
        std::vector<float> min_prox(static_cast<size_t>(n), 1.0f);
        std::vector<char> chosen(static_cast<size_t>(n), 0);
        int32_t newest = static_cast<int32_t>(uniform_below(gen, static_cast<uint32_t>(n)));
        anchors.push_back(newest);
        chosen[newest] = 1;
        const bool parallel = int64_t{n} * T >= kParallelWork;
        while (static_cast<int64_t>(anchors.size()) < n_anchors) {
            check_interrupt();
#pragma omp parallel for num_threads(team_threads()) schedule(static) if (parallel)
            for (int32_t j = 0; j < n; ++j) {
                const float p = shared_leaf_fraction(leaves, n, T, j, newest);
                if (p < min_prox[j]) min_prox[j] = p;
            }
            int32_t best = -1;
            float best_prox = 2.0f;
            for (int32_t j = 0; j < n; ++j) {
                if (!chosen[j] && min_prox[j] < best_prox) {
                    best_prox = min_prox[j];
                    best = j;
                }
            }
            if (best < 0) break;
            newest = best;
            anchors.push_back(newest);
            chosen[newest] = 1;
        }
    } else {
        std::vector<int32_t> ids(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) ids[i] = i;
        gnu_shuffle(ids, gen);
        anchors.assign(ids.begin(), ids.begin() + n_anchors);
    }
    return anchors;
}

}  // namespace

std::vector<int32_t> RandomForest::select_outlier_anchors(int32_t n_anchors,
                                                          const std::string& method) {
    std::vector<int32_t> anchors = choose_anchors(config_, leaf_assignments_, n_anchors, method);
    // A count that takes every sample is answered without being stored.
    if (n_anchors < config_.nsample) outlier_anchors_ = anchors;
    return anchors;
}

std::vector<float> RandomForest::compute_outlier_scores(const std::string& mode,
                                                        int32_t n_anchors) {
    if (leaf_assignments_.empty()) throw std::runtime_error(kNeedLeaves);
    const int32_t n = config_.nsample;
    const int64_t T = config_.ntree;
    if (n < 0 || T < 0 || static_cast<uint64_t>(int64_t{n} * T) > leaf_assignments_.size()) {
        throw std::runtime_error(std::string(kNeedLeaves) +
                                 " (leaf assignments hold fewer than ntree x nsample entries)");
    }
    if (!inverted_index_built_) build_inverted_leaf_index();

    const int16_t* leaves = leaf_assignments_.data();
    std::vector<float> raw(static_cast<size_t>(n), 0.0f);
    // The numerators stay the overall counts: within a class they are one
    // constant, which the per-class median and MAD below divide out.
    const std::vector<int32_t> cls = reference_classes(config_, y_train_classification_, n);
    const bool by_class = !cls.empty();

    // Stored with the scores, so that a stopped call leaves both as they were.
    std::vector<int32_t> anchors = outlier_anchors_;
    LoopStop stop;
    if (mode == "greedy") {
        if (anchors.empty() || static_cast<int64_t>(anchors.size()) != n_anchors) {
            anchors = choose_anchors(config_, leaf_assignments_, n_anchors, "random");
        }
        const float numerator = static_cast<float>(n_anchors);
        const bool parallel =
            int64_t{n} * static_cast<int64_t>(anchors.size()) * T >= kParallelWork;
#pragma omp parallel for num_threads(team_threads()) schedule(dynamic, 1) if (parallel)
        for (int32_t i = 0; i < n; ++i) {
            if (stop.requested()) continue;
            if (anchors.empty()) {
                raw[i] = numerator * 1e10f;
                continue;
            }
            // Double sums: the anchors may be every sample (see row_sums.hpp).
            double s = 0.0;
            for (int32_t a : anchors) {
                if (a == i || a < 0 || a >= n) continue;
                if (by_class && cls[a] != cls[i]) continue;
                const double p = T > 0 ? shared_leaf_fraction(leaves, n, T, i, a) : 0.0f;
                s += p * p;
            }
            raw[i] = s > 1e-10 ? static_cast<float>(numerator / s) : numerator * 1e10f;
        }
    } else {
        const float numerator = static_cast<float>(n - 1);
        const float fixed = static_cast<float>(n) * 1e10f;
        const bool parallel = int64_t{n} * T >= kParallelWork;
#pragma omp parallel num_threads(team_threads()) if (parallel)
        {
            // Per-thread dense counts plus the list of samples met: the same
            // sums as a hash map, in first-met order.
            std::vector<int32_t> count(static_cast<size_t>(n), 0);
            std::vector<int32_t> met;
#pragma omp for schedule(dynamic, 1)
            for (int32_t i = 0; i < n; ++i) {
                if (stop.requested()) continue;
                if (T < 1) {
                    raw[i] = fixed;
                    continue;
                }
                met.clear();
                for (int64_t t = 0; t < T; ++t) {
                    const auto& map = inverted_leaf_index_[static_cast<size_t>(t)];
                    const auto it = map.find(leaves[t * n + i]);
                    if (it == map.end()) continue;
                    for (int32_t j : it->second) {
                        if (j == i || (by_class && cls[j] != cls[i])) continue;
                        if (count[j]++ == 0) met.push_back(j);
                    }
                }
                // Double sums: a sample may share leaves with millions of others.
                double s = 0.0;
                for (int32_t j : met) {
                    const double p = static_cast<float>(count[j]) / static_cast<float>(T);
                    s += p * p;
                    count[j] = 0;
                }
                raw[i] = (!met.empty() && s > 1e-10) ? static_cast<float>(numerator / s) : fixed;
            }
        }
    }

    stop.throw_if_stopped();
    outlier_anchors_ = std::move(anchors);
    outlier_scores_.assign(static_cast<size_t>(n), 0.0f);
    if (by_class) {
        std::map<int32_t, std::vector<int32_t>> groups;
        for (int32_t i = 0; i < n; ++i) groups[cls[i]].push_back(i);
        for (const auto& g : groups) normalise_group(raw, g.second, outlier_scores_);
    } else {
        std::vector<int32_t> all(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) all[i] = i;
        normalise_group(raw, all, outlier_scores_);
    }
    return outlier_scores_;
}

std::vector<std::pair<int32_t, float>> RandomForest::compute_outliers(int32_t k,
                                                                      const std::string& mode,
                                                                      int32_t n_anchors) {
    const std::vector<float> scores = compute_outlier_scores(mode, n_anchors);
    std::vector<std::pair<int32_t, float>> ranked;
    ranked.reserve(scores.size());
    for (size_t i = 0; i < scores.size(); ++i) {
        ranked.emplace_back(static_cast<int32_t>(i), scores[i]);
    }
    std::sort(ranked.begin(), ranked.end(),
              [](const std::pair<int32_t, float>& a, const std::pair<int32_t, float>& b) {
                  return a.second > b.second;
              });
    const int64_t keep = std::min<int64_t>(k, static_cast<int64_t>(ranked.size()));
    // A negative k ends in the library's length error.
    ranked.resize(static_cast<size_t>(keep));
    return ranked;
}

}  // namespace rf
