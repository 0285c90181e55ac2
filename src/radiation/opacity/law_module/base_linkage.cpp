// Base-type import and vtable linkage.
#include "base_linkage.h"

#include "law_names.h"
#include "runtime/py_ref.h"

namespace sorvanith {

namespace {

constexpr const char sibling_module_name[] = SORVANITH_OPACITY_BASE_MODULE;

// The base record every opacity object begins with.
constexpr Py_ssize_t base_record_size = sizeof(sorvanith_opacity_base);

// Readies the class with the collector off and the heap-type flag set around
// PyType_Ready; the immutable flag stays.
int ready_class(PyTypeObject *type) noexcept {
    const int collector_was_on = PyGC_Disable();
    type->tp_flags |= Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_IMMUTABLETYPE;
    const int readied = PyType_Ready(type);
    type->tp_flags &= ~Py_TPFLAGS_HEAPTYPE;
    if (collector_was_on) {
        PyGC_Enable();
    }
    return readied;
}

// Stores the vtable capsule in the class's own dictionary: a plain
// dictionary store, without notifying the type.  tp_dict is written directly
// because the class is immutable (PyObject_SetAttr refuses it) and the
// capsule is published before anything has looked the class up.
int publish_vtable(PyTypeObject *type, sorvanith_opacity_vtable *table,
                   const law_module_constants &names) noexcept {
    py_ref capsule(PyCapsule_New(table, nullptr, nullptr));
    if (!capsule) {
        return -1;
    }
    return PyDict_SetItem(type->tp_dict, names.str_pyx_vtable, capsule.get());
}

// A new reference to module.class_name if it is a type whose instances cover
// the base record, or null with an exception set (module_name: messages only).
PyTypeObject *import_base_type(PyObject *module, const char *module_name,
                               const char *class_name) noexcept {
    py_ref object(PyObject_GetAttrString(module, class_name));
    if (!object) {
        return nullptr;
    }
    if (!PyType_Check(object.get())) {
        PyErr_Format(PyExc_TypeError, not_a_type_format, module_name, class_name);
        return nullptr;
    }
    auto *type = reinterpret_cast<PyTypeObject *>(object.get());
    const Py_ssize_t basic = type->tp_basicsize;
    Py_ssize_t item = type->tp_itemsize;
    if (item != 0 && item < static_cast<Py_ssize_t>(alignof(void *))) {
        item = alignof(void *);
    }
    if (static_cast<size_t>(basic + item) < static_cast<size_t>(base_record_size)) {
        PyErr_Format(PyExc_ValueError, size_changed_format, module_name, class_name,
                     base_record_size, basic + item);
        return nullptr;
    }
    if (static_cast<size_t>(basic) > static_cast<size_t>(base_record_size) &&
        PyErr_WarnFormat(nullptr, 0, size_changed_format, module_name, class_name, base_record_size,
                         basic) < 0) {
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject *>(object.release());
}

// The vtable in the capsule under "__pyx_vtable__" of the type's own
// dictionary, or null with an exception set.  tp_dict is read directly: only
// the type's own dictionary counts, never a base's (attribute access would
// search the bases).
const sorvanith_opacity_vtable *fetch_vtable(PyTypeObject *type,
                                             const law_module_constants &names) noexcept {
    py_ref capsule(PyObject_GetItem(type->tp_dict, names.str_pyx_vtable));
    if (!capsule) {
        return nullptr;
    }
    void *table = PyCapsule_GetPointer(capsule.get(), nullptr);
    if (table == nullptr && PyErr_Occurred() == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, invalid_vtable_message);
    }
    return static_cast<const sorvanith_opacity_vtable *>(table);
}

// Stores `value` under `key` in the type's own dictionary, tells the type,
// and runs the value's __set_name__ when it has one.  tp_dict is written
// directly because the class is immutable: PyObject_SetAttr refuses it.
int store_in_type_dict(PyTypeObject *type, PyObject *key, PyObject *value,
                       const law_module_constants &names) noexcept {
    if (PyDict_SetItem(type->tp_dict, key, value) < 0) {
        return -1;
    }
    PyType_Modified(type);
    if (PyObject_HasAttr(value, names.str_set_name)) {
        py_ref result(PyObject_CallMethodObjArgs(value, names.str_set_name,
                                                 reinterpret_cast<PyObject *>(type), key, nullptr));
        if (!result) {
            return -1;
        }
    }
    return 0;
}

// Removes `key` from the type's own dictionary and tells the type.
int remove_from_type_dict(PyTypeObject *type, PyObject *key) noexcept {
    const int removed = PyDict_DelItem(type->tp_dict, key);
    if (removed == 0) {
        PyType_Modified(type);
    }
    return removed;
}

// Whether object.__name__ equals `name`; errors on the way count as no.
bool name_equals(PyObject *object, PyObject *name, const law_module_constants &names) noexcept {
    PyObject *found = nullptr;
    if (PyObject_GetOptionalAttr(object, names.str_name, &found) <= 0) {
        PyErr_Clear();
        return false;
    }
    py_ref object_name(found);
    const int equal = PyObject_RichCompareBool(object_name.get(), name, Py_EQ);
    if (equal < 0) {
        PyErr_Clear();
    }
    return equal == 1;
}

// The raw entry of `name` along the type's method resolution order
// (borrowed).  _PyType_Lookup is private API, but the only call that finds
// a descriptor without binding it or running __getattr__: the aliases below
// are decided by which object a type holds, not by what access returns.
PyObject *type_entry(PyTypeObject *type, PyObject *name) noexcept {
    return _PyType_Lookup(type, name);
}

// The optional class attribute `name`: 1 with a new reference in *value, 0
// when missing (no error), -1 with an exception.
int optional_class_attribute(PyTypeObject *type, PyObject *name, py_ref &value) noexcept {
    PyObject *found = nullptr;
    const int result = PyObject_GetOptionalAttr(reinterpret_cast<PyObject *>(type), name, &found);
    value.reset(found);
    return result;
}

// Moves the class attribute `from` to the key `to` of the class's own
// dictionary.
int move_alias(PyTypeObject *type, PyObject *to, PyObject *method, PyObject *from,
               const law_module_constants &names) noexcept {
    if (store_in_type_dict(type, to, method, names) < 0) {
        return -1;
    }
    return remove_from_type_dict(type, from);
}

// What one step of the pickling setup leaves to the next.  `failed` may come
// without an exception: setup_pickling then raises the setup's own error.
enum class pickling_step { go_on, leave_class_as_is, failed };

// The class pickles by its own __getstate__: nothing to alias.
pickling_step check_own_getstate(PyTypeObject *type, const law_module_constants &names) noexcept {
    PyObject *getstate = type_entry(type, names.str_getstate);
    const bool own =
        getstate != nullptr && getstate != type_entry(&PyBaseObject_Type, names.str_getstate);
    return own ? pickling_step::leave_class_as_is : pickling_step::go_on;
}

// The class pickles by a __reduce_ex__ other than object's: nothing to alias.
pickling_step check_own_reduce_ex(PyTypeObject *type, const law_module_constants &names) noexcept {
    PyObject *root_reduce_ex = type_entry(&PyBaseObject_Type, names.str_reduce_ex);
    if (root_reduce_ex == nullptr) {
        return pickling_step::failed;
    }
    py_ref reduce_ex(PyObject_GetAttr(reinterpret_cast<PyObject *>(type), names.str_reduce_ex));
    if (!reduce_ex) {
        return pickling_step::failed;
    }
    return reduce_ex.get() == root_reduce_ex ? pickling_step::go_on
                                             : pickling_step::leave_class_as_is;
}

// __reduce__ becomes the class's __reduce_cython__ when the class's
// __reduce__ is object's or already the alias.
pickling_step alias_reduce(PyTypeObject *type, const law_module_constants &names) noexcept {
    PyObject *root_reduce = type_entry(&PyBaseObject_Type, names.str_reduce);
    if (root_reduce == nullptr) {
        return pickling_step::failed;
    }
    py_ref reduce(PyObject_GetAttr(reinterpret_cast<PyObject *>(type), names.str_reduce));
    if (!reduce) {
        return pickling_step::failed;
    }
    const bool inherited = reduce.get() == root_reduce;
    if (!inherited && !name_equals(reduce.get(), names.str_reduce_cython, names)) {
        return pickling_step::leave_class_as_is;
    }
    py_ref reduce_cython;
    if (optional_class_attribute(type, names.str_reduce_cython, reduce_cython) > 0) {
        return move_alias(type, names.str_reduce, reduce_cython.get(), names.str_reduce_cython,
                          names) < 0
                   ? pickling_step::failed
                   : pickling_step::go_on;
    }
    // No __reduce_cython__ is fine only when __reduce__ is the alias already.
    return inherited || PyErr_Occurred() != nullptr ? pickling_step::failed : pickling_step::go_on;
}

// __setstate__ becomes the class's __setstate_cython__ unless the class has
// a __setstate__ of another name.
pickling_step alias_setstate(PyTypeObject *type, const law_module_constants &names) noexcept {
    py_ref setstate;
    if (optional_class_attribute(type, names.str_setstate, setstate) <= 0) {
        PyErr_Clear();
    }
    if (setstate && !name_equals(setstate.get(), names.str_setstate_cython, names)) {
        PyType_Modified(type);
        return pickling_step::leave_class_as_is;
    }
    py_ref setstate_cython;
    if (optional_class_attribute(type, names.str_setstate_cython, setstate_cython) > 0) {
        return move_alias(type, names.str_setstate, setstate_cython.get(),
                          names.str_setstate_cython, names) < 0
                   ? pickling_step::failed
                   : pickling_step::go_on;
    }
    // No __setstate_cython__ is fine only when __setstate__ is the alias.
    return !setstate || PyErr_Occurred() != nullptr ? pickling_step::failed : pickling_step::go_on;
}

// The pickling setup proper, its steps in order until one leaves the class
// as it is or fails.
pickling_step install_pickling_aliases(PyTypeObject *type,
                                       const law_module_constants &names) noexcept {
    using step_function = pickling_step (*)(PyTypeObject *, const law_module_constants &) noexcept;
    static constexpr step_function steps[] = {check_own_getstate, check_own_reduce_ex, alias_reduce,
                                              alias_setstate, nullptr};
    for (const step_function *step = steps; *step != nullptr; ++step) {
        if (const pickling_step outcome = (*step)(type, names); outcome != pickling_step::go_on) {
            return outcome;
        }
    }
    PyType_Modified(type);
    return pickling_step::go_on;
}

// Makes the class's pickling refusals its __reduce__ and __setstate__: 0, or
// -1 with an exception set.
int setup_pickling(PyTypeObject *type, const law_module_constants &names) noexcept {
    if (install_pickling_aliases(type, names) != pickling_step::failed) {
        return 0;
    }
    if (PyErr_Occurred() == nullptr) {
        PyErr_Format(PyExc_RuntimeError, pickling_setup_format, type->tp_name);
    }
    return -1;
}

int link_with_sibling(const law_module_description &module, PyObject *sibling) noexcept {
    law_module_state &state = module.state;
    PyTypeObject *base = import_base_type(sibling, sibling_module_name, "C_GreyOpacityBase");
    if (base == nullptr) {
        return -1;  // a base stored by an earlier attempt stays for its instances
    }
    Py_XSETREF(state.grey_opacity_base, base);
    const sorvanith_opacity_vtable *base_vtable = fetch_vtable(base, state.constants);
    if (base_vtable == nullptr) {
        return -1;
    }
    // The base's whole table first, then every slot the law's own.
    module.class_vtable = *base_vtable;
    module.class_vtable._opacity = module.operations._opacity;
    module.class_vtable._log_opacity = module.operations._log_opacity;
    module.class_vtable._dlogkappa_dlogrho = module.operations._dlogkappa_dlogrho;
    module.class_vtable._dlogkappa_dlogT = module.operations._dlogkappa_dlogT;

    PyTypeObject *type = &module.class_type;
    type->tp_base = base;
    if (ready_class(type) < 0 || publish_vtable(type, &module.class_vtable, state.constants) < 0) {
        return -1;
    }
    if (PyObject_SetAttr(state.module, state.constants.str_class_name,
                         reinterpret_cast<PyObject *>(type)) < 0) {
        return -1;
    }
    return setup_pickling(type, state.constants);
}

}  // namespace

int link_law_class(const law_module_description &module) noexcept {
    py_ref sibling(PyImport_ImportModule(sibling_module_name));
    if (!sibling) {
        return -1;
    }
    return link_with_sibling(module, sibling.get());
}

int import_root_base(law_module_state &state) noexcept {
    py_ref sibling(PyImport_ImportModule(sibling_module_name));
    if (!sibling) {
        return -1;
    }
    PyTypeObject *root = import_base_type(sibling.get(), sibling_module_name, "C_OpacityBase");
    if (root == nullptr) {
        return -1;
    }
    Py_XSETREF(state.opacity_base, root);
    return fetch_vtable(root, state.constants) == nullptr ? -1 : 0;
}

}  // namespace sorvanith
