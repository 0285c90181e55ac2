// Test-only access to the argument binding and raising helpers, for the paths
// that no call from Python reaches: the interpreter itself refuses keyword
// names that are not strings before a fast-call method sees them, and it
// never shows what a failed binding left in the slots.
#include <Python.h>

#include "runtime/arg_binding.h"
#include "runtime/py_ref.h"
#include "runtime/raise_with_value.h"

namespace {

using sorvanith::py_ref;

constexpr Py_ssize_t max_parameters = 4;

// Interned, hashed parameter names, as the module's constant strings are.
struct parameter_table {
    py_ref names[max_parameters];
    PyObject *name_objects[max_parameters] = {};
    PyObject **name_pointers[max_parameters + 1] = {};  // null-terminated
};

bool fill_parameter_table(PyObject *names, parameter_table *table) noexcept {
    const Py_ssize_t count = PyTuple_GET_SIZE(names);
    if (count > max_parameters) {
        PyErr_SetString(PyExc_ValueError, "too many parameter names");
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *name = Py_NewRef(PyTuple_GET_ITEM(names, i));
        if (!PyUnicode_CheckExact(name)) {
            Py_DECREF(name);
            PyErr_SetString(PyExc_TypeError, "parameter names must be str");
            return false;
        }
        PyUnicode_InternInPlace(&name);
        table->names[i].reset(name);
        if (PyObject_Hash(name) == -1) {
            return false;
        }
        table->name_objects[i] = name;
        table->name_pointers[i] = &table->name_objects[i];
    }
    return true;
}

// bind(parameter_names, positional, keywords, keyword_values) ->
//     (result, slots, exception or None)
// `keywords` is a tuple of names with their values in `keyword_values`
// (fast-call form) or a dict with `keyword_values` None.  The positional
// arguments fill the first slots, as an entry point does before binding.
PyObject *probe_bind(PyObject *, PyObject *args) noexcept {
    PyObject *names = nullptr;
    PyObject *positional = nullptr;
    PyObject *keywords = nullptr;
    PyObject *keyword_values = nullptr;
    if (!PyArg_ParseTuple(args, "O!O!OO:bind", &PyTuple_Type, &names, &PyTuple_Type, &positional,
                          &keywords, &keyword_values)) {
        return nullptr;
    }
    parameter_table table;
    if (!fill_parameter_table(names, &table)) {
        return nullptr;
    }
    const Py_ssize_t n_params = PyTuple_GET_SIZE(names);
    const Py_ssize_t n_pos = PyTuple_GET_SIZE(positional);
    if (n_pos > n_params) {
        PyErr_SetString(PyExc_ValueError, "more positional arguments than parameters");
        return nullptr;
    }
    PyObject *const *value_vector = nullptr;
    Py_ssize_t n_kw = 0;
    if (PyTuple_Check(keywords)) {
        if (!PyTuple_Check(keyword_values) ||
            PyTuple_GET_SIZE(keyword_values) != PyTuple_GET_SIZE(keywords)) {
            PyErr_SetString(PyExc_ValueError, "one value per keyword name is needed");
            return nullptr;
        }
        value_vector = &PyTuple_GET_ITEM(keyword_values, 0);
        n_kw = PyTuple_GET_SIZE(keywords);
    } else if (PyDict_Check(keywords) && keyword_values == Py_None) {
        n_kw = PyDict_Size(keywords);
    } else {
        PyErr_SetString(PyExc_TypeError, "keywords: a tuple with values, or a dict with None");
        return nullptr;
    }

    py_ref slots[max_parameters];  // the entry point's slots: each owns its reference
    PyObject *values[max_parameters] = {};
    for (Py_ssize_t i = 0; i < n_pos; ++i) {
        values[i] = Py_NewRef(PyTuple_GET_ITEM(positional, i));
    }
    const Py_ssize_t result = sorvanith::bind_keywords(keywords, value_vector, table.name_pointers,
                                                       values, n_pos, n_kw, "probe");
    for (Py_ssize_t i = 0; i < max_parameters; ++i) {
        slots[i].reset(values[i]);
    }
    py_ref raised(PyErr_GetRaisedException());
    py_ref slot_tuple(PyTuple_New(n_params));
    if (!slot_tuple) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n_params; ++i) {
        PyObject *value = slots[i] ? slots[i].get() : Py_None;
        PyTuple_SET_ITEM(slot_tuple.get(), i, Py_NewRef(value));
    }
    return Py_BuildValue("(nOO)", result, slot_tuple.get(), raised ? raised.get() : Py_None);
}

// raise_with_value(type, value): raises whatever raise_with_value leaves
// pending; returns None if it left nothing.
PyObject *probe_raise_with_value(PyObject *, PyObject *args) noexcept {
    PyObject *type = nullptr;
    PyObject *value = nullptr;
    if (!PyArg_ParseTuple(args, "OO:raise_with_value", &type, &value)) {
        return nullptr;
    }
    sorvanith::raise_with_value(type, value);
    if (PyErr_Occurred() != nullptr) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef probe_methods[] = {
    {"bind", probe_bind, METH_VARARGS, nullptr},
    {"raise_with_value", probe_raise_with_value, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT,
    "_binding_probe",
    nullptr,
    0,
    probe_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__binding_probe() noexcept {
    return PyModule_Create(&probe_module);
}
