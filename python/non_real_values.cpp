#include "non_real_values.hpp"

#include <string>

#include "dataframe_columns.hpp"

namespace rf {

namespace py = pybind11;

namespace {

// "what it holds" and "what to pass instead" for one of the refused kinds.
struct NonRealRefusal {
    const char* holds = nullptr;
    std::string instead;
};

// `whole` names X or its column (X['when']) as code would write it.
NonRealRefusal non_real_refusal(py::handle dtype, const std::string& whole, bool column) {
    const std::string kind = py::str(dtype.attr("kind")).cast<std::string>();
    if (kind == "c") {
        return {"complex numbers",
                column ? "its real and imaginary parts as two columns (" + whole + ".real and " +
                             whole + ".imag)"
                       : whole + ".real, or its real and imaginary parts as separate columns"};
    }
    if (kind == "M") {
        const std::string days = "(" + whole + " - " + whole + ".min())" +
                                 (column ? ".dt.days" : " / np.timedelta64(1, 'D')");
        return {"dates", "a number made from them, for example the days since the first, " + days};
    }
    if (kind == "m") {
        return {"durations", "a number, for example " + whole +
                                 (column ? ".dt.total_seconds()" : " / np.timedelta64(1, 's')")};
    }
    return {};
}

[[noreturn]] void refuse_non_real(const std::string& what, py::handle dtype,
                                  const NonRealRefusal& r) {
    throw py::type_error(what + " holds " + r.holds + " (" + py::str(dtype).cast<std::string>() +
                         "), and the trees split on real numbers: pass " + r.instead + ".");
}

}  // namespace

void refuse_non_real_values(py::handle X) {
    if (is_data_frame(X)) {
        for (const py::handle item : X.attr("dtypes").attr("items")()) {
            const py::tuple name_and_dtype = py::reinterpret_borrow<py::tuple>(item);
            const std::string name = py::repr(name_and_dtype[0]).cast<std::string>();
            const NonRealRefusal r = non_real_refusal(name_and_dtype[1], "X[" + name + "]", true);
            if (r.holds != nullptr) refuse_non_real("X column " + name, name_and_dtype[1], r);
        }
        return;
    }
    if (!py::hasattr(X, "dtype")) return;
    const py::object dtype = X.attr("dtype");
    if (!py::hasattr(dtype, "kind")) return;
    const NonRealRefusal r = non_real_refusal(dtype, "X", false);
    if (r.holds != nullptr) refuse_non_real("X", dtype, r);
}

}  // namespace rf
