// Entry point of the Kavtide extension module. The interpreter version check
// (3.13 only) is pybind11's own; the module definition below registers
// everything in a fixed order in which every type comes before the functions
// whose signatures name it.
#include <pybind11/pybind11.h>

#include "bind_estimator_results.hpp"
#include "fork_warning.hpp"
#include "model_file_errors.hpp"
#include "python_interrupts.hpp"
#include "registration.hpp"
#include "startup_extras.hpp"

namespace py = pybind11;

PYBIND11_MODULE(Kavtide, m, py::multiple_interpreters::not_supported()) {
    m.doc() =
        "Kavtide: Breiman-Cutler random forests for Python. RandomForestClassifier,\n"
        "RandomForestRegressor and RandomForestUnsupervised fit dense NumPy arrays or SciPy\n"
        "CSR matrices on the CPU or a CUDA GPU and give predictions, out-of-bag error,\n"
        "feature importance, proximities, outlier scores and similarity queries; save() and\n"
        "load() keep a fitted forest in a file.";
    rf::install_python_interrupts();         // Ctrl-C stops fits and long queries
    rf::install_fork_handler();              // forked children run on one thread
    rf::bind_enumerations(m);                // TaskType, UnsupervisedMode, QuantizationLevel
    rf::bind_loaded_model_and_functions(m);  // LoadedModel, load
    rf::bind_model_file_error(m);            // ModelFileError of save and load
    rf::bind_config_and_raw_forest(m);       // RandomForestConfig, RandomForest
    rf::bind_estimators(m);                  // Classifier, Regressor, Unsupervised
    bind_arborview(m);
    rf::install_argument_messages(m);
    rf::bind_gpu_utilities(m);
    rf::bind_datasets(m);                    // load_iris, load_wine
    rf::bind_confusion_matrix(m);

    m.attr("__version__") = "1.1.3";
    // Advertised whatever the machine: GPU requests fall back to the CPU.
    m.attr("__cuda_enabled__") = true;
    m.attr("__quantization_enabled__") = true;
#if defined(KAV_STANDIN)
    // Test builds only: lets the Python suite know its GPU runs on the stand-in.
    m.attr("_standin_device") = true;
    rf::bind_standin_tools(m);
#endif

    // Notebook helpers, kav_impute re-exports, notebook fallbacks; each guarded.
    run_startup_extras(m);
}
