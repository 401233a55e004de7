// Inverted leaf index and top-k similarity on hand-made leaf tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <vector>

#include "random_forest.hpp"

namespace {

// Sets just enough for an object that is never fitted: the tests write the leaf and OOB tables
// themselves, with sizes that must match nsample and ntree. The node numbers they use stay below
// maxnode.
rf::RandomForestConfig small_config(int n, int T) {
    rf::RandomForestConfig c;
    c.nsample = n;
    c.ntree = T;
    c.mdim = 2;
    c.maxnode = 7;
    c.compute_importance = false;
    c.compute_leaf_assignments = true;
    return c;
}

// The query q = last sample is out of bag in every tree; sample j shares its
// leaf (node 1) in the first shared[j] trees and sits in node 2 otherwise.
// One extra tree holds q alone, so q's own count is the largest.
std::unique_ptr<rf::RandomForest> forest_with_counts(const std::vector<int>& shared) {
    const int n = static_cast<int>(shared.size()) + 1;
    // The extra tree comes from the + 1. The list must not be empty, because the result of
    // max_element is dereferenced.
    const int T = *std::max_element(shared.begin(), shared.end()) + 1;
    auto f = std::make_unique<rf::RandomForest>(small_config(n, T));
    f->leaf_assignments_.assign(static_cast<size_t>(n) * T, 2);
    f->oob_trees_.assign(n, {});
    for (int t = 0; t < T; ++t) {
        f->leaf_assignments_[t * n + (n - 1)] = 1;
        for (int j = 0; j + 1 < n; ++j) {
            // For shared {1, 2, 2, 3} there are 4 trees: sample 0 joins the query in tree 0 only,
            // sample 3 in trees 0 to 2, and in tree 3 the query is alone.
            if (t < shared[j]) f->leaf_assignments_[t * n + j] = 1;
        }
        // Only the query gets OOB trees; every other sample keeps an empty list and so has no
        // answer of its own.
        f->oob_trees_[n - 1].push_back(t);
    }
    return f;
}

std::vector<int> indices(const std::vector<rf::SimilarSample>& r) {
    std::vector<int> out;
    for (const auto& s : r) out.push_back(s.index);
    return out;
}

struct TieCase {
    std::vector<int> shared;
    int k;
    std::vector<int> expected;
};

// Ties follow the heap moves of the partial sort, not the index order. The
// expected orders come from a Python transcription of libstdc++'s
// make_heap / __adjust_heap / sort_heap.
TEST(TopKSimilar, TieOrderOfHeapPartialSort) {
    // Counts {1, 2, 2, 3} show the effect of k: samples 1 and 2 tie, yet k = 2 keeps sample 2
    // while k = 10 lists 1 before 2. A k above the number of candidates returns all of them.
    const TieCase cases[] = {
        {{1, 2, 2, 3}, 2, {3, 2}},
        {{1, 2, 2}, 3, {2, 1, 0}},
        {{5, 5}, 1, {0}},
        {{1, 2, 2, 3}, 10, {3, 1, 2, 0}},
        {{3, 1, 3, 2}, 4, {2, 0, 3, 1}},
    };
    for (const auto& tc : cases) {
        for (bool with_index : {false, true}) {
            auto f = forest_with_counts(tc.shared);
            // The index is built from the leaf table, so this must follow the filling done by
            // forest_with_counts.
            if (with_index) f->build_inverted_leaf_index();
            const int q = static_cast<int>(tc.shared.size());
            const auto r = f->get_top_k_similar(q, tc.k, true);
            EXPECT_EQ(indices(r), tc.expected) << "k=" << tc.k << " index=" << with_index;
            const float T = static_cast<float>(f->config_.ntree);
            for (const auto& s : r) {
                // The query is out of bag in all T trees, so similarity is shared leaves over T.
                // With counts {5, 5}, T is 6 and the expected value is 5/6.
                EXPECT_FLOAT_EQ(s.similarity, static_cast<float>(tc.shared[s.index]) * (1.0f / T));
            }
        }
    }
}

TEST(TopKSimilar, IncludingSelfPutsQueryFirstWithOne) {
    auto f = forest_with_counts({1, 2, 2, 3});
    const auto r = f->get_top_k_similar(4, 3, false);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].index, 4);
    // The query shares its leaf with itself in all 4 trees, giving 4 / 4, while sample 3 follows
    // with 3 / 4. The third place is a tie between samples 1 and 2 and is left unchecked.
    EXPECT_FLOAT_EQ(r[0].similarity, 1.0f);
    EXPECT_EQ(r[1].index, 3);
}

