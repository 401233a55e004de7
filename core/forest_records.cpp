#include "forest_records.hpp"

#include <algorithm>

#include "random_forest.hpp"

namespace rf {

NodeArrays forest_node_arrays(RandomForest& f) {
    const RandomForestConfig& c = f.config_;
    NodeArrays nodes;
    nodes.treemap = f.treemap_.data();
    nodes.nodestatus = f.nodestatus_.data();
    nodes.xbestsplit = f.xbestsplit_.data();
    nodes.bestvar = f.bestvar_.data();
    nodes.nodeclass = f.nodeclass_.data();
    nodes.catgoleft = f.catgoleft_.data();
    nodes.node_counts = f.tree_node_counts_.data();
    nodes.maxnode = std::max(c.maxnode, 0);
    nodes.maxcat = std::max(c.maxcat, 0);
    nodes.tnodewt = f.tnodewt_.data();
    nodes.nodepred = c.task_type == TaskType::REGRESSION ? f.nodepred_.data() : nullptr;
    return nodes;
}

}  // namespace rf
