// The imputation report: byte widths, row limit and the overflow line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cuda/impute/rf_impute.hpp"

namespace {

using rf::cuda::format_imputation_report;
using rf::cuda::ImputeColumnStats;
using rf::cuda::ImputeResult;

// n x m result whose columns `with_missing` each lost 5 cells and were refined.
ImputeResult result_with(int32_t n, int32_t m, const std::vector<int32_t>& with_missing) {
    ImputeResult r;
    r.n_samples = n;
    r.n_features = m;
    r.method = "median";
    r.on_gpu = true;
    r.iterations = 2;
    r.column_stats.resize(static_cast<size_t>(m));
    for (int32_t j = 0; j < m; ++j) {
        r.column_stats[j].column = j;
        r.column_stats[j].fill_method = "median";
    }
    for (int32_t j : with_missing) {
        r.column_stats[j].missing_before = 5;
        r.column_stats[j].rf_refined = true;
        r.missing_before += 5;
    }
    r.features_with_missing = static_cast<int32_t>(with_missing.size());
    r.initial_time = 0.25;
    r.refinement_time = 1.25;
    r.total_time = 1.5;
    return r;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int table_rows(const std::string& text) {
    int rows = 0;
    for (const std::string& line : lines_of(text))
        if (line.find(" │ ") != std::string::npos && line.find("Col") == std::string::npos) ++rows;
    return rows;
}

TEST(ImputationReport, OneRefinedColumnGolden) {
    const char* expected =
        "\n"
        "╔══════════════════════════════════════════════════════════════════════╗\n"
        "║                       KAV IMPUTATION RESULTS                         ║\n"
        "╠══════════════════════════════════════════════════════════════════════╣\n"
        "║ Dataset:          20 samples ×      5 features                    ║\n"
        "║ Method:         median (GPU) [dense]                ║\n"
        "║ Iterations:   2                                                ║\n"
        "╠══════════════════════════════════════════════════════════════════════╣\n"
        "║                         MISSING VALUES                               ║\n"
        "╠══════════════════════════════════════════════════════════════════════╣\n"
        "║ BEFORE:              5 (  5.00%)                            ║\n"
        "║ AFTER:               0 (  0.00%)                            ║\n"
        "║ Features with missing:     1                                    ║\n"
        "╠══════════════════════════════════════════════════════════════════════╣\n"
        "║  Col  │  Type   │ Missing Before │ Fill Method │ RF Refined │ After ║\n"
        "╠═══════╪═════════╪════════════════╪═════════════╪════════════╪═══════╣\n"
        "║     1 │     num │              5 │      median │        yes │     0 ║\n"
        "╠══════════════════════════════════════════════════════════════════════╣\n"
        "║                            TIMING                                    ║\n"
        "╠══════════════════════════════════════════════════════════════════════╣\n"
        "║ Initial imputation:    0.250 sec                                ║\n"
        "║ RF refinement:         1.250 sec                                ║\n"
        "║ Total time:            1.500 sec                                ║\n"
        "╚══════════════════════════════════════════════════════════════════════╝\n";
    EXPECT_EQ(format_imputation_report(result_with(20, 5, {1})), expected);
}

TEST(ImputationReport, TableStopsAtTwentyRows) {
    std::vector<int32_t> twenty, twenty_one;
    for (int32_t j = 0; j < 20; ++j) twenty.push_back(j);
    twenty_one = twenty;
    twenty_one.push_back(20);

    const std::string at_limit = format_imputation_report(result_with(50, 21, twenty));
    EXPECT_EQ(table_rows(at_limit), 20);
    EXPECT_EQ(at_limit.find("║  ... and "), std::string::npos);

    const std::string over = format_imputation_report(result_with(50, 21, twenty_one));
    EXPECT_EQ(table_rows(over), 20);
    EXPECT_NE(over.find("\n║  ... and 1 more columns with missing values" + std::string(15, ' ') +
                        " ║\n"),
              std::string::npos);
    EXPECT_EQ(lines_of(over).size(), lines_of(at_limit).size() + 1);
}

TEST(ImputationReport, LongMethodAndSparseCpuFlags) {
    ImputeResult r = result_with(20, 5, {1});
    r.method = "a_long_method_name";
    r.on_gpu = false;
    r.is_sparse = true;
    const std::vector<std::string> lines = lines_of(format_imputation_report(r));
    ASSERT_GE(lines.size(), 23u);
    EXPECT_EQ(lines[5], "║ Method:     a_long_method_name (CPU) [sparse]" + std::string(15, ' ') + " ║");
}

}  // namespace
