// Pointers held in the records that kernels take by value (NodeArraysView,
// SampleRecord, functors with an output array, ...), for the stand-in's strict
// pointer checks: a host pointer inside a record faults on a GPU as one passed
// alone does. Records are found by their fields (aggregates: public fields, no
// constructors), each field a pointer, a record or a plain value.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace kav_standin {
namespace detail {

// Walks a value at compile-time-known types and hands the data pointers found in it to a caller's
// visitor. The field count comes from trial brace initialisation: field_count asks
// BraceInitializable about ever longer lists of AnyField until one fails. visit_record_pointers
// uses that count to pick a structured binding of the same size and passes the bound fields to
// visit_fields, which calls visit_record_pointers again on each one, so nested records unfold by
// recursion. The only state is the visitor, passed by reference throughout. This bound must match
// the last branch of the ladder in visit_record_pointers: raising it alone would send a larger
// record to the branch for no fields.
constexpr size_t kMaxRecordFields = 48;

// Converts to any field's type; only named in unevaluated operands.
struct AnyField {
    // Declared without a body because the conversion is only examined by the compiler inside
    // decltype; calling it at run time would fail to link. The target type is deduced from the
    // field being initialised, so a nested record takes one AnyField as a whole instead of one for
    // each of its own fields. No function returns an array, so an array field cannot be filled
    // this way and takes one value per element.
    template <typename T>
    operator T() const;
};

// The fallback answer, chosen when the specialisation below drops out because its braced
// expression is ill-formed. Indices carries only a length: the number of values to try. The last
// parameter has to default to void, since void_t yields void and the specialisation matches only
// on that.
template <typename T, typename Indices, typename = void>
struct BraceInitializable : std::false_type {};
// Expands to T{AnyField{}, AnyField{}, ...} with one value per index; the index itself is
// discarded through the cast and comma and serves just to drive the expansion. Too many values
// make the expression ill-formed, which removes this specialisation quietly instead of stopping
// the build. For a struct holding a float* and an int, index sequences of length 1 and 2 land
// here, as fields left out of the list are value-initialised, while length 3 falls back to false.
template <typename T, size_t... I>
struct BraceInitializable<T, std::index_sequence<I...>,
                          std::void_t<decltype(T{(static_cast<void>(I), AnyField{})...})>>
    : std::true_type {};

// Fields of an aggregate: the longest brace list of values it takes.
template <typename T, size_t N = 0>
constexpr size_t field_count() {
    // N values are already known to fit when this step runs, and it asks about N + 1. For a record
    // with a pointer and an int, N goes 0, 1, 2, and the trial with three values fails, so the
    // result is 2. The bound is tested first so that the recursion ends for very large types: the
    // result is then 49, one past the limit, which the caller's static_assert recognises. The
    // climb stops at the first length that fails, so it relies on the shorter lists being valid as
    // well.
    if constexpr (N > kMaxRecordFields)
        return N;
    else if constexpr (BraceInitializable<T, std::make_index_sequence<N + 1>>::value)
        return field_count<T, N + 1>();
    else
        return N;
}

// Records taken apart. A field of array type (or a base class) makes the
// brace count differ from the fields, which the structured binding below
// refuses at compile time: such a record opts out here, as a plain value.
template <typename T>
struct WalkRecord : std::true_type {};

// Decides whether a type is taken apart or treated as a plain value. Classes with user-written
// constructors or private fields are not aggregates, and neither are lambda closures, so their
// contents are not visited. A union is left out because nothing tells which member is active. To
// opt a type out, specialise WalkRecord for it as std::false_type before the first use that walks
// it, since a specialisation must be declared before it would be instantiated implicitly.
template <typename T>
constexpr bool is_record_v = std::is_class_v<T> && std::is_aggregate_v<T> &&
                             !std::is_union_v<T> && WalkRecord<T>::value;

// Declared ahead because visit_fields and visit_record_pointers call each other. Without it, the
// call in visit_fields would be looked up only through the namespaces of its argument types, and
// an int or float* field has none. The visitor is taken as a non-const lvalue reference, so
// callers need a named object, and whatever it collects stays in that one object across the whole
// recursion.
template <typename T, typename Visit>
void visit_record_pointers(const T& value, Visit& visit);

// The fold over the comma operator runs the calls strictly left to right, so pointers reach the
// visitor in the order of the fields' declaration, with a nested record's pointers in the place
// where that record stands. Each field is deduced on its own, so one call can mix pointers,
// records and numbers. Fields arrive by reference and are not copied, except bit-fields, which
// bind to a temporary holding their value.
template <typename Visit, typename... Fields>
void visit_fields(Visit& visit, const Fields&... fields) {
    (visit_record_pointers(fields, visit), ...);
}

// Calls visit(pointer) for every data pointer in `value`, fields of nested
// records included.
template <typename T, typename Visit>
void visit_record_pointers(const T& value, Visit& visit) {
    // The order of cases is pointer, array, record; a type that matches none, such as an int, an
    // enum or a class that is not a record, generates no code. The parameter const T& strips const
    // from the deduced type, so a field declared float* const is still seen as float*. With if
    // constexpr the cases not taken are not instantiated, which matters below, where a binding of
    // the wrong size would not compile.
    if constexpr (std::is_pointer_v<T>) {
        // Function pointers are skipped: they are not data, and static_cast does not convert them
        // to const void*. Only the pointer's own value is reported. What it points to is not read
        // or followed, so a pointer to a record counts as one pointer, and a null pointer is
        // passed on too, leaving the visitor to decide what null means.
        if constexpr (!std::is_function_v<std::remove_pointer_t<T>>)
            visit(static_cast<const void*>(value));
    } else if constexpr (std::is_array_v<T>) {
        // Takes an array given directly, or an array field of length one, which still counts as a
        // single field. For a record with float* p[1] and an int, the count is 2 and matches the
        // two fields, so p arrives here. With float* p[3] the count would be 4 against two fields,
        // and the binding is refused unless the type opts out. Arrays of arrays recurse one
        // dimension at a time.
        for (const auto& element : value) visit_record_pointers(element, visit);
    } else if constexpr (is_record_v<T>) {
        // Has to be a constant expression, because the static_assert and each branch condition
        // below are settled while compiling for this T.
        constexpr size_t N = field_count<T>();
        // field_count stops at 49 for anything larger than the limit, so a record of 60 fields
        // reports 49 and fails here. Without the check it would match no numbered branch and be
        // walked as though it were empty. The limit applies to one record at a time: a nested
        // record counts as one field in its parent and is checked afresh when it is visited
        // itself.
        static_assert(N <= kMaxRecordFields, "a kernel's record has more fields than are checked");
        // A structured binding must name exactly as many variables as the record has fields, so
        // each count gets a branch with its own list of names. Only the branch equal to N is
        // compiled for a given T. When adding or editing one, keep the condition, the bound names
        // and the arguments to visit_fields in step: a wrong number of names stops the build, but
        // a name left out of the call would compile and leave that field unvisited.
        if constexpr (N == 1) {
            // Binding by const reference makes the names stand for the fields of the caller's
            // record itself, so nothing is copied and records that cannot be copied work too.
            const auto& [f0] = value;
            visit_fields(visit, f0);
        } else if constexpr (N == 2) {
            const auto& [f0, f1] = value;
            visit_fields(visit, f0, f1);
        } else if constexpr (N == 3) {
            const auto& [f0, f1, f2] = value;
            visit_fields(visit, f0, f1, f2);
        } else if constexpr (N == 4) {
            // As an example, take a record with a float*, a nested record of an int* and an int,
            // then two plain ints. The nested record takes one value, so the count is 4 and this
            // branch is chosen. f0 is reported at once, f1 goes back through visit_record_pointers
            // with a count of 2 and reports its int*, and f2 and f3 do nothing. The visitor sees
            // the float* first, then the int*.
            const auto& [f0, f1, f2, f3] = value;
            visit_fields(visit, f0, f1, f2, f3);
        } else if constexpr (N == 5) {
            const auto& [f0, f1, f2, f3, f4] = value;
            visit_fields(visit, f0, f1, f2, f3, f4);
        } else if constexpr (N == 6) {
            const auto& [f0, f1, f2, f3, f4, f5] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5);
        } else if constexpr (N == 7) {
            const auto& [f0, f1, f2, f3, f4, f5, f6] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6);
        } else if constexpr (N == 8) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7);
        } else if constexpr (N == 9) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8);
        } else if constexpr (N == 10) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9);
        } else if constexpr (N == 11) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10);
        } else if constexpr (N == 12) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11);
        } else if constexpr (N == 13) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12);
        } else if constexpr (N == 14) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13);
        } else if constexpr (N == 15) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14);
        } else if constexpr (N == 16) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15);
        } else if constexpr (N == 17) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16);
        } else if constexpr (N == 18) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17);
        } else if constexpr (N == 19) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18);
        } else if constexpr (N == 20) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19);
        } else if constexpr (N == 21) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19, f20] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19, f20);
        } else if constexpr (N == 22) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19, f20, f21] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19, f20, f21);
        } else if constexpr (N == 23) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19, f20, f21, f22] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19, f20, f21, f22);
        } else if constexpr (N == 24) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19, f20, f21, f22, f23] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19, f20, f21, f22, f23);
        } else if constexpr (N == 25) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19, f20, f21, f22, f23, f24] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19, f20, f21, f22, f23, f24);
        } else if constexpr (N == 26) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25);
        } else if constexpr (N == 27) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26);
        } else if constexpr (N == 28) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27);
        } else if constexpr (N == 29) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                         f28] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                                f28);
        } else if constexpr (N == 30) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                         f28, f29] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                                f28, f29);
        } else if constexpr (N == 31) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                         f28, f29, f30] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                                f28, f29, f30);
        } else if constexpr (N == 32) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                         f28, f29, f30, f31] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                                f28, f29, f30, f31);
        } else if constexpr (N == 33) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                         f28, f29, f30, f31, f32] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                                f28, f29, f30, f31, f32);
        } else if constexpr (N == 34) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                         f28, f29, f30, f31, f32, f33] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                                f28, f29, f30, f31, f32, f33);
        } else if constexpr (N == 35) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                         f28, f29, f30, f31, f32, f33, f34] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                                f28, f29, f30, f31, f32, f33, f34);
        } else if constexpr (N == 36) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                         f28, f29, f30, f31, f32, f33, f34, f35] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                                f28, f29, f30, f31, f32, f33, f34, f35);
        } else if constexpr (N == 37) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                         f28, f29, f30, f31, f32, f33, f34, f35, f36] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                                f28, f29, f30, f31, f32, f33, f34, f35, f36);
        } else if constexpr (N == 38) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                         f28, f29, f30, f31, f32, f33, f34, f35, f36, f37] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                                f28, f29, f30, f31, f32, f33, f34, f35, f36, f37);
        } else if constexpr (N == 39) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                         f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                                f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38);
        } else if constexpr (N == 40) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                         f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                                f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39);
        } else if constexpr (N == 41) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                         f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                                f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40);
        } else if constexpr (N == 42) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                         f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40,
                         f41] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                                f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40,
                                f41);
        } else if constexpr (N == 43) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                         f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40,
                         f41, f42] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                                f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40,
                                f41, f42);
        } else if constexpr (N == 44) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                         f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40,
                         f41, f42, f43] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                                f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40,
                                f41, f42, f43);
        } else if constexpr (N == 45) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                         f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40,
                         f41, f42, f43, f44] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                                f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40,
                                f41, f42, f43, f44);
        } else if constexpr (N == 46) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                         f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40,
                         f41, f42, f43, f44, f45] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                                f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40,
                                f41, f42, f43, f44, f45);
        } else if constexpr (N == 47) {
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                         f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40,
                         f41, f42, f43, f44, f45, f46] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                                f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40,
                                f41, f42, f43, f44, f45, f46);
        } else if constexpr (N == 48) {
            // The largest record accepted, at exactly kMaxRecordFields: field_count still tries 49
            // values at N = 48, fails and returns 48. A higher limit needs further branches after
            // this one.
            const auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                         f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                         f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40,
                         f41, f42, f43, f44, f45, f46, f47] = value;
            visit_fields(visit, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14,
                                f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27,
                                f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40,
                                f41, f42, f43, f44, f45, f46, f47);
        } else {  // no fields
            // Reached only with a count of 0, since the assertion rules out more than 48 and the
            // branches above cover 1 to 48. A functor with no data members is a typical case: even
            // one value is too many for its braces. The casts just mark both parameters as used,
            // and the visitor is not called.
            static_cast<void>(value);
            static_cast<void>(visit);
        }
    }
}

}  // namespace detail
}  // namespace kav_standin
