// Constructors of the three estimator classes.
//
// Each class has one keyword table, spliced from the row groups the classes
// share: Python name, default and destination, in the order Python sees them
// (so positional calls follow the table too). The __init__ binding and the
// keyword list of the class docstring are generated from the table; the derived values (mtry,
// maxnode, device, quantisation and loss codes) are filled in afterwards by
// the class's own finishing step.
#include <cctype>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "argument_casters.hpp"
#include "estimator_docstrings.hpp"
#include "estimators.hpp"
#include "registration.hpp"

namespace rf {

int32_t parse_quantization_level(const std::string& name) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "fp32") return static_cast<int32_t>(QuantizationLevel::FP32);
    if (lower == "fp16") return static_cast<int32_t>(QuantizationLevel::FP16);
    if (lower == "int8") return static_cast<int32_t>(QuantizationLevel::INT8);
    if (lower == "nf4") return static_cast<int32_t>(QuantizationLevel::NF4);
    throw std::runtime_error("Unknown quantization level: '" + name +
                             "'. Valid Options: 'fp32', 'fp16', 'int8', 'nf4'");
}

namespace {

namespace py = pybind11;

// The values of one constructor call, before the derived rules run.
struct KeywordValues {
    RandomForestConfig config;  // members that a keyword names directly
    std::string quant_mode;
    bool show_progress = true;
    std::string progress_desc;
    std::string gpu_loss_function;
    py::object categorical_features = py::none();
};

// Python-side form of a default: floats are shown with their decimal value,
// not the float32 nearest to it.
template <class T> struct DefaultOf { using type = T; };
template <> struct DefaultOf<float> { using type = double; };
template <> struct DefaultOf<std::string> { using type = const char*; };

template <class T>
struct Keyword {
    using value_type = T;
    const char* name;
    typename DefaultOf<T>::type default_value;
    void (*store)(KeywordValues&, T);
};

template <class T>
Keyword<T> kw(const char* name, typename DefaultOf<T>::type def, void (*store)(KeywordValues&, T)) {
    return Keyword<T>{name, def, store};
}

#define TO_CONFIG(member) \
    [](KeywordValues& k, decltype(RandomForestConfig::member) v) { k.config.member = std::move(v); }
#define TO_WRAPPER(field) \
    [](KeywordValues& k, decltype(KeywordValues::field) v) { k.field = std::move(v); }

// clang-format off
// Row groups every class shares; each class's table below splices them in at
// the positions Python sees them and adds its own rows in between.
auto shape_keywords() {
    return std::make_tuple(
        kw<int32_t>    ("nsample",                      1000,    TO_CONFIG(nsample)),
        kw<int32_t>    ("ntree",                        100,     TO_CONFIG(ntree)),
        kw<int32_t>    ("mdim",                         10,      TO_CONFIG(mdim)));
}

auto tree_keywords() {
    return std::make_tuple(
        kw<int32_t>    ("maxcat",                       10,      TO_CONFIG(maxcat)),
        kw<int32_t>    ("mtry",                         0,       TO_CONFIG(mtry)),
        kw<int32_t>    ("maxnode",                      0,       TO_CONFIG(maxnode)),
        kw<int32_t>    ("minndsize",                    1,       TO_CONFIG(minndsize)),
        kw<int32_t>    ("ncsplit",                      25,      TO_CONFIG(ncsplit)),
        kw<int32_t>    ("ncmax",                        25,      TO_CONFIG(ncmax)),
        kw<int32_t>    ("iseed",                        12345,   TO_CONFIG(iseed)));
}

auto training_keywords() {
    return std::make_tuple(
        kw<bool>       ("compute_importance",           true,    TO_CONFIG(compute_importance)),
        kw<bool>       ("compute_local_importance",     false,   TO_CONFIG(compute_local_importance)),
        kw<bool>       ("use_gpu",                      false,   TO_CONFIG(use_gpu)),
        kw<bool>       ("use_qlora",                    false,   TO_CONFIG(use_qlora)),
        kw<std::string>("quant_mode",                   "nf4",   TO_WRAPPER(quant_mode)),
        kw<bool>       ("use_sparse",                   false,   TO_CONFIG(use_sparse)),
        kw<float>      ("sparsity_threshold",           1e-06,   TO_CONFIG(sparsity_threshold)),
        kw<int32_t>    ("batch_size",                   0,       TO_CONFIG(batch_size)),
        kw<int32_t>    ("nodesize",                     5,       TO_CONFIG(nodesize)),
        kw<float>      ("cutoff",                       0.01,    TO_CONFIG(cutoff)),
        kw<bool>       ("show_progress",                true,    TO_WRAPPER(show_progress)));
}

auto query_keywords() {
    return std::make_tuple(
        kw<int32_t>    ("power_iterations",             30,      TO_CONFIG(power_iterations)),
        kw<int32_t>    ("n_threads_cpu",                0,       TO_CONFIG(n_threads_cpu)),
        kw<bool>       ("use_rfgap",                    false,   TO_CONFIG(use_rfgap)),
        kw<std::string>("importance_method",            "local_imp", TO_CONFIG(importance_method)),
        kw<int32_t>    ("clique_M",                     -1,      TO_CONFIG(clique_M)),
        kw<bool>       ("use_casewise",                 false,   TO_CONFIG(use_casewise)),
        kw<bool>       ("compute_proximity_importance", false,   TO_CONFIG(compute_proximity_importance)),
        kw<bool>       ("compute_leaf_assignments",     false,   TO_CONFIG(compute_leaf_assignments)));
}

auto histogram_keywords() {
    return std::make_tuple(
        kw<bool>       ("use_histogram",                true,    TO_CONFIG(use_histogram)),
        kw<int32_t>    ("n_bins",                       256,     TO_CONFIG(n_bins)));
}

auto classifier_keywords() {
    return std::tuple_cat(
        shape_keywords(),
        std::make_tuple(
        kw<int32_t>    ("nclass",                       2,       TO_CONFIG(nclass))),
        tree_keywords(),
        std::make_tuple(
        kw<bool>       ("compute_proximity",            false,   TO_CONFIG(compute_proximity))),
        training_keywords(),
        std::make_tuple(
        kw<std::string>("progress_desc",                "Training Random Forest", TO_WRAPPER(progress_desc)),
        kw<std::string>("gpu_loss_function",            "gini",  TO_WRAPPER(gpu_loss_function)),
        kw<int32_t>    ("rank",                         32,      TO_CONFIG(rank))),
        query_keywords(),
        std::make_tuple(
        kw<py::object> ("categorical_features",         py::none(), TO_WRAPPER(categorical_features))),
        histogram_keywords());
}

auto regressor_keywords() {
    return std::tuple_cat(
        shape_keywords(),
        tree_keywords(),
        std::make_tuple(
        kw<bool>       ("compute_proximity",            false,   TO_CONFIG(compute_proximity))),
        training_keywords(),
        std::make_tuple(
        kw<std::string>("progress_desc",                "Training Random Forest Regressor", TO_WRAPPER(progress_desc)),
        kw<std::string>("gpu_loss_function",            "mse",   TO_WRAPPER(gpu_loss_function)),
        kw<int32_t>    ("rank",                         32,      TO_CONFIG(rank))),
        query_keywords(),
        histogram_keywords());
}

auto unsupervised_keywords() {
    return std::tuple_cat(
        shape_keywords(),
        tree_keywords(),
        std::make_tuple(
        kw<bool>       ("compute_proximity",            true,    TO_CONFIG(compute_proximity))),
        training_keywords(),
        std::make_tuple(
        kw<std::string>("progress_desc",                "Training Random Forest Unsupervised", TO_WRAPPER(progress_desc)),
        kw<float>      ("synthetic_ratio",              1.0,     TO_CONFIG(synthetic_ratio)),
        kw<int32_t>    ("rank",                         100,     TO_CONFIG(rank))),
        query_keywords(),
        histogram_keywords());
}
// clang-format on

#undef TO_CONFIG
#undef TO_WRAPPER

[[noreturn]] void reject_keyword(const char* name, const std::string& value,
                                const std::string& allowed) {
    throw py::value_error(std::string(name) + "=" + value + " is not allowed: " + name +
                          " must be " + allowed);
}

// Values that no fit can use, refused by name when the estimator is built.
// The values the sizing rules replace on purpose pass: mtry and maxnode of 0
// or below (derived), n_bins above 256 (used as 256).
void check_keyword_values(const RandomForestConfig& c) {
    if (c.ntree < 1) reject_keyword("ntree", std::to_string(c.ntree), "at least 1");
    if (c.n_threads_cpu < 0) {
        reject_keyword("n_threads_cpu", std::to_string(c.n_threads_cpu),
                       "0 or more (it is kept in the model file and sets no thread count; "
                       "OMP_NUM_THREADS caps the CPU threads)");
    }
    // Leaf ids are stored as 16-bit integers (leaf assignments, the model file).
    if (c.maxnode > kMaxNodeLimit) {
        reject_keyword("maxnode", std::to_string(c.maxnode),
                       "at most " + std::to_string(kMaxNodeLimit) +
                           " (leaf ids are 16-bit integers; 0 or below derives it)");
    }
    if (c.n_bins < 2) {
        reject_keyword("n_bins", std::to_string(c.n_bins),
                       "at least 2 (values above 256 are used as 256)");
    }
    if (c.importance_method == "clique" && c.compute_local_importance) {
        // Finalisation would refuse it only after every tree is grown.
        throw py::value_error(
            "importance_method='clique' is not allowed with compute_local_importance=True: "
            "CLIQUE importance is not available in v1.0. Use importance_method='local_imp' "
            "instead.");
    }
    if (c.importance_method != "local_imp" && c.importance_method != "clique") {
        reject_keyword("importance_method", "'" + c.importance_method + "'", "'local_imp'");
    }
}

// Steps shared by the three finishing rules.
void finish_common(EstimatorWrapper& w, KeywordValues& k, TaskType task) {
    w.config = std::move(k.config);
    w.config.task_type = task;
    // maxnode 0 or below: derived from the nsample and minndsize keywords.
    if (w.config.maxnode <= 0) {
        w.config.maxnode = default_maxnode(w.config.nsample, w.config.minndsize);
    }
    w.config.device = w.config.use_gpu ? "gpu" : "cpu";
    // Parsed before the loss name, so a bad quantisation name is reported first.
    w.config.quant_mode = parse_quantization_level(k.quant_mode);
    check_keyword_values(w.config);
    w.show_progress = k.show_progress;
    w.report_fits = k.show_progress;
    w.progress_desc = std::move(k.progress_desc);
}

std::unique_ptr<RandomForestClassifier> finish_classifier(KeywordValues k) {
    auto w = std::make_unique<RandomForestClassifier>();
    w->categorical_features = std::move(k.categorical_features);
    w->mtry_given = k.config.mtry > 0;
    if (k.config.mtry <= 0) k.config.mtry = default_mtry(k.config.mdim);
    finish_common(*w, k, TaskType::CLASSIFICATION);
    w->config.loss_function = parse_loss_function(k.gpu_loss_function, TaskType::CLASSIFICATION);
    w->gpu_loss_function = std::move(k.gpu_loss_function);
    return w;
}

std::unique_ptr<RandomForestRegressor> finish_regressor(KeywordValues k) {
    auto w = std::make_unique<RandomForestRegressor>();
    k.config.nclass = 1;
    w->mtry_given = k.config.mtry > 0;
    if (k.config.mtry <= 0) k.config.mtry = default_mtry(k.config.mdim);
    finish_common(*w, k, TaskType::REGRESSION);
    w->config.loss_function = parse_loss_function(k.gpu_loss_function, TaskType::REGRESSION);
    w->gpu_loss_function = std::move(k.gpu_loss_function);
    return w;
}

std::unique_ptr<RandomForestUnsupervised> finish_unsupervised(KeywordValues k) {
    auto w = std::make_unique<RandomForestUnsupervised>();
    k.config.nclass = 1;
    // 0 lets the unsupervised fit choose mtry for its task style.
    w->mtry_given = k.config.mtry > 0;
    if (k.config.mtry < 0) k.config.mtry = 0;
    finish_common(*w, k, TaskType::UNSUPERVISED);
    // At or below 0 (or NaN) the fit would still add its one synthetic row.
    if (!(w->config.synthetic_ratio > 0.0f)) {
        reject_keyword("synthetic_ratio",
                       py::repr(py::float_(w->config.synthetic_ratio)).cast<std::string>(),
                       "above 0 (synthetic rows per real row)");
    }
    w->config.loss_function = 0;
    w->config.unsupervised_mode = UnsupervisedMode::CLASSIFICATION_STYLE;
    w->gpu_loss_function = "gini";
    return w;
}

// Python's name of a keyword's type, as the class docstring shows it.
template <class T> constexpr const char* python_type_name();
template <> constexpr const char* python_type_name<int32_t>() { return "int"; }
template <> constexpr const char* python_type_name<bool>() { return "bool"; }
template <> constexpr const char* python_type_name<float>() { return "float"; }
template <> constexpr const char* python_type_name<std::string>() { return "str"; }
template <> constexpr const char* python_type_name<py::object>() { return "object"; }

// A keyword's help under its line, every line of it indented further.
std::string indented(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const size_t end = std::min(text.find('\n'), text.size());
        out += std::string("        ") + std::string(text.substr(0, end)) + "\n";
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return out;
}

// A keyword's help: for a class that takes every column as numeric
// (`numeric_only`) the numeric-only text where there is one, else the
// table's; null for a keyword without help.
const char* keyword_help(std::string_view name, bool numeric_only) {
    if (numeric_only) {
        for (const doc::KeywordHelp& help : doc::kNumericOnlyKeywordHelp)
            if (name == help.name) return help.text;
    }
    for (const doc::KeywordHelp& help : doc::kKeywordHelp)
        if (name == help.name) return help.text;
    return nullptr;
}

// One "    name: type = default" line per row, the default as Python prints it,
// and the keyword's help below it.
template <class Table, std::size_t... I>
std::string keyword_lines(const Table& table, bool numeric_only, std::index_sequence<I...>) {
    std::string lines;
    const auto line = [&lines, numeric_only](const auto& row) {
        using T = typename std::decay_t<decltype(row)>::value_type;
        py::object value;
        if constexpr (std::is_same_v<T, py::object>) {
            value = row.default_value;
        } else {
            value = py::cast(row.default_value);
        }
        lines += std::string("    ") + row.name + ": " + python_type_name<T>() + " = " +
                 py::repr(value).template cast<std::string>() + "\n";
        if (const char* help = keyword_help(row.name, numeric_only)) lines += indented(help);
    };
    (line(std::get<I>(table)), ...);
    return lines;
}

// The argument kind a keyword of type T is converted by: numbers and flags
// by the casters that let an error of the conversion propagate.
template <class T> struct ArgumentOf { using type = T; };
template <> struct ArgumentOf<int32_t> { using type = IntArg; };
template <> struct ArgumentOf<float> { using type = FloatArg; };
template <> struct ArgumentOf<bool> { using type = BoolArg; };

template <class Row>
using ArgumentOfRow = typename ArgumentOf<typename Row::value_type>::type;

// Registers __init__ from a keyword table: one typed parameter per row, with
// the row's name and default.
template <class Wrapper, class Table, class Finish, std::size_t... I>
void def_init_from_table(py::class_<Wrapper>& cls, const Table& table, Finish finish,
                         std::index_sequence<I...>) {
    const auto stores = std::make_tuple(std::get<I>(table).store...);
    cls.def(py::init([stores, finish](ArgumentOfRow<std::tuple_element_t<I, Table>>... values) {
                KeywordValues k;
                (std::get<I>(stores)(k, std::move(values)), ...);
                return finish(std::move(k));
            }),
            (py::arg(std::get<I>(table).name) = std::get<I>(table).default_value)...);
}

// Registers __init__ from the class's keyword table and sets the class
// docstring: the introduction, the table's keywords with their defaults, then
// the notes.
template <class Wrapper, class Table, class Finish>
void def_init_from_table(py::class_<Wrapper>& cls, const Table& table, Finish finish,
                         const std::string& intro, const std::string& notes, bool numeric_only) {
    constexpr auto rows = std::make_index_sequence<std::tuple_size_v<Table>>{};
    def_init_from_table(cls, table, finish, rows);
    cls.doc() = intro + "\n\nKeyword arguments (every one optional, by name or in this order):\n" +
                keyword_lines(table, numeric_only, rows) + "\n" + notes;
}

// The sizing note with the class's own name in its examples.
std::string sizing_note(const std::string& class_name) {
    std::string note = doc::kSupervisedSizing;
    const std::string placeholder = "CLASS";
    for (auto pos = note.find(placeholder); pos != std::string::npos;
         pos = note.find(placeholder, pos + class_name.size())) {
        note.replace(pos, placeholder.size(), class_name);
    }
    return note;
}

}  // namespace

