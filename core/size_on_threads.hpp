// Per-thread records (work arrays, scratch) sized by the threads that use
// them: zeroing them one after another on the calling thread costs as much
// as a small fit's set-up, mostly in first-touch page faults.
#pragma once

#include <omp.h>

#include <cstdint>
#include <exception>
#include <vector>

namespace rf {

// Runs size(records[r]) for every record, spread over `threads`; a failure
// (out of memory) is thrown after the region, the first in record order.
template <class Record, class Size>
void size_on_threads(std::vector<Record>& records, int32_t threads, const Size& size) {
    const int64_t count = static_cast<int64_t>(records.size());
    std::vector<std::exception_ptr> failed(records.size());
#pragma omp parallel for schedule(static, 1) num_threads(threads) if (threads > 1 && count > 1)
    for (int64_t r = 0; r < count; ++r) {
        try {
            size(records[static_cast<size_t>(r)]);
        } catch (...) {
            failed[static_cast<size_t>(r)] = std::current_exception();
        }
    }
    for (const std::exception_ptr& e : failed)
        if (e) std::rethrow_exception(e);
}

}  // namespace rf
