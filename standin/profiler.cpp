// Stand-in runtime: the per-kernel profile. The grid runner times every slice
// a thread runs between two switches and hands each launch's totals here;
// names are resolved only when the table is read.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "standin/kernel_names.hpp"
#include "standin/runtime.hpp"

namespace kav_standin {
namespace detail {
namespace {

struct Totals {
    int64_t launches = 0;
    int64_t blocks = 0;
    int64_t threads = 0;
    int64_t work_ns = 0;
    int64_t critical_path_ns = 0;
    int64_t block_path_ns = 0;
    double slot_ns = 0;
};

std::mutex g_profile_mutex;
std::map<const void*, Totals> g_totals;  // per kernel address

void write_profile_file() {
    const char* path = std::getenv("KAV_STANDIN_PROFILE");
    if (path == nullptr || std::string(path) == "1") return;
    FILE* out = std::fopen(path, "w");
    if (out == nullptr) {
        std::fprintf(stderr, "KAV_STANDIN_PROFILE: cannot write %s\n", path);
        return;
    }
    const std::string text = profile_json(profile(false));
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void record_launch(const LaunchTiming& launch) {
    std::lock_guard<std::mutex> lock(g_profile_mutex);
    Totals& t = g_totals[launch.kernel];
    ++t.launches;
    t.blocks += launch.blocks;
    t.threads = std::max(t.threads, launch.threads);
    t.work_ns += launch.work_ns;
    t.critical_path_ns += launch.critical_path_ns;
    t.block_path_ns += launch.block_path_ns;
    t.slot_ns += launch.slot_ns;
}

void write_profile_at_exit() {
    static const bool registered = (std::atexit(write_profile_file), true);
    (void)registered;
}

}  // namespace detail

std::vector<KernelProfile> profile(bool reset) {
    std::map<const void*, detail::Totals> totals;
    {
        std::lock_guard<std::mutex> lock(detail::g_profile_mutex);
        totals = detail::g_totals;
        if (reset) detail::g_totals.clear();
    }
    // Two addresses of one name (one kernel in two loaded files) add up.
    std::map<std::string, detail::Totals> named;
    for (const auto& [address, t] : totals) {
        detail::Totals& n = named[detail::kernel_name(address)];
        n.launches += t.launches;
        n.blocks += t.blocks;
        n.threads = std::max(n.threads, t.threads);
        n.work_ns += t.work_ns;
        n.critical_path_ns += t.critical_path_ns;
        n.block_path_ns += t.block_path_ns;
        n.slot_ns += t.slot_ns;
    }
    std::vector<KernelProfile> table;
    for (const auto& [name, t] : named) {
        KernelProfile p;
        p.kernel = name;
        p.launches = t.launches;
        p.blocks = t.blocks;
        p.threads = t.threads;
        p.work_s = t.work_ns * 1e-9;
        p.critical_path_s = t.critical_path_ns * 1e-9;
        p.block_path_s = t.block_path_ns * 1e-9;
        p.utilisation = t.slot_ns > 0 ? std::min(1.0, t.work_ns / t.slot_ns) : 1.0;
        table.push_back(p);
    }
    std::stable_sort(table.begin(), table.end(), [](const KernelProfile& a, const KernelProfile& b) {
        return a.critical_path_s > b.critical_path_s;
    });
    return table;
}

std::string profile_json(const std::vector<KernelProfile>& table) {
    std::string out = "[";
    for (size_t i = 0; i < table.size(); ++i) {
        const KernelProfile& p = table[i];
        char numbers[512];
        std::snprintf(numbers, sizeof numbers,
                      "\"launches\": %lld, \"blocks\": %lld, \"threads\": %lld, \"work_s\": %.9g, "
                      "\"critical_path_s\": %.9g, \"block_path_s\": %.9g, \"utilisation\": %.6g}",
                      static_cast<long long>(p.launches), static_cast<long long>(p.blocks),
                      static_cast<long long>(p.threads), p.work_s, p.critical_path_s,
                      p.block_path_s, p.utilisation);
        out += (i == 0 ? "\n  {\"kernel\": " : ",\n  {\"kernel\": ") + detail::json_string(p.kernel) +
               ", " + numbers;
    }
    return out + "\n]\n";
}

}  // namespace kav_standin
