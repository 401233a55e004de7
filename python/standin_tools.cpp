// Test hooks of a module built for the stand-in device: its operation counts,
// kernel profile, and a raw forest for the tests of the raw class's methods
// (Python has no other way to get one). Absent from every other build.
#if defined(KAV_STANDIN)
#include <pybind11/pybind11.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "cuda/common/launch_budget.hpp"
#include "cuda/dense/dense_level_planner.hpp"
#include "gpu_batch_footprint.hpp"
#include "gpu_services.hpp"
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
        "_standin_planned_exact_roots",
        [](int32_t trees, int32_t rows, int32_t classes, int32_t mtry, int32_t multiprocessors) {
            // The roots' look as the dense grower plans it on the exact
            // route, with the sort memory of the device's free memory (as
            // the fit's check takes it).
            dense_plan::SearchShape shape;
            shape.trees = std::max(trees, 1);
            shape.rows = std::max(rows, 1);
            shape.classes = classes;
            shape.mtry = mtry;
            shape.maxnode = 2 * shape.rows + 1;
            shape.parts = dense_growth_blocks_per_tree(shape.trees, shape.rows);
            shape.ranked = true;
            uint64_t free_bytes = 0, total_bytes = 0;
            cuda::device_memory_info(free_bytes, total_bytes);
            const int64_t sort_entries = static_cast<int64_t>(free_bytes / 4 / sizeof(int32_t));
            const std::vector<dense_plan::TreeLevel> roots =
                dense_plan::bootstrap_roots(shape.trees, shape.rows);
            const dense_plan::LookPlan look =
                dense_plan::plan_look(shape, roots, multiprocessors, sort_entries);
            py::list slices;
            double seconds = 0.0;
            for (size_t i = 0; i < look.slices.size(); ++i) {
                const dense_plan::LevelSearch& plan = look.plans[i][0];
                const double slice_seconds = cuda::modelled_launch_seconds(
                    dense_plan::planned_search_cost(shape, roots, look.slices[i], 0, plan), 1,
                    multiprocessors);
                seconds = std::max(seconds, slice_seconds);
                slices.append(py::dict("trees"_a = look.slices[i].count, "parts"_a = plan.parts,
                                       "group"_a = plan.group, "launches"_a = plan.launches,
                                       "windows"_a = plan.windows, "seconds"_a = slice_seconds));
            }
            return py::dict("seconds"_a = seconds, "slices"_a = slices);
        },
        "trees"_a, "rows"_a, "classes"_a, "mtry"_a, "multiprocessors"_a,
        "The dense exact route's root search as the grower plans it for a batch of trees "
        "of `rows` rows (each root holding its bootstrap), classes (1: regression) and "
        "mtry on a device of `multiprocessors`: the costliest launch's modelled seconds "
        "and each slice's plan.");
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
