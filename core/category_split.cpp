#include "category_split.hpp"

#include <algorithm>
#include <cstddef>

namespace rf {

void CategoryClassTable::reset(int32_t ncat_, int32_t nclass_) {
    ncat = ncat_;
    nclass = nclass_;
    weight.assign(static_cast<size_t>(ncat) * static_cast<size_t>(nclass), 0.0);
    count.assign(static_cast<size_t>(ncat), 0);
    rest.assign(static_cast<size_t>(nclass), 0.0);
    rest_count = 0;
}

void CategoryMomentTable::reset(int32_t ncat_) {
    ncat = ncat_;
    w.assign(static_cast<size_t>(ncat), 0.0);
    s1.assign(static_cast<size_t>(ncat), 0.0);
    s2.assign(static_cast<size_t>(ncat), 0.0);
    count.assign(static_cast<size_t>(ncat), 0);
    rest_w = rest_s1 = rest_s2 = 0.0;
    rest_count = 0;
}

bool gini_split_score(GiniRule rule, const double* left, double L, const double* right, double R,
                      int32_t nclass, double& score) {
    if (rule == GiniRule::Histogram) {
        if (!(L >= 1.0 && R >= 1.0)) return false;
        double sl = 0.0, sr = 0.0;
        for (int32_t c = 0; c < nclass; ++c) {
            const double a = left[c] / L;
            const double b = right[c] / R;
            sl += a * a;
            sr += b * b;
        }
        const double g = ((1.0 - sl) * L + R * (1.0 - sr)) / (L + R);
        score = 2.0 - g;
        return true;
    }
    if (!(std::min(L, R) > 1e-5)) return false;
    double ql = 0.0, qr = 0.0;
    for (int32_t c = 0; c < nclass; ++c) {
        ql += left[c] * left[c];
        qr += right[c] * right[c];
    }
    score = ql / L + qr / R;
    return true;
}

namespace {

constexpr int32_t kRestItem = -1;

// Present categories (at least one member), in ascending category order.
template <class Table>
std::vector<int32_t> present_categories(const Table& t) {
    std::vector<int32_t> present;
    for (int32_t k = 0; k < t.ncat; ++k)
        if (t.count[static_cast<size_t>(k)] > 0) present.push_back(k);
    return present;
}

// Orders categories by key, ties by category index, so the order never
// depends on the sort's tie handling.
void order_by_key(std::vector<int32_t>& cats, const std::vector<double>& key) {
    std::vector<size_t> pos(cats.size());
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = i;
    std::sort(pos.begin(), pos.end(), [&](size_t a, size_t b) {
        if (key[a] < key[b]) return true;
        if (key[b] < key[a]) return false;
        return cats[a] < cats[b];
    });
    std::vector<int32_t> out(cats.size());
    for (size_t i = 0; i < pos.size(); ++i) out[i] = cats[pos[i]];
    cats.swap(out);
}

class ClassSubsetScorer {
public:
    ClassSubsetScorer(const CategoryClassTable& t, GiniRule rule)
        : t_(t), rule_(rule), left_(static_cast<size_t>(t.nclass)),
          right_(static_cast<size_t>(t.nclass)), total_(static_cast<size_t>(t.nclass), 0.0) {
        for (int32_t k = 0; k < t.ncat; ++k)
            for (int32_t c = 0; c < t.nclass; ++c) total_[c] += row(k)[c];
        for (int32_t c = 0; c < t.nclass; ++c) total_[c] += t.rest[static_cast<size_t>(c)];
    }

    const double* row(int32_t k) const {
        return t_.weight.data() + static_cast<size_t>(k) * static_cast<size_t>(t_.nclass);
    }

    void clear_left() { std::fill(left_.begin(), left_.end(), 0.0); }
    void add_left(int32_t k) {
        const double* r = row(k);
        for (int32_t c = 0; c < t_.nclass; ++c) left_[c] += r[c];
    }
    void add_rest_left() {
        for (int32_t c = 0; c < t_.nclass; ++c) left_[c] += t_.rest[static_cast<size_t>(c)];
    }
    void remove_left(int32_t k) {
        const double* r = row(k);
        for (int32_t c = 0; c < t_.nclass; ++c) left_[c] -= r[c];
    }

    // Scores the current left set; keeps it when strictly better.
    void offer(const CategorySet& set, CategorySplit& best) { offer_as(set, best); }

    // Scores the current left set but records its complement among the
    // present categories (the same partition with the sides exchanged).
    void offer_complement(const CategorySet& set, const std::vector<int32_t>& present,
                          CategorySplit& best) {
        CategorySet comp;
        for (int32_t k : present)
            if (!set.test(static_cast<size_t>(k))) comp.set(static_cast<size_t>(k));
        offer_as(comp, best);
    }

private:
    void offer_as(const CategorySet& recorded, CategorySplit& best) {
        double L = 0.0, R = 0.0;
        for (int32_t c = 0; c < t_.nclass; ++c) {
            right_[c] = total_[c] - left_[c];
            L += left_[c];
            R += right_[c];
        }
        double score = 0.0;
        if (!gini_split_score(rule_, left_.data(), L, right_.data(), R, t_.nclass, score)) return;
        if (!best.found || score > best.score) {
            best.found = true;
            best.score = score;
            best.goleft = recorded;
        }
    }

