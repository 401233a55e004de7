// Stand-in runtime: the per-kernel profile and the record of every launch.
// The grid runner measures every slice a thread runs between two switches
// (basic blocks, or clock ticks when timing) and hands each launch's totals
// here; names are resolved only when the tables are read.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "standin/kernel_names.hpp"
#include "standin/runtime.hpp"

namespace kav_standin {
namespace detail {
namespace {

struct Totals {
    int64_t launches = 0;
    int64_t blocks = 0;
    int64_t threads = 0;
    int64_t work = 0;
    int64_t critical_path = 0;
    int64_t block_path = 0;
    double slots = 0;

    void add(const Totals& t) {
        launches += t.launches;
        blocks += t.blocks;
        threads = std::max(threads, t.threads);
        work += t.work;
        critical_path += t.critical_path;
        block_path += t.block_path;
        slots += t.slots;
    }
};

// Seconds of one basic block of the device units, calibrated once: a dense
// classification fit (4,000 rows, 10 trees) timed by the clock in a build
// without the counting hooks took 1.0-1.1 ns per block it counts in a build
// with them (an x86-64 server core). Counts become seconds comparable with
// the CPU engine's times, while the counts themselves stay exact.
constexpr double kSecondsPerBlock = 1.0e-9;

std::mutex g_profile_mutex;
// Per kernel address and unit (counted or timed).
std::map<std::pair<const void*, bool>, Totals> g_totals;
// Every launch, in order.
std::vector<LaunchTiming> g_launches;
// Keys that are library calls' names rather than kernel addresses.
std::set<const void*> g_library_names;

// A profile key's name: a library call's own, else the kernel's symbol.
std::string launch_name(const void* key) {
    {
        std::lock_guard<std::mutex> lock(g_profile_mutex);
        if (g_library_names.count(key) != 0) return static_cast<const char*>(key);
    }
    return kernel_name(key);
}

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

const char* unit_name(bool counted) { return counted ? "basic blocks" : "clock ticks"; }

double seconds_per_unit(bool counted, double tick) { return counted ? kSecondsPerBlock : tick; }

}  // namespace

void record_launch(const LaunchTiming& launch) {
    first_sample();
    Totals one;
    one.launches = 1;
    one.blocks = launch.blocks;
    one.threads = launch.threads;
    one.work = launch.work;
    one.critical_path = launch.critical_path;
    one.block_path = launch.block_path;
    one.slots = launch.slots;
    std::lock_guard<std::mutex> lock(g_profile_mutex);
    g_totals[{launch.kernel, launch.counted}].add(one);
    g_launches.push_back(launch);
}

void name_library_call(const char* name) {
    std::lock_guard<std::mutex> lock(g_profile_mutex);
    g_library_names.insert(name);
}

void write_profile_at_exit() {
    static const bool registered = (std::atexit(write_profile_file), true);
    (void)registered;
}

}  // namespace detail

std::vector<KernelProfile> profile(bool reset) {
    std::map<std::pair<const void*, bool>, detail::Totals> totals;
    {
        std::lock_guard<std::mutex> lock(detail::g_profile_mutex);
        totals = detail::g_totals;
        if (reset) {
            detail::g_totals.clear();
            detail::g_launches.clear();
        }
    }
    // Two addresses of one name (one kernel in two loaded files) add up.
    std::map<std::pair<std::string, bool>, detail::Totals> named;
    bool any_timed = false;
    for (const auto& [key, t] : totals) {
        named[{detail::launch_name(key.first), key.second}].add(t);
        any_timed |= !key.second;
    }
    const double tick = any_timed ? detail::seconds_per_tick() : 0.0;
    std::vector<KernelProfile> table;
    for (const auto& [key, t] : named) {
        KernelProfile p;
        p.kernel = key.first;
        p.unit = detail::unit_name(key.second);
        p.launches = t.launches;
        p.blocks = t.blocks;
        p.threads = t.threads;
        p.work = t.work;
        p.critical_path = t.critical_path;
        p.block_path = t.block_path;
        p.seconds_per_unit = detail::seconds_per_unit(key.second, tick);
        p.work_s = t.work * p.seconds_per_unit;
        p.critical_path_s = t.critical_path * p.seconds_per_unit;
        p.block_path_s = t.block_path * p.seconds_per_unit;
        p.utilisation = t.slots > 0 ? std::min(1.0, t.work / t.slots) : 1.0;
        table.push_back(p);
    }
    std::stable_sort(table.begin(), table.end(), [](const KernelProfile& a, const KernelProfile& b) {
        return a.critical_path_s > b.critical_path_s;
    });
    return table;
}

std::vector<LaunchProfile> launch_profile() {
    std::vector<detail::LaunchTiming> launches;
    {
        std::lock_guard<std::mutex> lock(detail::g_profile_mutex);
        launches = detail::g_launches;
    }
    bool any_timed = false;
    for (const detail::LaunchTiming& l : launches) any_timed |= !l.counted;
    const double tick = any_timed ? detail::seconds_per_tick() : 0.0;
    // Names resolved once per kernel: a fit launches the same few kernels
    // thousands of times.
    std::map<const void*, std::string> names;
    std::vector<LaunchProfile> table;
    table.reserve(launches.size());
    for (const detail::LaunchTiming& l : launches) {
        auto name = names.find(l.kernel);
        if (name == names.end()) name = names.emplace(l.kernel, detail::launch_name(l.kernel)).first;
        LaunchProfile p;
        p.kernel = name->second;
        p.unit = detail::unit_name(l.counted);
        p.blocks = l.blocks;
        p.threads = l.threads;
        p.work = l.work;
        p.critical_path = l.critical_path;
        p.block_path = l.block_path;
        p.seconds_per_unit = detail::seconds_per_unit(l.counted, tick);
        table.push_back(std::move(p));
    }
    return table;
}

std::string profile_json(const std::vector<KernelProfile>& table) {
    std::string out = "[";
    for (size_t i = 0; i < table.size(); ++i) {
        const KernelProfile& p = table[i];
        char numbers[768];
        std::snprintf(numbers, sizeof numbers,
                      "\"launches\": %lld, \"blocks\": %lld, \"threads\": %lld, \"work\": %lld, "
                      "\"critical_path\": %lld, \"block_path\": %lld, \"seconds_per_unit\": %.9g, "
                      "\"work_s\": %.9g, \"critical_path_s\": %.9g, \"block_path_s\": %.9g, "
                      "\"utilisation\": %.6g}",
                      static_cast<long long>(p.launches), static_cast<long long>(p.blocks),
                      static_cast<long long>(p.threads), static_cast<long long>(p.work),
                      static_cast<long long>(p.critical_path), static_cast<long long>(p.block_path),
                      p.seconds_per_unit, p.work_s, p.critical_path_s, p.block_path_s, p.utilisation);
        out += (i == 0 ? "\n  {\"kernel\": " : ",\n  {\"kernel\": ") + detail::json_string(p.kernel) +
               ", \"unit\": " + detail::json_string(p.unit) + ", " + numbers;
    }
    return out + "\n]\n";
}

}  // namespace kav_standin
