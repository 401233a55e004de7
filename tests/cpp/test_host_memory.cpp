// The memory checks made before a fit allocates: full proximity matrices
// (which fits need the matrix, and the MemoryError text that names its size
// and the ways out) and the rest of a fit's arrays.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fit_common.hpp"
#include "fit_footprint.hpp"
#include "host_memory.hpp"
#include "random_forest.hpp"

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

// A forest whose arrays no machine holds is refused when it is made, before
// any array exists, naming the keywords behind the size; the products
// saturate rather than wrap to something small.
TEST(HostMemory, ForestTooLargeForAnyMachineIsRefusedWhenMade) {
    constexpr int32_t kMax = 2147483647;
    struct Case {
        const char* name;
        void (*set)(rf::RandomForestConfig&);
        const char* says;
    };
    const Case cases[] = {
        {"trees", [](rf::RandomForestConfig& c) { c.ntree = kMax; },
         "node arrays: ntree (2147483647) x maxnode (2001) x 32 bytes"},
        {"category tables", [](rf::RandomForestConfig& c) { c.ntree = 1000000; c.maxcat = kMax; },
         "go-left tables of categorical splits: ntree (1000000) x maxnode (2001) x maxcat "
         "(2147483647) x 4 bytes"},
        {"wrapping product",
         [](rf::RandomForestConfig& c) {
             c.ntree = kMax;
             c.maxnode = rf::kMaxNodeLimit;
             c.maxcat = kMax;
         },
         "(18446744073709551615 bytes)"},
        {"local importance",
         [](rf::RandomForestConfig& c) {
             c.nsample = kMax;
             c.mdim = kMax;
             c.compute_local_importance = true;
         },
         "local importance (compute_local_importance): X's rows (2147483647) x X's columns "
         "(2147483647)"},
        {"classes", [](rf::RandomForestConfig& c) { c.nclass = kMax; },
         "class populations of the nodes: maxnode (2001) x classes in y (2147483647) x 4 bytes"},
        {"synthetic rows",
         [](rf::RandomForestConfig& c) {
             c.task_type = TaskType::UNSUPERVISED;
             c.mdim = 1000000;
             c.mtry = 1;
             c.synthetic_ratio = 2.1e6f;
         },
         "X's rows and their synthetic rows by synthetic_ratio (2100001000)"},
    };
    for (const Case& k : cases) {
        rf::RandomForestConfig c;
        k.set(c);
        try {
            rf::RandomForest f(c);
            ADD_FAILURE() << k.name << ": not refused";
        } catch (const rf::HostMemoryShortage& e) {
            const std::string msg = e.what();
            EXPECT_EQ(msg.rfind("Not enough memory for this fit: its arrays need ", 0), 0u) << msg;
            EXPECT_NE(msg.find(k.says), std::string::npos) << k.name << ": " << msg;
        }
    }
    // The default forest passes on any machine.
    rf::RandomForestConfig c;
    EXPECT_NO_THROW(rf::require_fit_memory(c, false));
}

}  // namespace