    const CategoryClassTable& t_;
    GiniRule rule_;
    std::vector<double> left_, right_, total_;
};

}  // namespace

CategorySplit best_category_split_classification(const CategoryClassTable& t, GiniRule rule,
                                                 MtState& rng) {
    CategorySplit best;
    if (t.nclass < 1 || t.ncat < 1) return best;
    std::vector<int32_t> present = present_categories(t);
    if (present.empty()) return best;
    ClassSubsetScorer scorer(t, rule);
    scorer.clear_left();
    CategorySet set;

    if (t.nclass == 2) {
        // Two classes: the best split is a prefix of the categories ordered by
        // their share of class 1. Members outside the table form one more
        // item of that order; as they must stay right, a prefix holding them
        // is taken by its complement (the same split).
        std::vector<int32_t> items = present;
        if (t.rest_count > 0) items.push_back(kRestItem);
        std::vector<double> share(items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            const double* r = items[i] == kRestItem ? t.rest.data() : scorer.row(items[i]);
            const double tot = r[0] + r[1];
            share[i] = tot > 0.0 ? r[1] / tot : 0.0;
        }
        order_by_key(items, share);
        bool rest_in_prefix = false;
        for (size_t i = 0; i + 1 < items.size(); ++i) {
            if (items[i] == kRestItem) {
                rest_in_prefix = true;
                scorer.add_rest_left();
            } else {
                scorer.add_left(items[i]);
                set.set(static_cast<size_t>(items[i]));
            }
            if (!rest_in_prefix) {
                scorer.offer(set, best);
            } else {
                scorer.offer_complement(set, present, best);
            }
        }
        return best;
    }

    // With members outside every category, all present categories may go
    // left together; otherwise the last one stays right (a subset and its
    // complement are the same split).
    const int32_t P = static_cast<int32_t>(present.size());
    const int32_t bits = t.rest_count > 0 ? P : P - 1;
    if (bits < 1) return best;
    if (bits <= kExhaustiveCategoryBits) {
        // Gray-code order: one category changes side per step.
        const uint32_t limit = 1u << bits;
        for (uint32_t i = 1; i < limit; ++i) {
            int32_t b = 0;
            while (((i >> b) & 1u) == 0u) ++b;
            const int32_t k = present[static_cast<size_t>(b)];
            if (set.test(static_cast<size_t>(k))) {
                set.reset(static_cast<size_t>(k));
                scorer.remove_left(k);
            } else {
                set.set(static_cast<size_t>(k));
                scorer.add_left(k);
            }
            scorer.offer(set, best);
        }
        return best;
    }
    const int32_t words = (bits + 31) / 32;
    std::vector<uint32_t> draw(static_cast<size_t>(words));
    for (int32_t trial = 0; trial < kRandomCategorySubsets; ++trial) {
        for (int32_t w = 0; w < words; ++w) draw[static_cast<size_t>(w)] = rng.next_u32();
        set.reset();
        scorer.clear_left();
        for (int32_t b = 0; b < bits; ++b) {
            if ((draw[static_cast<size_t>(b / 32)] >> (b % 32)) & 1u) {
                const int32_t k = present[static_cast<size_t>(b)];
                set.set(static_cast<size_t>(k));
                scorer.add_left(k);
            }
        }
        scorer.offer(set, best);
    }
    return best;
}

CategorySplit best_category_split_regression(const CategoryMomentTable& t, double min_side,
                                             double divisor) {
    CategorySplit best;
    if (t.ncat < 1) return best;
    std::vector<int32_t> present = present_categories(t);
    if (present.empty()) return best;
    // Members outside the table form one more item of the order; a prefix
    // holding them is recorded by its complement.
    std::vector<int32_t> items = present;
    if (t.rest_count > 0) items.push_back(kRestItem);
    auto w_of = [&](int32_t k) { return k == kRestItem ? t.rest_w : t.w[static_cast<size_t>(k)]; };
    auto s1_of = [&](int32_t k) { return k == kRestItem ? t.rest_s1 : t.s1[static_cast<size_t>(k)]; };
    auto s2_of = [&](int32_t k) { return k == kRestItem ? t.rest_s2 : t.s2[static_cast<size_t>(k)]; };
    std::vector<double> mean(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const double w = w_of(items[i]);
        mean[i] = w > 0.0 ? s1_of(items[i]) / w : 0.0;
    }
    order_by_key(items, mean);

    double W = 0.0, S1 = 0.0, S2 = 0.0;
    for (int32_t k : items) {
        W += w_of(k);
        S1 += s1_of(k);
        S2 += s2_of(k);
    }
    double wl = 0.0, s1l = 0.0, s2l = 0.0;
    CategorySet set;
    bool rest_in_prefix = false;
    for (size_t i = 0; i + 1 < items.size(); ++i) {
        const int32_t k = items[i];
        wl += w_of(k);
        s1l += s1_of(k);
        s2l += s2_of(k);
        if (k == kRestItem) {
            rest_in_prefix = true;
        } else {
            set.set(static_cast<size_t>(k));
        }
        const double wr = W - wl, s1r = S1 - s1l, s2r = S2 - s2l;
        if (!(wl >= min_side && wr >= min_side)) continue;
        const double vl = s2l / wl - (s1l / wl) * (s1l / wl);
        const double vr = s2r / wr - (s1r / wr) * (s1r / wr);
        const double div = divisor > 0.0 ? divisor : (wl + wr);
        const double crit = (vl * wl + vr * wr) / div;
        if (!best.found || crit < best.score) {
            best.found = true;
            best.score = crit;
            if (!rest_in_prefix) {
                best.goleft = set;
            } else {
                best.goleft.reset();
                for (int32_t c : present)
                    if (!set.test(static_cast<size_t>(c))) best.goleft.set(static_cast<size_t>(c));
            }
        }
    }
    return best;
}

}  // namespace rf
