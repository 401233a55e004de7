// The framed report of an imputation run. Field widths count bytes, so the
// box-drawing characters (three bytes each) make the value lines' closing
// bar stand a little left of the frame's.
#include <iomanip>
#include <sstream>
#include <string>

#include "cuda/impute/rf_impute.hpp"

namespace rf {
namespace cuda {

namespace {

constexpr int32_t kMaxTableRows = 20;

// Counts copies of the whole string, not bytes: 70 copies of a three-byte bar take 210 bytes. A
// count of zero or less gives an empty string.
std::string repeat(const char* s, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += s;
    return out;
}

std::string frame(const char* left, const char* right) {
    return std::string(left) + repeat("═", 70) + right + "\n";
}

// The closing " ║" in a field of `width` bytes.
std::string close(int width) {
    // The 5 bytes taken off are the space, the three-byte bar and the newline, so close(24) is 19
    // spaces plus those 5. The test on width keeps a small one from going negative and wrapping to
    // a huge size_t.
    return std::string(width > 5 ? static_cast<size_t>(width - 5) : 0, ' ') + " ║\n";
}

// Share of all cells, not of one column: 50 missing in 200 samples by 10 features is 2.5. The
// sizes are multiplied as doubles, so a table of 100000 by 50000 cells does not overflow 32 bits.
// Both must be above zero.
double percent(int32_t count, const ImputeResult& r) {
    return static_cast<double>(count) * 100.0 /
           (static_cast<double>(r.n_samples) * static_cast<double>(r.n_features));
}

}  // namespace

std::string format_imputation_report(const ImputeResult& r) {
    const std::string separator = frame("╠", "╣");
    std::ostringstream s;
    s << "\n" << frame("╔", "╗");
    s << "║                       KAV IMPUTATION RESULTS                         ║\n";
    s << separator;
    s << "║ Dataset:    " << std::setw(8) << r.n_samples << " samples × " << std::setw(6)
      << r.n_features << " features" << close(24);
    s << "║ Method:     " << std::setw(10) << r.method << (r.on_gpu ? " (GPU)" : " (CPU)")
      << (r.is_sparse ? " [sparse]" : " [dense]") << close(20);
    s << "║ Iterations: " << std::setw(3) << r.iterations << close(52);
    s << separator;
    s << "║                         MISSING VALUES                               ║\n";
    s << separator;
    // Unlike setw, which lasts for one value, these settings stay on the stream until changed.
    s << std::fixed << std::setprecision(2);
    s << "║ BEFORE:     " << std::setw(10) << r.missing_before << " (" << std::setw(6)
      << percent(r.missing_before, r) << "%)" << close(32);
    s << "║ AFTER:      " << std::setw(10) << r.missing_after << " (" << std::setw(6)
      << percent(r.missing_after, r) << "%)" << close(32);
    s << "║ Features with missing: " << std::setw(5) << r.features_with_missing << close(40);
    s << separator;
    s << "║  Col  │  Type   │ Missing Before │ Fill Method │ RF Refined │ After ║\n";
    // Each run is as long as the header cell above it and two more than the setw of its column
    // below, for the spaces either side (5 and 7, 14 and 16). Change the three together.
    s << "╠" << repeat("═", 7) << "╪" << repeat("═", 9) << "╪" << repeat("═", 16) << "╪"
      << repeat("═", 13) << "╪" << repeat("═", 12) << "╪" << repeat("═", 7) << "╣\n";
    int32_t rows = 0;
    for (const ImputeColumnStats& c : r.column_stats) {
        // Only printed rows count towards the limit, as columns with nothing missing are skipped
        // before the increment.
        if (rows >= kMaxTableRows) break;
        if (c.missing_before <= 0) continue;
        s << "║ " << std::setw(5) << c.column << " │ " << std::setw(7)
          << (c.categorical ? "cat" : "num") << " │ " << std::setw(14) << c.missing_before
          << " │ " << std::setw(11) << c.fill_method << " │ " << std::setw(10)
          << (c.rf_refined ? "yes" : "no") << " │ " << std::setw(5) << c.missing_after
          << " ║\n";
        ++rows;
    }
    // The remainder comes from features_with_missing, not from the loop, so it is right only if
    // that field matches the columns with missing_before above zero: 27 of them print 20 rows and
    // "7 more".
    if (r.features_with_missing > kMaxTableRows)
        s << "║  ... and " << (r.features_with_missing - kMaxTableRows)
          << " more columns with missing values" << close(20);
    s << separator;
    s << "║                            TIMING                                    ║\n";
    s << separator;
    // Fixed notation still holds from above, so times now print to the millisecond.
    s << std::setprecision(3);
    s << "║ Initial imputation: " << std::setw(8) << r.initial_time << " sec" << close(36);
    s << "║ RF refinement:      " << std::setw(8) << r.refinement_time << " sec" << close(36);
    s << "║ Total time:         " << std::setw(8) << r.total_time << " sec" << close(36);
    s << frame("╚", "╝");
    return s.str();
}

}  // namespace cuda
}  // namespace rf
