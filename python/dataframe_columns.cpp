#include "dataframe_columns.hpp"

#include <algorithm>
#include <string>

namespace rf {

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// pandas as the caller loaded it: an object is a DataFrame only when pandas
// is loaded already.
bool is_data_frame(py::handle X) {
    const py::object pandas = py::module_::import("sys").attr("modules").attr("get")("pandas");
    return !pandas.is_none() && py::isinstance(X, pandas.attr("DataFrame"));
}

std::string shown(py::handle value) { return py::repr(value).cast<std::string>(); }

}  // namespace

py::object string_column_names(py::handle X) {
    if (!is_data_frame(X)) return py::none();
    const py::list names(X.attr("columns"));
    for (const py::handle name : names) {
        if (!py::isinstance<py::str>(name)) return py::none();
    }
    return py::module_::import("numpy").attr("array")(names, "dtype"_a = "object");
}

void check_column_names(const py::object& fitted, const py::object& given) {
    if (fitted.is_none() || given.is_none()) return;
    const py::list want(fitted);
    const py::list have(given);
    const size_t count = std::max(want.size(), have.size());
    for (size_t i = 0; i < count; ++i) {
        const std::string position = " at position " + std::to_string(i);
        std::string mismatch;
        if (i >= have.size()) {
            mismatch = "X has no column" + position + " where the fit had " + shown(want[i]);
        } else if (i >= want.size()) {
            mismatch = "X has column " + shown(have[i]) + position +
                       " where the fit had none (it had " + std::to_string(want.size()) +
                       " columns)";
        } else if (!have[i].equal(want[i])) {
            mismatch = "X has column " + shown(have[i]) + position + " where the fit had " +
                       shown(want[i]);
        } else {
            continue;
        }
        throw py::value_error(mismatch +
                              ": the model was fitted on a DataFrame and takes its columns by "
                              "name; X[model.feature_names_in_] puts them in the fitted order");
    }
}

void refuse_text_columns(py::handle X) {
    if (!is_data_frame(X)) return;
    const py::object is_numeric = py::module_::import("pandas").attr("api").attr("types").attr(
        "is_numeric_dtype");
    for (const py::handle item : X.attr("items")()) {
        const py::tuple name_and_column = py::reinterpret_borrow<py::tuple>(item);
        const py::object column = name_and_column[1];
        if (is_numeric(column).cast<bool>()) continue;
        for (const py::handle value : column) {
            if (!py::isinstance<py::str>(value)) continue;
            const std::string name = shown(name_and_column[0]);
            throw py::value_error("X column " + name + " holds text (" + shown(value) +
                                  "), and the forest takes numbers: pass its category codes, "
                                  "for example X[" + name + "].astype('category').cat.codes");
        }
    }
}

FloatArray fit_rows(const py::object& X) {
    try {
        return FloatArray(X);
    } catch (const py::error_already_set&) {
        refuse_text_columns(X);
        throw;
    }
}

}  // namespace rf
