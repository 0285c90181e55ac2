// law_class: the parts of a law module's class that do not depend on its
// law: allocation through the base with the construction hook, deallocation
// through the base, argument binding of the hook, and the two pickling
// refusals.  The templates give each module functions of its own, with the
// interpreter's signatures, made from the one source here.
#pragma once

#include <Python.h>

#include <cstddef>
#include <utility>

#include "law_module.h"
#include "law_names.h"
#include "runtime/arg_binding.h"

namespace sorvanith {

// The construction hook's parameters: names (pointers to the module's
// constant strings, null-terminated) and how many are required, which come
// first.
struct constructor_parameters {
    PyObject **const *names;
    Py_ssize_t required;
    Py_ssize_t total;
};

// Argument slots: each is null or owns a reference, and releases it.
template <std::size_t N>
struct argument_slots {
    PyObject *values[N] = {};
    argument_slots() noexcept = default;
    argument_slots(const argument_slots &) = delete;
    argument_slots &operator=(const argument_slots &) = delete;
    ~argument_slots() {
        for (PyObject *value : values) {
            Py_XDECREF(value);
        }
    }
};

// A double from an argument: exact floats are read directly.  -1.0 is a
// failure only with an error pending.  0, or -1 with an exception set.
// These are inline, as the construction hooks that call them: construction
// costs what it did when each module had its own copy.
inline int convert_to_double(PyObject *argument, double *result) noexcept {
    if (PyFloat_CheckExact(argument)) {
        *result = PyFloat_AS_DOUBLE(argument);
        return 0;
    }
    *result = PyFloat_AsDouble(argument);
    return *result == -1.0 && PyErr_Occurred() != nullptr ? -1 : 0;
}

// The first required parameter left empty by binding, or -1.
inline Py_ssize_t first_missing_parameter(const constructor_parameters &parameters,
                                          PyObject **slots) noexcept {
    for (Py_ssize_t i = 0; i < parameters.required; ++i) {
        if (slots[i] == nullptr) {
            return i;
        }
    }
    return -1;
}

// Binds the construction hook's arguments by position and keyword into
// `slots` (one per parameter): 0, or -1 with an exception set.
inline int bind_constructor_arguments(PyObject *args, PyObject *kwargs,
                                      const constructor_parameters &parameters,
                                      PyObject **slots) noexcept {
    const Py_ssize_t n_pos = PyTuple_GET_SIZE(args);
    Py_ssize_t n_kw = 0;
    if (kwargs != nullptr) {
        n_kw = PyDict_Size(kwargs);
        if (n_kw < 0) {
            return -1;
        }
    }
    // "exactly" where every parameter is required, "at least" or "at most"
    // where some are optional, as Python's own messages say.
    const bool exact = parameters.required == parameters.total;
    if (n_pos > parameters.total || (n_kw == 0 && n_pos < parameters.required)) {
        report_positional_count(cinit_name, exact, parameters.required, parameters.total, n_pos);
        return -1;
    }
    for (Py_ssize_t i = 0; i < n_pos; ++i) {
        slots[i] = Py_NewRef(PyTuple_GET_ITEM(args, i));
    }
    if (n_kw == 0) {
        return 0;
    }
    if (bind_keywords(kwargs, nullptr, parameters.names, slots, n_pos, n_kw, cinit_name) < 0) {
        return -1;
    }
    // A required parameter still empty counts as given where it stands.
    if (const Py_ssize_t missing = first_missing_parameter(parameters, slots); missing >= 0) {
        report_positional_count(cinit_name, exact, parameters.required, parameters.total, missing);
        return -1;
    }
    return 0;
}

// Converts the argument in `slot` into `value`: a required one always, an
// optional one when given.  0, or -1 with an exception set.
template <bool required>
inline int convert_parameter(PyObject *slot, double *value) noexcept {
    if (!required && slot == nullptr) {
        return 0;
    }
    return convert_to_double(slot, value);
}

// Binds the construction hook's arguments and converts each one given into
// `values`, which hold the defaults of the optional ones beforehand, in their
// order: 0, or -1 with an exception set and the hook's traceback entry added.
// Unrolled at compile time, so that a hook costs what one written out does.
template <law_module_state &state, const law_class_sites &sites,
          const constructor_parameters &parameters, std::size_t N>
[[gnu::always_inline]] inline int bind_law_parameters(PyObject *args, PyObject *kwargs,
                                                      double (&values)[N]) noexcept {
    static_assert(N == static_cast<std::size_t>(parameters.total));
    argument_slots<N> arguments;
    const bool converted =
        bind_constructor_arguments(args, kwargs, parameters, arguments.values) == 0 &&
        [&]<std::size_t... i>(std::index_sequence<i...>) {
            return ((convert_parameter<(static_cast<Py_ssize_t>(i) < parameters.required)>(
                         arguments.values[i], &values[i]) == 0) &&
                    ...);
        }(std::make_index_sequence<N>{});
    if (!converted) {
        report_error_location(state, sites.cinit);
        return -1;
    }
    return 0;
}

// The bodies of the pickling refusals, given the module's state and sites.
PyObject *refuse_reduce(law_module_state &state, const law_class_sites &sites, Py_ssize_t nargs,
                        PyObject *kwnames) noexcept;
PyObject *refuse_setstate(law_module_state &state, const law_class_sites &sites,
                          PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept;

// __reduce_cython__ and __setstate_cython__ of one module's class, with
// METH_FASTCALL | METH_KEYWORDS.
template <law_module_state &state, const law_class_sites &sites>
PyObject *reduce_cython(PyObject *, PyObject *const *, Py_ssize_t nargs,
                        PyObject *kwnames) noexcept {
    return refuse_reduce(state, sites, nargs, kwnames);
}
template <law_module_state &state, const law_class_sites &sites>
PyObject *setstate_cython(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) noexcept {
    return refuse_setstate(state, sites, args, nargs, kwnames);
}

// Allocation: the base type's allocation, then the class's own table, then
// the construction hook; an object whose hook fails is released at once.
template <law_module_state &state, sorvanith_opacity_vtable &vtable,
          int (*cinit)(PyObject *self, PyObject *args, PyObject *kwargs) noexcept>
PyObject *law_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) noexcept {
    PyObject *self = state.grey_opacity_base->tp_new(type, args, kwargs);
    if (self == nullptr) {
        return nullptr;
    }
    reinterpret_cast<sorvanith_opacity_base *>(self)->vtable_ptr = &vtable;
    if (cinit(self, args, kwargs) < 0) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

// What a record owns beyond its own bytes (a law whose data are of variable
// size keeps them outside the record) is released by the law's `release`,
// called once, just before the base frees the object; null for a record of
// plain numbers.
using record_release = void (*)(PyObject *self) noexcept;

// Deallocation: an inherited finaliser runs first, only when this is the
// type's own deallocation (a Python subclass's has run it already); then the
// record's own resources, then the base releases the object.
template <law_module_state &state, record_release release = nullptr>
void law_dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    if (type->tp_finalize != nullptr && (!PyType_IS_GC(type) || !PyObject_GC_IsFinalized(self)) &&
        type->tp_dealloc == law_dealloc<state, release>) {
        if (PyObject_CallFinalizerFromDealloc(self) != 0) {
            return;  // resurrected
        }
    }
    if constexpr (release != nullptr) {
        release(self);
    }
    state.grey_opacity_base->tp_dealloc(self);
}

// A law class's static type object, readied at load time by the linkage:
// subclassable, without collector support (the record holds no
// references), every slot not given here inherited from C_GreyOpacityBase.
PyTypeObject make_law_type(const char *full_name, Py_ssize_t basic_size, const char *doc,
                           destructor dealloc, PyMethodDef *methods, newfunc allocate) noexcept;

// The class's method table: the two refusals, in this order.
template <law_module_state &state, const law_class_sites &sites>
PyMethodDef law_methods[] = {
    {reduce_cython_name,
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reduce_cython<state, sites>)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {setstate_cython_name,
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(setstate_cython<state, sites>)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// One law module's class, made from its names (law_module_names), state,
// table, construction hook and, for a record that owns data outside itself,
// their release.
template <class names, law_module_state &state, sorvanith_opacity_vtable &vtable,
          int (*cinit)(PyObject *self, PyObject *args, PyObject *kwargs) noexcept,
          record_release release = nullptr>
PyTypeObject make_law_class(Py_ssize_t record_size, const char *doc) noexcept {
    return make_law_type(names::class_full_name.text, record_size, doc, law_dealloc<state, release>,
                         law_methods<state, names::class_sites>, law_new<state, vtable, cinit>);
}

// One law module's description for the shared loading, made from its names,
// state, own constants, docstring, class, table and operations.
template <class names, law_module_state &state>
constexpr law_module_description describe_law_module(const constant_definition *own_constants,
                                                     const char *doc, PyTypeObject &class_type,
                                                     sorvanith_opacity_vtable &class_vtable,
                                                     const sorvanith_opacity_vtable &operations) {
    return {
        .state = state,
        .constants = own_constants,
        .texts = {names::short_name.text, names::full_name.text, doc,
                  names::reinitialisation_message.text, names::method_function_type_name.text,
                  names::class_name.text, names::reduce_function_qualname.text,
                  names::setstate_function_qualname.text},
        .class_type = class_type,
        .class_vtable = class_vtable,
        .operations = operations,
        .reduce_body = reduce_cython<state, names::class_sites>,
        .setstate_body = setstate_cython<state, names::class_sites>,
        .init_site = names::init_site,
        .init_reduce_function_site = names::init_reduce_function_site,
        .init_setstate_function_site = names::init_setstate_function_site,
    };
}

}  // namespace sorvanith
