#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "fit_common.hpp"
#include "random_forest.hpp"

namespace rf {

void RandomForest::encode_labels(const int32_t* labels) {
    const int32_t n = config_.nsample;
    if (n < 1 || labels == nullptr) {
        throw std::runtime_error("encode_labels: there are no labels to encode");
    }
    // Class indices follow the ascending order of the distinct labels.
    std::vector<int32_t> distinct(labels, labels + n);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

    index_to_label_ = distinct;
    config_.nclass = static_cast<int32_t>(distinct.size());
    label_to_index_.clear();
    for (size_t k = 0; k < distinct.size(); ++k) {
        label_to_index_[distinct[k]] = static_cast<int32_t>(k);
    }

    auto index_of = [&distinct](int32_t label) {
        return static_cast<int32_t>(std::lower_bound(distinct.begin(), distinct.end(), label) -
                                    distinct.begin());
    };
    cl_.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) cl_[i] = index_of(labels[i]);

    const size_t stored = std::min(y_train_classification_.size(), static_cast<size_t>(n));
    for (size_t i = 0; i < stored; ++i) {
        const auto it = label_to_index_.find(y_train_classification_[i]);
        if (it != label_to_index_.end()) y_train_classification_[i] = it->second;
    }

    if (config_.mtry == 0) {
        config_.mtry = std::max(1, static_cast<int32_t>(std::sqrt(static_cast<float>(config_.mdim))));
    }

    // The forest was built for the configured class count; the votes and
    // class tables must match the count found here before any tree grows.
    fit_detail::size_class_arrays(*this);
}

}  // namespace rf
