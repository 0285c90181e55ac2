/*
 * sorvanith_opacity.h: the C interface of every opacity object.
 *
 * Include it from C or C++ in any extension module that calls opacity objects
 * (instances of sorvanith.radiation.opacity.opacity_base.C_OpacityBase and of
 * its subclasses, such as C_KramersESOpacity). It promises exactly this:
 *
 *   Record prefix.  Every opacity object starts with sorvanith_opacity_base:
 *                   the object header, then vtable_ptr.
 *   Four entries.   vtable_ptr points at a sorvanith_opacity_vtable, in this
 *                   order: _opacity, _log_opacity, _dlogkappa_dlogrho,
 *                   _dlogkappa_dlogT.  Each takes the object and two doubles.
 *   Argument order. _opacity takes (rho, T), density first.  The other three
 *                   take (ln T, ln rho), temperature first.
 *   Failure.        An entry that fails returns 0.0 with the Python error
 *                   indicator set.  0.0 is also an ordinary result, so check
 *                   PyErr_Occurred() after every call.
 *   Threads.        The entries may be called from any thread, with or
 *                   without the interpreter lock.  _log_opacity never touches
 *                   the interpreter; the other three take the lock once to
 *                   look at the error indicator.
 *   Publication.    Each type keeps its table in its own dictionary under
 *                   "__pyx_vtable__", as a capsule without a name.
 *
 * The helpers below fetch a type's table and call the entries on an object.
 */
#ifndef SORVANITH_OPACITY_H
#define SORVANITH_OPACITY_H

#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sorvanith_opacity_vtable {
    double (*_opacity)(PyObject *self, double rho, double T);
    double (*_log_opacity)(PyObject *self, double log_T, double log_rho);
    double (*_dlogkappa_dlogrho)(PyObject *self, double log_T, double log_rho);
    double (*_dlogkappa_dlogT)(PyObject *self, double log_T, double log_rho);
} sorvanith_opacity_vtable;

/* The base record: the prefix of every opacity object. */
typedef struct sorvanith_opacity_base {
    PyObject_HEAD const sorvanith_opacity_vtable *vtable_ptr;
} sorvanith_opacity_base;

/* Key of the vtable capsule in a type's own dictionary. */
#define SORVANITH_OPACITY_VTABLE_KEY "__pyx_vtable__"

/* Dotted name of the module that defines the root type C_OpacityBase. */
#define SORVANITH_OPACITY_BASE_MODULE "sorvanith.radiation.opacity.opacity_base"

/*
 * A new reference to the root type C_OpacityBase, or NULL with an exception
 * set: the type against which sorvanith_opacity_check tells opacity objects.
 * Needs the lock.
 */
static inline PyTypeObject *sorvanith_opacity_import_root_type(void) {
    PyObject *module = PyImport_ImportModule(SORVANITH_OPACITY_BASE_MODULE);
    if (module == NULL) {
        return NULL;
    }
    PyObject *root = PyObject_GetAttrString(module, "C_OpacityBase");
    Py_DECREF(module);
    if (root != NULL && !PyType_Check(root)) {
        PyErr_SetString(PyExc_TypeError,
                        SORVANITH_OPACITY_BASE_MODULE ".C_OpacityBase is not a type object");
        Py_CLEAR(root);
    }
    return (PyTypeObject *)root;
}

/*
 * 0 when `object` is an opacity object (an instance of `root`, from
 * sorvanith_opacity_import_root_type), so that the calls below may be made on
 * it; -1 with TypeError set when it is not.  Needs the lock.
 */
static inline int sorvanith_opacity_check(PyTypeObject *root, PyObject *object) {
    if (PyObject_TypeCheck(object, root)) {
        return 0;
    }
    PyErr_Format(PyExc_TypeError,
                 "expected an opacity object (an instance of " SORVANITH_OPACITY_BASE_MODULE
                 ".C_OpacityBase), not %.200s",
                 Py_TYPE(object)->tp_name);
    return -1;
}

/*
 * The table that `type` publishes in its own dictionary (bases are not
 * searched), or NULL with an exception set: KeyError when the type has no
 * table of its own, the capsule error when the value is no unnamed capsule.
 * The table lives as long as the type.  Needs the lock.
 */
static inline const sorvanith_opacity_vtable *sorvanith_opacity_type_vtable(PyTypeObject *type) {
    PyObject *dict = PyType_GetDict(type);
    if (dict == NULL) {
        return NULL;
    }
    PyObject *capsule = NULL;
    int found = PyDict_GetItemStringRef(dict, SORVANITH_OPACITY_VTABLE_KEY, &capsule);
    Py_DECREF(dict);
    if (found == 0) {
        PyErr_SetString(PyExc_KeyError, SORVANITH_OPACITY_VTABLE_KEY);
    }
    if (found <= 0) {
        return NULL;
    }
    void *table = PyCapsule_GetPointer(capsule, NULL);
    Py_DECREF(capsule);
    return (const sorvanith_opacity_vtable *)table;
}

/* The table of an opacity object: the one its vtable_ptr points at. */
static inline const sorvanith_opacity_vtable *sorvanith_opacity_vtable_of(PyObject *opacity) {
    return ((const sorvanith_opacity_base *)opacity)->vtable_ptr;
}

/* The four entries called on an opacity object through its own table.  Each
 * may fail as described above: check PyErr_Occurred() after the call. */
static inline double sorvanith_opacity(PyObject *opacity, double rho, double T) {
    return sorvanith_opacity_vtable_of(opacity)->_opacity(opacity, rho, T);
}

static inline double sorvanith_log_opacity(PyObject *opacity, double log_T, double log_rho) {
    return sorvanith_opacity_vtable_of(opacity)->_log_opacity(opacity, log_T, log_rho);
}

static inline double sorvanith_dlogkappa_dlogrho(PyObject *opacity, double log_T, double log_rho) {
    return sorvanith_opacity_vtable_of(opacity)->_dlogkappa_dlogrho(opacity, log_T, log_rho);
}

static inline double sorvanith_dlogkappa_dlogT(PyObject *opacity, double log_T, double log_rho) {
    return sorvanith_opacity_vtable_of(opacity)->_dlogkappa_dlogT(opacity, log_T, log_rho);
}

#ifdef __cplusplus
}
#endif

#endif /* SORVANITH_OPACITY_H */
