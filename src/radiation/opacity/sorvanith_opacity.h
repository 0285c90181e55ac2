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
 *   Errors without the lock.  The error indicator belongs to the calling
 *                   thread's thread state.  A thread the interpreter does not
 *                   know gets a temporary thread state inside each entry, and
 *                   an error raised there is gone when the entry returns.  So
 *                   a worker thread keeps one thread state for its whole
 *                   batch: PyGILState_Ensure() once at the start, then
 *                   PyEval_SaveThread() to release the lock around the calls,
 *                   PyEval_RestoreThread() to take it back and look at
 *                   PyErr_Occurred() after each call, PyGILState_Release()
 *                   once at the end (examples/optical_depth does this).
 *   Publication.    Each type keeps its table in its own dictionary under
 *                   "__pyx_vtable__", as a capsule without a name.
 *   Version.        SORVANITH_OPACITY_API_VERSION numbers this contract.  The
 *                   installed package publishes its own number as
 *                   opacity_base.C_API_VERSION, and
 *                   sorvanith_opacity_import_root_type() refuses, with
 *                   ImportError, a package whose number differs: call it once
 *                   when your module initialises.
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

/*
 * The number of this contract (record prefix, table layout, entry order and
 * argument order).  It changes whenever any of them changes; a module built
 * against one number must not call objects of a package with another.
 */
#define SORVANITH_OPACITY_API_VERSION 1

/* Key of the vtable capsule in a type's own dictionary. */
#define SORVANITH_OPACITY_VTABLE_KEY "__pyx_vtable__"

/* Dotted name of the module that defines the root type C_OpacityBase. */
#define SORVANITH_OPACITY_BASE_MODULE "sorvanith.radiation.opacity.opacity_base"

/* Attribute of that module holding the package's SORVANITH_OPACITY_API_VERSION. */
#define SORVANITH_OPACITY_API_VERSION_ATTRIBUTE "C_API_VERSION"

/*
 * 0 when `base_module` (the module SORVANITH_OPACITY_BASE_MODULE) publishes
 * the API version of this header as an exact int; -1 with ImportError naming
 * both versions when it publishes another one, one of another type, or none.
 * Needs the lock.
 */
static inline int sorvanith_opacity_check_api_version(PyObject *base_module) {
    PyObject *published = NULL;
    if (PyObject_GetOptionalAttrString(base_module, SORVANITH_OPACITY_API_VERSION_ATTRIBUTE,
                                       &published) < 0) {
        return -1;
    }
    if (published == NULL) {
        PyErr_Format(PyExc_ImportError,
                     "sorvanith_opacity.h is API version %d, but the "
                     "installed " SORVANITH_OPACITY_BASE_MODULE
                     " publishes no " SORVANITH_OPACITY_API_VERSION_ATTRIBUTE
                     ": install a sorvanith package of API version %d or rebuild this module "
                     "against the installed package's header (sorvanith.get_include())",
                     SORVANITH_OPACITY_API_VERSION, SORVANITH_OPACITY_API_VERSION);
        return -1;
    }
    int overflow = 0;
    /* Only an exact int is a version: True (an int subclass) is no version 1. */
    long version =
        PyLong_CheckExact(published) ? PyLong_AsLongAndOverflow(published, &overflow) : -1;
    if (version == -1 && PyErr_Occurred()) {
        Py_DECREF(published);
        return -1;
    }
    if (version != SORVANITH_OPACITY_API_VERSION || overflow != 0) {
        PyErr_Format(PyExc_ImportError,
                     "sorvanith_opacity.h API version mismatch: this module was compiled against "
                     "API version %d, the installed sorvanith package has API version %R; rebuild "
                     "this module against the installed package's header (sorvanith.get_include())",
                     SORVANITH_OPACITY_API_VERSION, published);
        Py_DECREF(published);
        return -1;
    }
    Py_DECREF(published);
    return 0;
}

/*
 * A new reference to the root type C_OpacityBase, or NULL with an exception
 * set: the type against which sorvanith_opacity_check tells opacity objects.
 * Fails with ImportError when the installed package's API version differs
 * from this header's, or when C_OpacityBase's instances are smaller than
 * sorvanith_opacity_base (vtable_ptr would lie outside them).  Call it once,
 * when your module initialises, and keep the type in the module state.
 * Needs the lock.
 */
static inline PyTypeObject *sorvanith_opacity_import_root_type(void) {
    PyObject *module = PyImport_ImportModule(SORVANITH_OPACITY_BASE_MODULE);
    if (module == NULL) {
        return NULL;
    }
    if (sorvanith_opacity_check_api_version(module) < 0) {
        Py_DECREF(module);
        return NULL;
    }
    PyObject *root = PyObject_GetAttrString(module, "C_OpacityBase");
    Py_DECREF(module);
    if (root == NULL) {
        return NULL;
    }
    if (!PyType_Check(root)) {
        PyErr_SetString(PyExc_TypeError,
                        SORVANITH_OPACITY_BASE_MODULE ".C_OpacityBase is not a type object");
        Py_DECREF(root);
        return NULL;
    }
    const Py_ssize_t record_size = ((PyTypeObject *)root)->tp_basicsize;
    if (record_size < (Py_ssize_t)sizeof(sorvanith_opacity_base)) {
        PyErr_Format(
            PyExc_ImportError,
            SORVANITH_OPACITY_BASE_MODULE
            ".C_OpacityBase instances are %zd bytes, "
            "smaller than the %zd-byte base record of sorvanith_opacity.h (API version %d)",
            record_size, (Py_ssize_t)sizeof(sorvanith_opacity_base), SORVANITH_OPACITY_API_VERSION);
        Py_DECREF(root);
        return NULL;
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
 * A type publishes only its own table, so a Python subclass of an opacity
 * class (class MyOpacity(C_KramersESOpacity): ...) raises KeyError here:
 * to call an object, take its table with sorvanith_opacity_vtable_of(object),
 * which works for every opacity object whatever its class.  The table lives
 * as long as the type.  Needs the lock.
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
