/*
 * opacity_consumer_c: a tiny extension module, in C, that calls opacity
 * objects the way a solver does, knowing nothing but the installed header.
 *
 * Build it against the package's header only:
 *
 *     PY_INCLUDE=$(python -c 'import sysconfig; print(sysconfig.get_path("include"))')
 *     SORVANITH_INCLUDE=$(python -c 'import sorvanith; print(sorvanith.get_include())')
 *     SUFFIX=$(python -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
 *     cc -shared -fPIC -I"$PY_INCLUDE" -I"$SORVANITH_INCLUDE"
 *         opacity_consumer_c.c -o opacity_consumer_c$SUFFIX
 *
 *     >>> import opacity_consumer_c
 *     >>> from sorvanith.radiation.opacity.grey_opacity.rosseland import _kramers_es
 *     >>> opacity_consumer_c.call_all(_kramers_es.C_KramersESOpacity(6.13e22), 1e-9, 1e4)
 *     (0.9529999999999997, -0.04814037532793519, 0.6432318992654773, -2.2513116474291706)
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <math.h>

#include <sorvanith_opacity.h>

typedef struct {
    PyTypeObject *root; /* C_OpacityBase */
} consumer_state;

static consumer_state *state_of(PyObject *module) {
    return (consumer_state *)PyModule_GetState(module);
}

/* call_all(obj, rho, T) -> (kappa, ln kappa, dlnk/dlnrho, dlnk/dlnT), through
 * the object's own table.  An entry reports failure as 0.0 with an error set,
 * so the error indicator is looked at after every call. */
static PyObject *call_all(PyObject *module, PyObject *args) {
    PyObject *obj;
    double rho, T;
    if (!PyArg_ParseTuple(args, "Odd:call_all", &obj, &rho, &T)) {
        return NULL;
    }
    if (sorvanith_opacity_check(state_of(module)->root, obj) < 0) {
        return NULL;
    }
    const double log_T = log(T), log_rho = log(rho);
    const double kappa = sorvanith_opacity(obj, rho, T);
    if (PyErr_Occurred()) {
        return NULL;
    }
    const double log_kappa = sorvanith_log_opacity(obj, log_T, log_rho);
    if (PyErr_Occurred()) {
        return NULL;
    }
    const double by_rho = sorvanith_dlogkappa_dlogrho(obj, log_T, log_rho);
    if (PyErr_Occurred()) {
        return NULL;
    }
    const double by_T = sorvanith_dlogkappa_dlogT(obj, log_T, log_rho);
    if (PyErr_Occurred()) {
        return NULL;
    }
    return Py_BuildValue("(dddd)", kappa, log_kappa, by_rho, by_T);
}

/* call_with_type_table(cls, obj, rho, T): the same four values through the
 * table that the type `cls` publishes, on an instance of `cls`. */
static PyObject *call_with_type_table(PyObject *module, PyObject *args) {
    PyObject *cls, *obj;
    double rho, T;
    (void)module;
    if (!PyArg_ParseTuple(args, "O!Odd:call_with_type_table", &PyType_Type, &cls, &obj, &rho, &T)) {
        return NULL;
    }
    if (!PyObject_TypeCheck(obj, (PyTypeObject *)cls)) {
        PyErr_SetString(PyExc_TypeError, "obj must be an instance of cls");
        return NULL;
    }
    const sorvanith_opacity_vtable *table = sorvanith_opacity_type_vtable((PyTypeObject *)cls);
    if (table == NULL) {
        return NULL;
    }
    const double log_T = log(T), log_rho = log(rho);
    const double kappa = table->_opacity(obj, rho, T);
    if (PyErr_Occurred()) {
        return NULL;
    }
    const double log_kappa = table->_log_opacity(obj, log_T, log_rho);
    if (PyErr_Occurred()) {
        return NULL;
    }
    const double by_rho = table->_dlogkappa_dlogrho(obj, log_T, log_rho);
    if (PyErr_Occurred()) {
        return NULL;
    }
    const double by_T = table->_dlogkappa_dlogT(obj, log_T, log_rho);
    if (PyErr_Occurred()) {
        return NULL;
    }
    return Py_BuildValue("(dddd)", kappa, log_kappa, by_rho, by_T);
}

/* table_addresses(cls, obj) -> (address of the table cls publishes, address
 * of the table obj points at). */
static PyObject *table_addresses(PyObject *module, PyObject *args) {
    PyObject *cls, *obj;
    if (!PyArg_ParseTuple(args, "O!O:table_addresses", &PyType_Type, &cls, &obj)) {
        return NULL;
    }
    if (sorvanith_opacity_check(state_of(module)->root, obj) < 0) {
        return NULL;
    }
    const sorvanith_opacity_vtable *published = sorvanith_opacity_type_vtable((PyTypeObject *)cls);
    if (published == NULL) {
        return NULL;
    }
    return Py_BuildValue("(NN)", PyLong_FromVoidPtr((void *)published),
                         PyLong_FromVoidPtr((void *)sorvanith_opacity_vtable_of(obj)));
}

static PyMethodDef consumer_methods[] = {
    {"call_all", call_all, METH_VARARGS, NULL},
    {"call_with_type_table", call_with_type_table, METH_VARARGS, NULL},
    {"table_addresses", table_addresses, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static int consumer_exec(PyObject *module) {
    state_of(module)->root = sorvanith_opacity_import_root_type();
    return state_of(module)->root != NULL ? 0 : -1;
}

static int consumer_traverse(PyObject *module, visitproc visit, void *arg) {
    Py_VISIT(state_of(module)->root);
    return 0;
}

static int consumer_clear(PyObject *module) {
    Py_CLEAR(state_of(module)->root);
    return 0;
}

static PyModuleDef_Slot consumer_slots[] = {
    {Py_mod_exec, (void *)consumer_exec},
    {0, NULL},
};

static PyModuleDef consumer_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "opacity_consumer_c",
    .m_doc = "Calls opacity objects through sorvanith_opacity.h, from C.",
    .m_size = sizeof(consumer_state),
    .m_methods = consumer_methods,
    .m_slots = consumer_slots,
    .m_traverse = consumer_traverse,
    .m_clear = consumer_clear,
};

PyMODINIT_FUNC PyInit_opacity_consumer_c(void) {
    return PyModuleDef_Init(&consumer_module);
}
