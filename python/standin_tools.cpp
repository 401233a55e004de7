// Test hooks of a module built for the stand-in device: its operation counts,
// kernel profile, and a raw forest for the tests of the raw class's methods
// (Python has no other way to get one). Absent from every other build.
#if defined(KAV_STANDIN)
#include <pybind11/pybind11.h>

#include <memory>

#include "random_forest.hpp"
#include "registration.hpp"
#include "standin/standin_control.hpp"

namespace rf {

namespace py = pybind11;
using namespace pybind11::literals;

void bind_standin_tools(py::module_& m) {
    m.def(
        "_standin_counters",
        [] {
            const kav_standin::Counters c = kav_standin::counters();
            py::dict out;
            out["mallocs"] = c.mallocs;
            out["live_allocations"] = c.live_allocations;
            out["copies"] = c.copies;
            out["launches"] = c.launches;
            out["syncs"] = c.syncs;
            return out;
        },
        "Device operations of the stand-in device since the process started.");
    m.def(
        "_standin_profile",
        [](bool reset) {
            py::list table;
            for (const kav_standin::KernelProfile& p : kav_standin::profile(reset)) {
                table.append(py::dict("kernel"_a = p.kernel, "unit"_a = p.unit,
                                      "launches"_a = p.launches, "blocks"_a = p.blocks,
                                      "threads"_a = p.threads, "work"_a = p.work,
                                      "critical_path"_a = p.critical_path,
                                      "block_path"_a = p.block_path,
                                      "seconds_per_unit"_a = p.seconds_per_unit,
                                      "work_s"_a = p.work_s, "critical_path_s"_a = p.critical_path_s,
                                      "block_path_s"_a = p.block_path_s,
                                      "utilisation"_a = p.utilisation));
            }
            return table;
        },
        "reset"_a = false,
        "Per kernel, what KAV_STANDIN_PROFILE measured, longest critical path first; "
        "reset clears the table and the launch records after reading it.");
    m.def(
        "_standin_launches",
        [] {
            py::list table;
            for (const kav_standin::LaunchProfile& p : kav_standin::launch_profile()) {
                table.append(py::dict("kernel"_a = p.kernel, "unit"_a = p.unit, "blocks"_a = p.blocks,
                                      "threads"_a = p.threads, "work"_a = p.work,
                                      "critical_path"_a = p.critical_path,
                                      "block_path"_a = p.block_path,
                                      "seconds_per_unit"_a = p.seconds_per_unit));
            }
            return table;
        },
        "Every launch KAV_STANDIN_PROFILE measured since the profile was last reset, in order.");
    m.def("_standin_device_busy_seconds", &kav_standin::device_busy_seconds,
          "Clock seconds spent inside the stand-in's launches, copies, fills and allocations.");
    m.def(
        "_standin_raw_forest",
        [](const RandomForestConfig& config, bool arrays) {
            if (!arrays) return std::make_shared<RandomForest>(config, RandomForest::NoArraySetup{});
            return std::make_shared<RandomForest>(config);
        },
        "config"_a, "arrays"_a = true,
        "A fresh raw RandomForest with the given configuration, taken as it is; with arrays "
        "False its arrays are left unsized, for checks that fail before a fit touches them.");
}

}  // namespace rf
#endif
