// The memory check of full proximity matrices: which fits need the matrix,
// and the MemoryError text that names its size and the ways out.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fit_common.hpp"
#include "host_memory.hpp"

namespace {

using rf::TaskType;

// What the check said: "" when it let the fit through.
std::string refusal(const rf::RandomForestConfig& c, int64_t rows) {
    try {
        rf::fit_detail::require_proximity_memory(c, rows);
    } catch (const rf::HostMemoryShortage& e) {
        return e.what();
    }
    return "";
}

TEST(HostMemory, ProximityMatrixTooLargeForAnyMachineIsRefused) {
    // 10 million rows: 800 TB for one float64 matrix.
    constexpr int64_t kRows = 10000000;
    struct Case {
        const char* name;
        TaskType task;
        bool proximity, gpu, qlora, rfgap;
        bool refused;
        const char* says;
    };
    const Case cases[] = {
        {"no proximity", TaskType::CLASSIFICATION, false, false, false, false, false, ""},
        {"CPU", TaskType::CLASSIFICATION, true, false, true, false, true,
         "the 10000000 x 10000000 proximity matrix: it needs 1490116.12 GB (float64, two copies"},
        {"unsupervised", TaskType::UNSUPERVISED, true, false, false, false, true,
         "proximity matrix (real and synthetic rows)"},
        {"GPU full matrix", TaskType::REGRESSION, true, true, false, false, true,
         "Fit with compute_proximity=False, or with use_gpu=True and use_qlora=True"},
        {"GPU low-rank store", TaskType::CLASSIFICATION, true, true, true, false, false, ""},
        {"RF-GAP on the low-rank path", TaskType::CLASSIFICATION, true, true, true, true, true,
         "it needs 745058.06 GB and only"},
        {"RF-GAP advice", TaskType::CLASSIFICATION, true, false, false, true, true,
         "or with use_rfgap=False and with use_gpu=True and use_qlora=True"},
    };
    for (const Case& k : cases) {
        rf::RandomForestConfig c;
        c.task_type = k.task;
        c.compute_proximity = k.proximity;
        c.use_gpu = k.gpu;
        c.use_qlora = k.qlora;
        c.use_rfgap = k.rfgap;
        const std::string msg = refusal(c, kRows);
        EXPECT_EQ(!msg.empty(), k.refused) << k.name << ": " << msg;
        EXPECT_NE(msg.find(k.says), std::string::npos) << k.name << ": " << msg;
    }
    // A small matrix passes on any machine.
    rf::RandomForestConfig c;
    c.compute_proximity = true;
    EXPECT_EQ(refusal(c, 100), "");
}

}  // namespace
