// Linking C_KramersESOpacity to the base types of the sibling module.
#pragma once

#include <Python.h>

#include "radiation/opacity/sorvanith_opacity.h"

namespace sorvanith {

// Imports C_GreyOpacityBase, fills kramers_vtable, readies the class,
// publishes its vtable capsule and the class in the recorded module, and makes
// its pickling refusals its __reduce__ and __setstate__.  0, or -1 with an
// exception set.
int link_kramers_class() noexcept;

// Imports C_OpacityBase and checks its size and its vtable capsule.
int import_root_base() noexcept;

// A new reference to module.class_name if it is a type whose instances cover
// the base record, or null with an exception set (module_name: messages only).
PyTypeObject *import_base_type(PyObject *module, const char *module_name,
                               const char *class_name) noexcept;

// The vtable in the capsule under "__pyx_vtable__" of the type's own
// dictionary, or null with an exception set.
const sorvanith_opacity_vtable *fetch_vtable(PyTypeObject *type) noexcept;

int setup_pickling(PyTypeObject *type) noexcept;
int store_in_type_dict(PyTypeObject *type, PyObject *key, PyObject *value) noexcept;
int remove_from_type_dict(PyTypeObject *type, PyObject *key) noexcept;
bool name_equals(PyObject *object, PyObject *name) noexcept;

}  // namespace sorvanith
