// The class C_KramersESOpacity: allocation with its construction hook,
// deallocation, and the refusal to be pickled.
#include <cmath>

#include "kramers_object.h"
#include "process_state.h"
#include "runtime/arg_binding.h"
#include "runtime/raise_with_value.h"

namespace sorvanith {

namespace {

constexpr double default_kappa_es = 0.34;  // cm^2 g^-1, Thomson scattering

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

// Parameter names of the construction hook and of __setstate_cython__.
PyObject **const cinit_parameters[] = {&process_state.constants.str_kappa0,
                                       &process_state.constants.str_kappa_es, nullptr};
PyObject **const setstate_parameters[] = {&process_state.constants.str_pyx_state, nullptr};

// A double from an argument: exact floats are read directly.  -1.0 is a
// failure only with an error pending.  0, or -1 with an exception set.
int convert_to_double(PyObject *argument, double *result) noexcept {
    if (PyFloat_CheckExact(argument)) {
        *result = PyFloat_AS_DOUBLE(argument);
        return 0;
    }
    *result = PyFloat_AsDouble(argument);
    return *result == -1.0 && PyErr_Occurred() != nullptr ? -1 : 0;
}

// Binds kappa0 and kappa_es into `slots`; 0, or -1 with an exception set.
int bind_cinit_arguments(PyObject *args, PyObject *kwargs, PyObject **slots) noexcept {
    const Py_ssize_t n_pos = PyTuple_GET_SIZE(args);
    Py_ssize_t n_kw = 0;
    if (kwargs != nullptr) {
        n_kw = PyDict_Size(kwargs);
        if (n_kw < 0) {
            return -1;
        }
    }
    if (n_pos > 2 || (n_kw == 0 && n_pos == 0)) {
        report_positional_count(cinit_name, false, 1, 2, n_pos);
        return -1;
    }
    for (Py_ssize_t i = 0; i < n_pos; ++i) {
        slots[i] = Py_NewRef(PyTuple_GET_ITEM(args, i));
    }
    if (n_kw == 0) {
        return 0;
    }
    if (bind_keywords(kwargs, nullptr, cinit_parameters, slots, n_pos, n_kw, cinit_name) < 0) {
        return -1;
    }
    if (slots[0] == nullptr) {
        report_positional_count(cinit_name, false, 1, 2, 0);
        return -1;
    }
    return 0;
}

// The construction hook: binds, converts and stores ln kappa0 and ln kappa_es.
int kramers_cinit(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
    argument_slots<2> arguments;
    double kappa0 = 0.0;
    double kappa_es = default_kappa_es;
    if (bind_cinit_arguments(args, kwargs, arguments.values) < 0 ||
        convert_to_double(arguments.values[0], &kappa0) < 0 ||
        (arguments.values[1] != nullptr && convert_to_double(arguments.values[1], &kappa_es) < 0)) {
        report_error_location(cinit_site);
        return -1;
    }
    auto *record = reinterpret_cast<kramers_opacity_object *>(self);
    record->log_kappa0 = std::log(kappa0);
    record->log_kappa_es = std::log(kappa_es);
    return 0;
}

PyObject *kramers_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) noexcept {
    PyObject *self = process_state.grey_opacity_base->tp_new(type, args, kwargs);
    if (self == nullptr) {
        return nullptr;
    }
    reinterpret_cast<sorvanith_opacity_base *>(self)->vtable_ptr = &kramers_vtable;
    if (kramers_cinit(self, args, kwargs) < 0) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

void kramers_dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    if (type->tp_finalize != nullptr && (!PyType_IS_GC(type) || !PyObject_GC_IsFinalized(self)) &&
        type->tp_dealloc == kramers_dealloc) {
        if (PyObject_CallFinalizerFromDealloc(self) != 0) {
            return;  // resurrected
        }
    }
    process_state.grey_opacity_base->tp_dealloc(self);
}

// Raises the refusal to pickle and adds its traceback entry.
PyObject *refuse_pickling(const traceback_site &site) noexcept {
    raise_with_value(PyExc_TypeError, process_state.constants.str_refusal_message);
    report_error_location(site);
    return nullptr;
}

bool has_keywords(PyObject *kwnames) noexcept {
    return kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0;
}

}  // namespace

PyObject *kramers_reduce_cython(PyObject *, PyObject *const *, Py_ssize_t nargs,
                                PyObject *kwnames) noexcept {
    if (nargs > 0) {
        report_positional_count(reduce_cython_name, true, 0, 0, nargs);
        return nullptr;
    }
    if (has_keywords(kwnames)) {
        refuse_keywords(reduce_cython_name, kwnames);
        return nullptr;
    }
    return refuse_pickling(reduce_refusal_site);
}

PyObject *kramers_setstate_cython(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames) noexcept {
    argument_slots<1> state;
    const bool keywords = has_keywords(kwnames);
    const bool bound = [&]() noexcept {
        if (nargs > 1 || (!keywords && nargs != 1)) {
            report_positional_count(setstate_cython_name, true, 1, 1, nargs);
            return false;
        }
        if (nargs == 1) {
            state.values[0] = Py_NewRef(args[0]);
        }
        if (!keywords) {
            return true;
        }
        if (bind_keywords(kwnames, args + nargs, setstate_parameters, state.values, nargs,
                          PyTuple_GET_SIZE(kwnames), setstate_cython_name) < 0) {
            return false;
        }
        if (state.values[0] == nullptr) {
            report_positional_count(setstate_cython_name, true, 1, 1, 0);
            return false;
        }
        return true;
    }();
    if (!bound) {
        report_error_location(setstate_argument_site);
        return nullptr;
    }
    return refuse_pickling(setstate_refusal_site);
}

namespace {

PyMethodDef kramers_methods[] = {
    {reduce_cython_name,
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kramers_reduce_cython)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {setstate_cython_name,
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kramers_setstate_cython)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject kramers_opacity_type = [] {
    PyTypeObject type{};
    type.ob_base = {PyObject_HEAD_INIT(nullptr) 0};
    type.tp_name = class_full_name;
    type.tp_basicsize = sizeof(kramers_opacity_object);
    type.tp_itemsize = 0;
    type.tp_dealloc = kramers_dealloc;
    // 0x40400: the version-tag bit is no longer part of the default flags,
    // but the class has always carried it.
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VERSION_TAG | Py_TPFLAGS_BASETYPE;
    type.tp_doc =
        "Combined Kramers + electron-scattering opacity.\n"
        "\n"
        "    .. math::\n"
        "\n"
        "        \\kappa(\\rho, T) = \\kappa_{\\rm es} + \\kappa_0\\,\\rho\\,T^{-3.5}\n"
        "\n"
        "    Parameters\n"
        "    ----------\n"
        "    kappa0 : double\n"
        "        Kramers normalisation in :math:`\\mathrm{cm^5\\,g^{-2}\\,K^{3.5}}`.\n"
        "    kappa_es : double\n"
        "        Electron-scattering opacity in :math:`\\mathrm{cm^2\\,g^{-1}}`.\n"
        "    ";
    type.tp_methods = kramers_methods;
    type.tp_new = kramers_new;
    return type;
}();

}  // namespace sorvanith