TEST(TopKSimilar, EmptyAnswers) {
    auto f = forest_with_counts({1, 2, 2, 3});
    EXPECT_TRUE(f->get_top_k_similar(-1, 3, true).empty());
    // The forest has five samples, so 5 is the first index past the end.
    EXPECT_TRUE(f->get_top_k_similar(5, 3, true).empty());
    EXPECT_TRUE(f->get_top_k_similar(0, 3, true).empty());  // never out of bag
    EXPECT_TRUE(f->get_top_k_similar(4, 0, true).empty());
    // A negative k is an error, unlike k = 0, which is a valid request for nothing.
    EXPECT_THROW(f->get_top_k_similar(4, -1, true), std::length_error);

    // The table is cleared last because the checks above need it. Without it a query quietly
    // returns nothing, whereas building the index throws.
    f->leaf_assignments_.clear();
    EXPECT_TRUE(f->get_top_k_similar(4, 3, true).empty());
    try {
        f->build_inverted_leaf_index();
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Cannot build inverted leaf index: leaf assignments not available. Set "
                     "compute_leaf_assignments=True when creating the model.");
    }
}

TEST(InvertedLeafIndex, ListsEverySampleOncePerTreeAscending) {
    const int n = 9;
    const int T = 4;
    auto f = std::make_unique<rf::RandomForest>(small_config(n, T));
    f->leaf_assignments_.resize(n * T);
    for (int t = 0; t < T; ++t) {
        // Samples fall into nodes 3 to 5. In tree 2 the factor is 3, so every sample lands in node
        // 3 and the index has a tree with a single occupied leaf.
        for (int j = 0; j < n; ++j) f->leaf_assignments_[t * n + j] = static_cast<int16_t>((j * (t + 1)) % 3 + 3);
    }
    f->build_inverted_leaf_index();
    ASSERT_TRUE(f->inverted_index_built_);
    ASSERT_EQ(f->inverted_leaf_index_.size(), static_cast<size_t>(T));
    for (int t = 0; t < T; ++t) {
        size_t total = 0;
        for (const auto& entry : f->inverted_leaf_index_[t]) {
            EXPECT_TRUE(std::is_sorted(entry.second.begin(), entry.second.end()));
            for (int j : entry.second) EXPECT_EQ(f->leaf_assignments_[t * n + j], entry.first);
            total += entry.second.size();
        }
        // Each sample has one leaf per tree, so the list sizes of a tree must add up to n.
        EXPECT_EQ(total, static_cast<size_t>(n));
    }
}

// Random leaves and OOB lists: the index and the scan give the same answers.
TEST(TopKSimilar, SameAnswersWithAndWithoutIndex) {
    const int n = 40;
    const int T = 15;
    std::mt19937 gen(5);
    rf::RandomForest scan(small_config(n, T));
    scan.leaf_assignments_.resize(n * T);
    scan.oob_trees_.assign(n, {});
    for (int t = 0; t < T; ++t) {
        for (int j = 0; j < n; ++j) {
            scan.leaf_assignments_[t * n + j] = static_cast<int16_t>(1 + gen() % 5);
            // Trees are visited in ascending order, so each OOB list is sorted. About a third of
            // the trees enter a sample's list, and a list may stay empty.
            if (gen() % 3 == 0) scan.oob_trees_[j].push_back(t);
        }
    }
    rf::RandomForest indexed(small_config(n, T));
    // Both objects get the same tables, so the index is the only difference between them.
    indexed.leaf_assignments_ = scan.leaf_assignments_;
    indexed.oob_trees_ = scan.oob_trees_;
    indexed.build_inverted_leaf_index();
    for (int q = 0; q < n; ++q) {
        for (bool exclude : {true, false}) {
            // Asking for k = n compares the full ranking, including the order of ties and not only
            // the best few.
            const auto a = scan.get_top_k_similar(q, n, exclude);
            const auto b = indexed.get_top_k_similar(q, n, exclude);
            // The sizes must match before the loop, which reads b at the positions of a.
            ASSERT_EQ(a.size(), b.size());
            for (size_t i = 0; i < a.size(); ++i) {
                EXPECT_EQ(a[i].index, b[i].index);
                EXPECT_EQ(a[i].similarity, b[i].similarity);
            }
        }
    }
}

}  // namespace
