// libFuzzer target for the model-file reader (not part of the CI build).
//
// Build with clang from the repository root:
//   CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
//     -DKAV_BUILD_PYTHON=OFF -DKAV_BUILD_TESTS=OFF -DKAV_SANITIZE=ON -DKAV_BUILD_FUZZERS=ON
//   cmake --build build/fuzz --target load_fuzzer
// Run (seed the corpus with a few files written by RandomForest::save):
//   mkdir -p build/fuzz_corpus && cp some_model.bin build/fuzz_corpus/
//   build/fuzz/load_fuzzer build/fuzz_corpus -max_total_time=600 -max_len=8192 \
//     -malloc_limit_mb=64 -rss_limit_mb=2048
// -malloc_limit_mb turns any single allocation far beyond the input's size
// into a reported failure.
//
// Properties checked: no crash or sanitizer report for any input; the only
// exception is std::runtime_error; a file that loads is written back byte
// for byte; leaf-based queries run on every forest that loads.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

#include "model_io.hpp"
#include "random_forest.hpp"

namespace {

std::string written_bytes(const rf::RandomForest& forest) {
    const int fd = ::memfd_create("model", 0);
    if (fd < 0) std::abort();
    {
        rf::model_file::ByteWriter out(fd);
        rf::model_file::write_model(forest, out);
        if (!out.flush()) std::abort();
    }
    std::string bytes(static_cast<size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    if (::pread(fd, &bytes[0], bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::istringstream in(input);
    std::unique_ptr<rf::RandomForest> forest;
    try {
        forest = rf::model_file::read_model(in, size, "fuzz.bin");
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (written_bytes(*forest) != input) std::abort();
    if (!forest->leaf_assignments_.empty()) {
        forest->build_inverted_leaf_index();
        forest->get_top_k_similar(0, 3, true);
        forest->compute_outlier_scores("full", 2);
        forest->compute_outlier_scores("greedy", 2);
        forest->select_outlier_anchors(2, "diverse");
    }
    return 0;
}
