// One tree's private state while it grows on the CPU, so that several trees
// can grow at once: growing writes only this record and the tree's own
// slices of the forest (node arrays, its leaf-assignment column, its RF-GAP
// slot); everything shared is added by merge_tree, one tree at a time in
// tree order, which keeps every floating-point sum in the sequential order.
#pragma once

#include <cstdint>
#include <vector>

namespace rf {

class RandomForest;

struct TreeWork {
    int32_t tree = -1;
    int32_t seed = 0;  // the tree's seed (iseed + tree)
    int32_t ninbag = 0;
    int32_t noob = 0;
    int32_t node_count = 0;
    // Bootstrap and out-of-bag walk (nsample each).
    std::vector<float> win;
    std::vector<int32_t> nin, jinbag, joob, jtr, nodextr;
    // Permutation importance of this tree (zeroed by the routines).
    bool has_importance = false;
    std::vector<float> qimp, qimpm, avimp, sqsd, pred;
    // Proximity importance of this tree (nsample x mdim, zeroed per tree).
    bool has_proximity_importance = false;
    std::vector<float> proximity_importance;
    // Scratch of the proximity update.
    std::vector<int32_t> term_rank, pos, sample_rank, grouped;

    // Sizes every array for the forest's counts and switches.
    void size_for(const RandomForest& f);
};

// Creates what growing needs before the first tree and must not be created
// while trees grow: scaled regression targets, the out-of-bag tree lists,
// the RF-GAP slots and the proximity matrix.
void prepare_tree_growth(RandomForest& f, int32_t first_tree);

// Grows tree t (bootstrap seeded from t, split search and importance partners
// from `seed`) into its node slices and `w`. Safe to run for different trees
// at once.
void grow_tree_into(RandomForest& f, int32_t t, int32_t seed, TreeWork& w);

// Adds tree w.tree's out-of-bag counts, votes or sums, lists, importance and
// proximity to the forest, and leaves its work arrays in the forest's own
// (as after growing it alone). `last` also rebuilds the in-bag sorted index.
void merge_tree(RandomForest& f, const TreeWork& w, bool last);

// The last tree's in-bag order of every feature (inbag_sorted_index_, sized
// here) from its in-bag counts, after a dense CPU fit (from the bins or the
// presort) or a one-tree grow_tree. No step of a fit reads it, so the fits
// leave it to be built on request.
void build_last_inbag_index(RandomForest& f, const int32_t* nin);

// Grows every tree of the forest on the CPU, several at once, with results
// identical to growing them one after another (progress reported in order
// from the calling thread).
void grow_forest(RandomForest& f);

}  // namespace rf
