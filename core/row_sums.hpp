// Sums over the rows of a fit, which reach tens of millions of terms. A
// float running sum rounds every term to the spacing of the sum so far (1
// past 2^24, 2 past 2^25), so such sums add in double: at 20 million terms
// each keeps its value to about 2^-29 of the total.
#pragma once

#include <cstdint>

namespace rf {

// Squared differences of predictions from their targets, and how many.
class SquaredErrorSum {
public:
    // The difference is the row's own float term; its square is exact in double.
    void add(float difference) {
        const double d = static_cast<double>(difference);
        sum_ += d * d;
        ++count_;
    }
    double sum() const { return sum_; }
    int64_t count() const { return count_; }
    // The mean squared difference; 0 without terms.
    float mean() const {
        return count_ > 0 ? static_cast<float>(sum_ / static_cast<double>(count_)) : 0.0f;
    }

private:
    double sum_ = 0.0;
    int64_t count_ = 0;
};

}  // namespace rf
