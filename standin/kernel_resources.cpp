// Stand-in runtime: kernels' resources as a GPU build has them, and the
// launch shapes the stand-in ran, shared with bench/kernel_resources.py.
//
// KAV_STANDIN_KERNEL_RESOURCES=FILE: the table `kernel_resources.py --table`
// writes from a build's device code (per kernel: registers, static shared
// bytes, launch-bound threads, register cap). cudaFuncGetAttributes reports
// it, and a launch the device would refuse for its registers or shared
// memory fails here as there.
//
// KAV_STANDIN_LAUNCH_SHAPES=FILE: every distinct (kernel, threads per block,
// dynamic shared bytes) the process launched, appended to FILE at exit, for
// `kernel_resources.py --check --shapes FILE`.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>

#include <fcntl.h>
#include <unistd.h>

#include "standin/kernel_names.hpp"
#include "standin/runtime.hpp"

namespace kav_standin {
namespace detail {
namespace {

constexpr int kRegistersPerBlock = 65536;
constexpr int kMaxThreads = 1024;

std::mutex g_resources_mutex;
std::string g_table_path;
std::map<std::string, KernelResources> g_table;
std::map<const void*, const KernelResources*> g_by_address;

// Named when first seen: the name tables may be gone by the time exit
// handlers run.
std::map<std::tuple<const void*, unsigned, size_t>, std::string> g_shapes;
bool g_shapes_at_exit = false;

void load_table_locked(const std::string& path) {
    if (path == g_table_path) return;
    g_table_path = path;
    g_table.clear();
    g_by_address.clear();
    if (path.empty()) return;
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "KAV_STANDIN_KERNEL_RESOURCES: cannot read %s\n", path.c_str());
        return;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        KernelResources r;
        if (std::getline(fields, name, '\t') &&
            fields >> r.registers >> r.static_shared >> r.bound_threads >> r.register_cap)
            g_table[name] = r;
    }
}

void write_shapes() {
    const char* path = std::getenv("KAV_STANDIN_LAUNCH_SHAPES");
    if (path == nullptr || *path == '\0') return;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(g_resources_mutex);
        for (const auto& [shape, name] : g_shapes)
            text += name + "\t" + std::to_string(std::get<1>(shape)) + "\t" +
                    std::to_string(std::get<2>(shape)) + "\n";
    }
    // One append of the whole text (not a stream's buffered pieces), so that
    // processes writing at once do not interleave lines.
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace

std::string resource_key(std::string name) {
    static const std::string anonymous = "(anonymous namespace)::";
    for (size_t at; (at = name.find(anonymous)) != std::string::npos;) name.erase(at, anonymous.size());
    std::string key;
    for (const char c : name)
        if (c != ' ') key += c;
    return key;
}

bool kernel_resources(const void* kernel, KernelResources* out) {
    const char* path = std::getenv("KAV_STANDIN_KERNEL_RESOURCES");
    std::lock_guard<std::mutex> lock(g_resources_mutex);
    load_table_locked(path != nullptr ? path : "");
    if (g_table.empty()) return false;
    auto it = g_by_address.find(kernel);
    if (it == g_by_address.end()) {
        const auto found = g_table.find(resource_key(kernel_name(kernel)));
        it = g_by_address.emplace(kernel, found == g_table.end() ? nullptr : &found->second).first;
    }
    if (it->second == nullptr) return false;
    *out = *it->second;
    return true;
}

int max_threads_per_block(const KernelResources& r) {
    // Registers are given out per warp, 256 at a time.
    const int per_warp = (r.registers * 32 + 255) / 256 * 256;
    int threads = per_warp > 0 ? kRegistersPerBlock / per_warp * 32 : kMaxThreads;
    if (threads > kMaxThreads) threads = kMaxThreads;
    if (r.bound_threads > 0 && r.bound_threads < threads) threads = r.bound_threads;
    return threads;
}

void record_launch_shape(const void* kernel, unsigned threads, size_t dynamic_shared) {
    static const bool wanted = [] {
        const char* path = std::getenv("KAV_STANDIN_LAUNCH_SHAPES");
        return path != nullptr && *path != '\0';
    }();
    if (!wanted) return;
    std::lock_guard<std::mutex> lock(g_resources_mutex);
    const auto shape = std::make_tuple(kernel, threads, dynamic_shared);
    if (g_shapes.count(shape) == 0) g_shapes.emplace(shape, kernel_name(kernel));
    if (!g_shapes_at_exit) {
        g_shapes_at_exit = true;
        std::atexit(write_shapes);
    }
}

}  // namespace detail
}  // namespace kav_standin
