// construction_form: how the quick constructor (law_construction.cpp) makes
// an object of one public law class without a Python frame.  A law's row in
// the package's list of laws (package_laws.h) names its forms, one per
// public class built on its extension type; a law built by its Python
// __new__ alone names none.
#pragma once

#include <Python.h>

#include <cmath>
#include <span>

namespace sorvanith {

struct construction_form {
    const char *name;         // the form as install() names it
    Py_ssize_t parameters;    // the public class's, all of them floats
    Py_ssize_t coefficients;  // install()'s constants of the form, for `derive`
    // A rule over several values beside each parameter's own (X + Z <= 1),
    // or null.
    bool (*joint)(const double *values) noexcept;
    // The extension type's arguments.  With `derived` 0 they are the values
    // themselves, and so is the state.  Otherwise `derived` numbers, kept in
    // the state before the values: the first values themselves when `derive`
    // is null, else computed by `derive` from the coefficients and values.
    Py_ssize_t derived;
    void (*derive)(const double *coefficients, const double *values, double *derived) noexcept;
    // The derived numbers' names, for the refusal of one that is not finite.
    const char *const *derived_names;
};

// The forms of a law whose public class is built by its Python __new__ alone.
inline constexpr std::span<const construction_form> no_quick_construction = {};

// The quick path's rule of one parameter: whether the class's Python __new__
// would take the value as it is.  Where it says no, the Python __new__
// decides and reports (and may still accept, as for X = 0 or a -0.0
// exponent, which it normalises).
using quick_rule = bool (*)(double value) noexcept;

inline bool positive_finite(double x) noexcept {
    return 0.0 < x && x < HUGE_VAL;
}

// Finite and not -0.0, which the Python path turns into 0.0.
inline bool plain_finite(double x) noexcept {
    return std::isfinite(x) && !(x == 0.0 && std::signbit(x));
}

// In (0, 1]: 0 and -0.0 are left to the Python path (and so is NaN).
inline bool positive_fraction(double x) noexcept {
    return 0.0 < x && x <= 1.0;
}

// The rules by the names of the Python rules they stand for, which a public
// class's declaration gives install(); ended by a null row.
struct named_quick_rule {
    const char *name;
    quick_rule rule;
};
inline constexpr named_quick_rule quick_rules[] = {
    {"positive", positive_finite},
    {"finite", plain_finite},
    {"mass_fraction", positive_fraction},
    {nullptr, nullptr},
};

}  // namespace sorvanith
