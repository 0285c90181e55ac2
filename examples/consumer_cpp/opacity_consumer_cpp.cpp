// opacity_consumer_cpp: a tiny extension module, in C++, that calls opacity
// objects the way a solver does, knowing nothing but the installed header.
//
// Build it against the package's header only:
//
//     PY_INCLUDE=$(python -c 'import sysconfig; print(sysconfig.get_path("include"))')
//     SORVANITH_INCLUDE=$(python -c 'import sorvanith; print(sorvanith.get_include())')
//     SUFFIX=$(python -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
//     c++ -std=c++20 -shared -fPIC -I"$PY_INCLUDE" -I"$SORVANITH_INCLUDE"
//         opacity_consumer_cpp.cpp -o opacity_consumer_cpp$SUFFIX
#include <Python.h>

#include <cmath>
#include <optional>

#include <sorvanith_opacity.h>

namespace {

struct consumer_state {
    PyTypeObject *root;  // C_OpacityBase
};

consumer_state *state_of(PyObject *module) noexcept {
    return static_cast<consumer_state *>(PyModule_GetState(module));
}

struct all_four {
    double kappa, log_kappa, dlnk_dlnrho, dlnk_dlnT;
};

// The four entries of `table` on `obj`; empty with the failing entry's error
// pending.  0.0 is also an ordinary result, so every call is followed by a
// look at the error indicator.
std::optional<all_four> call_entries(const sorvanith_opacity_vtable &table, PyObject *obj,
                                     double rho, double T) noexcept {
    const double log_T = std::log(T);
    const double log_rho = std::log(rho);
    all_four values{};
    values.kappa = table._opacity(obj, rho, T);
    if (PyErr_Occurred()) {
        return std::nullopt;
    }
    values.log_kappa = table._log_opacity(obj, log_T, log_rho);
    if (PyErr_Occurred()) {
        return std::nullopt;
    }
    values.dlnk_dlnrho = table._dlogkappa_dlogrho(obj, log_T, log_rho);
    if (PyErr_Occurred()) {
        return std::nullopt;
    }
    values.dlnk_dlnT = table._dlogkappa_dlogT(obj, log_T, log_rho);
    if (PyErr_Occurred()) {
        return std::nullopt;
    }
    return values;
}

PyObject *as_tuple(const std::optional<all_four> &values) noexcept {
    if (!values) {
        return nullptr;
    }
    return Py_BuildValue("(dddd)", values->kappa, values->log_kappa, values->dlnk_dlnrho,
                         values->dlnk_dlnT);
}

// call_all(obj, rho, T) -> (kappa, ln kappa, dlnk/dlnrho, dlnk/dlnT), through
// the object's own table.
PyObject *call_all(PyObject *module, PyObject *args) noexcept {
    PyObject *obj = nullptr;
    double rho = 0.0, T = 0.0;
    if (!PyArg_ParseTuple(args, "Odd:call_all", &obj, &rho, &T) ||
        sorvanith_opacity_check(state_of(module)->root, obj) < 0) {
        return nullptr;
    }
    return as_tuple(call_entries(*sorvanith_opacity_vtable_of(obj), obj, rho, T));
}

// call_with_type_table(cls, obj, rho, T): the same four values through the
// table that the type `cls` publishes, on an instance of `cls`.
PyObject *call_with_type_table(PyObject *, PyObject *args) noexcept {
    PyObject *cls = nullptr, *obj = nullptr;
    double rho = 0.0, T = 0.0;
    if (!PyArg_ParseTuple(args, "O!Odd:call_with_type_table", &PyType_Type, &cls, &obj, &rho, &T)) {
        return nullptr;
    }
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    if (!PyObject_TypeCheck(obj, type)) {
        PyErr_SetString(PyExc_TypeError, "obj must be an instance of cls");
        return nullptr;
    }
    const sorvanith_opacity_vtable *table = sorvanith_opacity_type_vtable(type);
    if (table == nullptr) {
        return nullptr;
    }
    return as_tuple(call_entries(*table, obj, rho, T));
}

// table_addresses(cls, obj) -> (address of the table cls publishes, address
// of the table obj points at).
PyObject *table_addresses(PyObject *module, PyObject *args) noexcept {
    PyObject *cls = nullptr, *obj = nullptr;
    if (!PyArg_ParseTuple(args, "O!O:table_addresses", &PyType_Type, &cls, &obj) ||
        sorvanith_opacity_check(state_of(module)->root, obj) < 0) {
        return nullptr;
    }
    const sorvanith_opacity_vtable *published =
        sorvanith_opacity_type_vtable(reinterpret_cast<PyTypeObject *>(cls));
    if (published == nullptr) {
        return nullptr;
    }
    return Py_BuildValue(
        "(NN)", PyLong_FromVoidPtr(const_cast<sorvanith_opacity_vtable *>(published)),
        PyLong_FromVoidPtr(
            const_cast<sorvanith_opacity_vtable *>(sorvanith_opacity_vtable_of(obj))));
}

PyMethodDef consumer_methods[] = {
    {"call_all", call_all, METH_VARARGS, nullptr},
    {"call_with_type_table", call_with_type_table, METH_VARARGS, nullptr},
    {"table_addresses", table_addresses, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int consumer_exec(PyObject *module) noexcept {
    state_of(module)->root = sorvanith_opacity_import_root_type();
    return state_of(module)->root != nullptr ? 0 : -1;
}

int consumer_traverse(PyObject *module, visitproc visit, void *arg) noexcept {
    Py_VISIT(state_of(module)->root);
    return 0;
}

int consumer_clear(PyObject *module) noexcept {
    Py_CLEAR(state_of(module)->root);
    return 0;
}

PyModuleDef_Slot consumer_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(consumer_exec)},
    {0, nullptr},
};

PyModuleDef consumer_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "opacity_consumer_cpp",
    .m_doc = "Calls opacity objects through sorvanith_opacity.h, from C++.",
    .m_size = sizeof(consumer_state),
    .m_methods = consumer_methods,
    .m_slots = consumer_slots,
    .m_traverse = consumer_traverse,
    .m_clear = consumer_clear,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_opacity_consumer_cpp(void) {
    return PyModuleDef_Init(&consumer_module);
}
