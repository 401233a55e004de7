// The forest's arrays as the records the growing steps pass around.
#pragma once

#include "node_arrays.hpp"

namespace rf {

class RandomForest;

// The forest's node arrays as one record of config.ntree trees (tree t at
// t * maxnode); nodepred only for regression. Pointers into the forest's
// vectors: valid until they are resized.
NodeArrays forest_node_arrays(RandomForest& f);

}  // namespace rf