void bind_classifier_init(pybind11::class_<RandomForestClassifier>& cls) {
    def_init_from_table(cls, classifier_keywords(), &finish_classifier, doc::kClassifierIntro,
                        sizing_note("RandomForestClassifier") + "\n" + doc::kModelNotes +
                            doc::kSupervisedWeightsNote + "\n" + doc::kPredictProbaNote +
                            doc::kQueryNotes + doc::kFitErrorsClassifier + doc::kQueryNanNote,
                        false);
}

void bind_regressor_init(pybind11::class_<RandomForestRegressor>& cls) {
    def_init_from_table(cls, regressor_keywords(), &finish_regressor, doc::kRegressorIntro,
                        sizing_note("RandomForestRegressor") + "\n" + doc::kModelNotes +
                            doc::kSupervisedWeightsNote + "\n" + doc::kQueryNotes +
                            doc::kFitErrorsRegressor + doc::kQueryNanNote,
                        true);
}

void bind_unsupervised_init(pybind11::class_<RandomForestUnsupervised>& cls) {
    def_init_from_table(cls, unsupervised_keywords(), &finish_unsupervised,
                        doc::kUnsupervisedIntro,
                        std::string(doc::kModelNotes) + doc::kUnsupervisedWeightsNote +
                            doc::kUnsupervisedGpuNote + "\n" + doc::kPredictProbaNote +
                            doc::kQueryNotes + doc::kFitErrorsUnsupervised + doc::kQueryNanNote,
                        true);
}

}  // namespace rf
