// The opacity object of C_TabulatedOpacity: its record, its table and its
// type, and what the module's sources share.
#pragma once

#include <Python.h>

#include "radiation/opacity/grey_opacity/rosseland/tabulated/tabulated_arithmetic.h"
#include "radiation/opacity/law_module/law_module.h"
#include "radiation/opacity/sorvanith_opacity.h"

namespace sorvanith::tabulated {

// Instance record.  The grid is made by the construction hook before the
// object reaches any caller and only read afterwards, from any thread and
// without the lock; the record owns it (deallocation deletes it).
struct opacity_object {
    sorvanith_opacity_base base;  // object header, vtable_ptr
    tabulated_parameters law;     // the grid
};

// The grid as the record holds it, for the operations and the bulk kernel.
inline tabulated_parameters parameters_of(PyObject *self) noexcept {
    return reinterpret_cast<const opacity_object *>(self)->law;
}

// The process-wide state and the constructor's keyword names, made by the
// exec step with the other constants (tabulated_module.cpp).
extern law_module_state process_state;
extern PyObject *str_log10_T;
extern PyObject *str_log10_R;
extern PyObject *str_log10_kappa;

// The class's own table: zero at load, filled by the class linkage.
extern sorvanith_opacity_vtable vtable;

// The statically defined class C_TabulatedOpacity (tabulated_type.cpp) and
// its four operations, in the table's order.
extern PyTypeObject opacity_type;
extern const sorvanith_opacity_vtable operations_table;

}  // namespace sorvanith::tabulated
