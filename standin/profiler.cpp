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
    int64_t work_ticks = 0;
    int64_t critical_path_ticks = 0;
    int64_t block_path_ticks = 0;
    double slot_ticks = 0;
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

namespace {

int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A (ticks, nanoseconds) pair taken when the first launch is recorded; the
// rate comes from it and a pair taken when the table is read.
struct ClockSample {
    int64_t ticks = profile_ticks();
    int64_t ns = monotonic_ns();
};

const ClockSample& first_sample() {
    static const ClockSample sample;
    return sample;
}

double seconds_per_tick() {
    const ClockSample& first = first_sample();
    ClockSample now;
    // At least a millisecond between the two, for a rate to four digits.
    while (now.ns - first.ns < 1000000) now = ClockSample();
    return now.ticks > first.ticks ? 1e-9 * (now.ns - first.ns) / (now.ticks - first.ticks) : 1e-9;
}

}  // namespace

void record_launch(const LaunchTiming& launch) {
    first_sample();
    std::lock_guard<std::mutex> lock(g_profile_mutex);
    Totals& t = g_totals[launch.kernel];
    ++t.launches;
    t.blocks += launch.blocks;
    t.threads = std::max(t.threads, launch.threads);
    t.work_ticks += launch.work_ticks;
    t.critical_path_ticks += launch.critical_path_ticks;
    t.block_path_ticks += launch.block_path_ticks;
    t.slot_ticks += launch.slot_ticks;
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
        n.work_ticks += t.work_ticks;
        n.critical_path_ticks += t.critical_path_ticks;
        n.block_path_ticks += t.block_path_ticks;
        n.slot_ticks += t.slot_ticks;
    }
    const double tick = named.empty() ? 0.0 : detail::seconds_per_tick();
    std::vector<KernelProfile> table;
    for (const auto& [name, t] : named) {
        KernelProfile p;
        p.kernel = name;
        p.launches = t.launches;
        p.blocks = t.blocks;
        p.threads = t.threads;
        p.work_s = t.work_ticks * tick;
        p.critical_path_s = t.critical_path_ticks * tick;
        p.block_path_s = t.block_path_ticks * tick;
        p.utilisation = t.slot_ticks > 0 ? std::min(1.0, t.work_ticks / t.slot_ticks) : 1.0;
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
