// The laws the bulk evaluator computes directly: a row of a table for each
// law of the package's list (package_laws.h: the module's dotted name, the
// class's name, its record's size, the kernel for the law), and the
// recognition of an object whose values are that law's.
#pragma once

#include <Python.h>

#include <cstddef>

#include "radiation/opacity/bulk/bulk_kernel.h"

namespace sorvanith::bulk {

// Binds a law's kernel to an object of its class (bulk_kernel.h).
using kernel_binder = bound_kernel (*)(PyObject *object,
                                       const sorvanith_opacity_points &points) noexcept;

struct known_law {
    const char *module_name;  // dotted name of the module defining the class
    const char *class_name;   // the class, an extension type of that module
    std::size_t record_size;  // the size of its instances' record
    kernel_binder bind;       // null: its objects take the entries point by point
};

// The row whose law gives `object`'s values, or null: `object` is an
// instance of the row's class (or of a subclass of it), its vtable_ptr is
// the table the class publishes, and that table's four entries are the ones
// it held when first seen, code of the class's own module.  Null with an
// error set only when the lookup itself failed; null without one for every
// other object.  Needs the lock.  A class is found the first time one of its
// objects is seen, among that object's classes: never through sys.modules,
// whose entries anyone may replace, and the evaluator loads no law module.
const known_law *recognise_law(PyObject *object) noexcept;

}  // namespace sorvanith::bulk
