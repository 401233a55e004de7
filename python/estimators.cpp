// Life cycle of the estimator wrappers and the accessors of the forest's
// sizes, task and OOB error.
#include "estimators.hpp"

#include <memory>
#include <stdexcept>
#include <string>

namespace rf {

EstimatorWrapper::~EstimatorWrapper() {
    // A bar left by an interrupted fit goes first; the forest's progress
    // callback refers back to this wrapper.
    progress_bar = pybind11::none();
    forest.reset();
}

std::shared_ptr<RandomForest> EstimatorWrapper::fitted(const char* method) const {
    if (!forest) {
        throw std::runtime_error(std::string("Model must be fitted before calling ") + method +
                                 "()");
    }
    return forest;
}

int32_t EstimatorWrapper::get_n_samples() const {
    return fitted("get_n_samples")->config_.nsample;
}

int32_t EstimatorWrapper::get_n_features() const {
    return fitted("get_n_features")->config_.mdim;
}

int32_t EstimatorWrapper::get_n_classes() const {
    return fitted("get_n_classes")->config_.nclass;
}

TaskType EstimatorWrapper::get_task_type() const {
    return fitted("get_task_type")->config_.task_type;
}

float EstimatorWrapper::get_oob_error() const {
    return fitted("get_oob_error")->oob_error_;
}

void EstimatorWrapper::check_mtry_against(int32_t cols) const {
    if (!mtry_given || config.mtry <= cols) return;
    throw pybind11::value_error(mtry_above_features(config.mtry, cols));
}

}  // namespace rf
