// The opacity object of C_KramersESOpacity: its record, its vtable and its type.
#pragma once

#include <Python.h>

#include "radiation/opacity/grey_opacity/rosseland/kramers_arithmetic.h"
#include "radiation/opacity/sorvanith_opacity.h"

namespace sorvanith {

// Instance record.  The two logarithms are written once, by the construction
// hook, before the object reaches any caller, and only read afterwards.
struct kramers_opacity_object {
    sorvanith_opacity_base base;  // object header, vtable_ptr
    double log_kappa0;            // ln kappa0, kappa0 in cm^5 g^-2 K^3.5
    double log_kappa_es;          // ln kappa_es, kappa_es in cm^2 g^-1
};

// The law's parameters as the record holds them.
inline kramers_arithmetic::parameters kramers_parameters_of(PyObject *self) noexcept {
    const auto *record = reinterpret_cast<const kramers_opacity_object *>(self);
    return {record->log_kappa0, record->log_kappa_es};
}

// The arithmetic with the reading of its parameters from the record, as the
// operations and the bulk kernel take it.
struct kramers_record_law : kramers_arithmetic {
    static parameters read(PyObject *self) noexcept { return kramers_parameters_of(self); }
};

// The class's own table: zero at load, filled by the class linkage.
extern sorvanith_opacity_vtable kramers_vtable;

// The four fast operations (kramers_law.cpp); those that take the lock are
// not noexcept (law_operations.h).
double kramers_opacity(PyObject *self, double rho, double T);
double kramers_log_opacity(PyObject *self, double log_T, double log_rho) noexcept;
double kramers_dlogkappa_dlogrho(PyObject *self, double log_T, double log_rho);
double kramers_dlogkappa_dlogT(PyObject *self, double log_T, double log_rho);

// The statically defined class C_KramersESOpacity (kramers_type.cpp).
extern PyTypeObject kramers_opacity_type;

}  // namespace sorvanith
