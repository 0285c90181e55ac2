// The opacity object of C_PowerLawESOpacity: its record, its table and its
// type, and what the module's two sources share.
#pragma once

#include <Python.h>

#include "radiation/opacity/grey_opacity/rosseland/power_law_es/power_law_es_arithmetic.h"
#include "radiation/opacity/law_module/law_module.h"
#include "radiation/opacity/sorvanith_opacity.h"

namespace sorvanith::power_law_es {

// Instance record.  The law's parameters are written once, by the
// construction hook, before the object reaches any caller, and only read
// afterwards.
struct opacity_object {
    sorvanith_opacity_base base;  // object header, vtable_ptr
    arithmetic::parameters law;   // ln kappa0, ln kappa_es, a, b
};

// The arithmetic with the reading of its parameters from the record, as the
// operations and the bulk kernel take it.
struct record_law : arithmetic {
    static parameters read(PyObject *self) noexcept {
        return reinterpret_cast<const opacity_object *>(self)->law;
    }
};

// The process-wide state and the constructor's keyword names, made by the
// exec step with the other constants (power_law_es_module.cpp).
extern law_module_state process_state;
extern PyObject *str_kappa0;
extern PyObject *str_rho_exponent;
extern PyObject *str_T_exponent;
extern PyObject *str_kappa_es;

// The class's own table: zero at load, filled by the class linkage.
extern sorvanith_opacity_vtable vtable;

// The statically defined class C_PowerLawESOpacity (power_law_es_type.cpp)
// and its four operations, in the table's order.
extern PyTypeObject opacity_type;
extern const sorvanith_opacity_vtable operations_table;

}  // namespace sorvanith::power_law_es
