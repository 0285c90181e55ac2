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
 *                   once at the end.
 *   Publication.    Each type keeps its table in its own dictionary under
 *                   "__pyx_vtable__", as a capsule without a name.
 *   Versions.       Two numbers, as NumPy's C API has them.  The ABI version
 *                   (SORVANITH_OPACITY_ABI_VERSION) numbers the layout: the
 *                   record prefix, the table, the order of the entries and of
 *                   their arguments; a module built against one must not call
 *                   objects of a package with another.  The feature version
 *                   (SORVANITH_OPACITY_FEATURE_VERSION) counts what the
 *                   header offers on top, and only grows: a module built
 *                   against feature version F runs on a package of feature
 *                   version F or later.  The installed package publishes both
 *                   as opacity_base.C_ABI_VERSION and
 *                   opacity_base.C_FEATURE_VERSION (exact ints), and
 *                   sorvanith_opacity_import_root_type() refuses, with
 *                   ImportError naming both numbers, a package of another ABI
 *                   version or of an older feature version: call it once when
 *                   your module initialises.  The layout is checked when
 *                   this header compiles (static assertions).
 *
 * The helpers below fetch a type's table and call the entries on an object.
 */
#ifndef SORVANITH_OPACITY_H
#define SORVANITH_OPACITY_H

#include <Python.h>
#include <stddef.h> /* offsetof, for the layout checks */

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
 * The ABI version: the record prefix, the table layout, the order of the
 * entries and of their arguments.  It changes whenever any of them changes;
 * a module built against one ABI version must not call objects of a package
 * with another (the versions must match).
 */
#define SORVANITH_OPACITY_ABI_VERSION 1

/*
 * The feature version: what this header offers beyond the ABI.  It grows by
 * one with every addition and never falls; a module built against feature
 * version F needs a package of feature version F or later.
 *   1  the four entries, the table and type helpers, the import helper;
 *   2  the bulk call (sorvanith_opacity_import_bulk_api,
 *      sorvanith_opacity_evaluate_many).
 */
#define SORVANITH_OPACITY_FEATURE_VERSION 2

/*
 * The single number that headers before the feature version checked (for
 * equality), still published by the package as C_API_VERSION so that
 * modules built against them keep loading: the ABI version.
 */
#define SORVANITH_OPACITY_API_VERSION SORVANITH_OPACITY_ABI_VERSION

/* The layout that the ABI version numbers, checked at compile time, in C
 * (C11) and in C++: vtable_ptr right after the object header, and the four
 * entries one pointer apart in their order. */
#ifdef __cplusplus
#define SORVANITH_OPACITY_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define SORVANITH_OPACITY_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif
SORVANITH_OPACITY_STATIC_ASSERT(offsetof(sorvanith_opacity_base, vtable_ptr) == sizeof(PyObject),
                                "vtable_ptr follows the object header");
SORVANITH_OPACITY_STATIC_ASSERT(sizeof(sorvanith_opacity_base) == sizeof(PyObject) + sizeof(void *),
                                "the base record is the object header and vtable_ptr");
SORVANITH_OPACITY_STATIC_ASSERT(offsetof(sorvanith_opacity_vtable, _opacity) == 0,
                                "_opacity is the first entry");
SORVANITH_OPACITY_STATIC_ASSERT(offsetof(sorvanith_opacity_vtable, _log_opacity) ==
                                    sizeof(void (*)(void)),
                                "_log_opacity is the second entry");
SORVANITH_OPACITY_STATIC_ASSERT(offsetof(sorvanith_opacity_vtable, _dlogkappa_dlogrho) ==
                                    2 * sizeof(void (*)(void)),
                                "_dlogkappa_dlogrho is the third entry");
SORVANITH_OPACITY_STATIC_ASSERT(offsetof(sorvanith_opacity_vtable, _dlogkappa_dlogT) ==
                                    3 * sizeof(void (*)(void)),
                                "_dlogkappa_dlogT is the fourth entry");
SORVANITH_OPACITY_STATIC_ASSERT(sizeof(sorvanith_opacity_vtable) == 4 * sizeof(void (*)(void)),
                                "the table holds the four entries and nothing else");

/* Key of the vtable capsule in a type's own dictionary. */
#define SORVANITH_OPACITY_VTABLE_KEY "__pyx_vtable__"

/* Dotted name of the module that defines the root type C_OpacityBase. */
#define SORVANITH_OPACITY_BASE_MODULE "sorvanith.radiation.opacity.opacity_base"

/* Attributes of that module holding the package's versions. */
#define SORVANITH_OPACITY_ABI_VERSION_ATTRIBUTE "C_ABI_VERSION"
#define SORVANITH_OPACITY_FEATURE_VERSION_ATTRIBUTE "C_FEATURE_VERSION"
#define SORVANITH_OPACITY_API_VERSION_ATTRIBUTE "C_API_VERSION"

/*
 * 1 when the package publishes, under `attribute` of `base_module`, a version
 * that admits `header_version`: an exact int (True, an int subclass, is no
 * version 1) equal to it, or, when `at_least`, not below it.  0 when it does
 * not, with a new reference to what it published in *published (NULL:
 * nothing).  -1 with an exception set.
 */
static inline int sorvanith_opacity_version_admits(PyObject *base_module, const char *attribute,
                                                   long header_version, int at_least,
                                                   PyObject **published) {
    *published = NULL;
    if (PyObject_GetOptionalAttrString(base_module, attribute, published) < 0) {
        return -1;
    }
    if (*published == NULL || !PyLong_CheckExact(*published)) {
        return 0;
    }
    int overflow = 0;
    const long version = PyLong_AsLongAndOverflow(*published, &overflow);
    if (version == -1 && PyErr_Occurred()) {
        Py_CLEAR(*published);
        return -1;
    }
    const int admits = overflow == 0
                           ? (at_least ? version >= header_version : version == header_version)
                           : (at_least && overflow > 0);
    if (admits) {
        Py_CLEAR(*published);
    }
    return admits;
}

/*
 * 0 when `base_module` (the module SORVANITH_OPACITY_BASE_MODULE) publishes
 * this header's ABI version and a feature version at least this header's,
 * each as an exact int; -1 with ImportError naming both numbers otherwise
 * (the rule of NumPy's C API).  Needs the lock.
 */
static inline int sorvanith_opacity_check_api_version(PyObject *base_module) {
    PyObject *published = NULL;
    int admits =
        sorvanith_opacity_version_admits(base_module, SORVANITH_OPACITY_ABI_VERSION_ATTRIBUTE,
                                         SORVANITH_OPACITY_ABI_VERSION, 0, &published);
    if (admits == 0) {
        PyErr_Format(
            PyExc_ImportError,
            "module compiled against sorvanith_opacity.h ABI version %d but the "
            "installed sorvanith package has ABI version %R (" SORVANITH_OPACITY_BASE_MODULE
            "." SORVANITH_OPACITY_ABI_VERSION_ATTRIBUTE
            "); rebuild this module against the installed package's header "
            "(sorvanith.get_include())",
            SORVANITH_OPACITY_ABI_VERSION, published != NULL ? published : Py_None);
        Py_XDECREF(published);
        return -1;
    }
    if (admits < 0) {
        return -1;
    }
    admits =
        sorvanith_opacity_version_admits(base_module, SORVANITH_OPACITY_FEATURE_VERSION_ATTRIBUTE,
                                         SORVANITH_OPACITY_FEATURE_VERSION, 1, &published);
    if (admits == 0) {
        PyErr_Format(
            PyExc_ImportError,
            "module was compiled against sorvanith_opacity.h feature version %d but the "
            "installed sorvanith package has feature version %R (" SORVANITH_OPACITY_BASE_MODULE
            "." SORVANITH_OPACITY_FEATURE_VERSION_ATTRIBUTE
            "); install a sorvanith package of feature version %d or later, or rebuild "
            "this module against the installed package's header (sorvanith.get_include())",
            SORVANITH_OPACITY_FEATURE_VERSION, published != NULL ? published : Py_None,
            SORVANITH_OPACITY_FEATURE_VERSION);
        Py_XDECREF(published);
        return -1;
    }
    return admits < 0 ? -1 : 0;
}

/*
 * A new reference to the root type C_OpacityBase, or NULL with an exception
 * set: the type against which sorvanith_opacity_check tells opacity objects.
 * Fails with ImportError when the installed package's versions do not admit
 * this header's (sorvanith_opacity_check_api_version), or when C_OpacityBase's instances are
 * smaller than sorvanith_opacity_base (vtable_ptr would lie outside them).  Call it once, when your
 * module initialises, and keep the type in the module state. Needs the lock.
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
            "smaller than the %zd-byte base record of sorvanith_opacity.h (ABI version %d)",
            record_size, (Py_ssize_t)sizeof(sorvanith_opacity_base), SORVANITH_OPACITY_ABI_VERSION);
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
    PyObject *name = PyType_GetName(Py_TYPE(object));
    if (name == NULL) {
        return -1;
    }
    PyErr_Format(PyExc_TypeError,
                 "expected an opacity object (an instance of " SORVANITH_OPACITY_BASE_MODULE
                 ".C_OpacityBase), not %U",
                 name);
    Py_DECREF(name);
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

/*
 * Bulk evaluation: many points in one call.
 *
 * The package publishes one function that evaluates an opacity object at n
 * points, given as arrays with byte strides (NumPy's convention), and fills
 * only the outputs asked for.  For the package's own laws (the object's class
 * and table are the ones the package defines) it computes the points
 * directly, with the same arithmetic in the same order as the entries, so
 * every output has the bits of the per-point call; on several threads for a
 * large call.  For any other object it calls the entries point by point, on
 * the calling thread, with their errors and traceback entries.
 *
 *   Import.   sorvanith_opacity_import_bulk_api() once, when your module
 *             initialises; keep the pointer (it lives as long as the
 *             process).  It checks the package's bulk version against this
 *             header's.
 *   Inputs.   rho and T: densities (g cm^-3) and temperatures (K), or, with
 *             logarithmic = 1, their natural logarithms ln rho and ln T
 *             (density first in both forms).  A stride of 0 gives every
 *             point the same value.
 *   Outputs.  Each a pointer and a byte stride; NULL: not computed, and not
 *             paid for.  Point i of each output is, with ln rho and ln T
 *             taken by log() when the inputs are not logarithms,
 *               kappa        _opacity(rho, T)   (needs logarithmic = 0)
 *               log_kappa    _log_opacity(ln T, ln rho)
 *               dlnk_dlnrho  _dlogkappa_dlogrho(ln T, ln rho)
 *               dlnk_dlnT    _dlogkappa_dlogT(ln T, ln rho)
 *             Outputs must not overlap the inputs or each other.
 *   Threads.  threads = 1: one thread; 0: the package's default, which on
 *             the interpreter's main thread is the process's CPU affinity,
 *             capped by the environment variable OMP_NUM_THREADS (the
 *             cores), and on any other thread the cores left: the call
 *             starts on the calling thread and, between slices of points,
 *             adds threads while fewer of the package's threads compute in
 *             the process than the cores, and drops them while more do (a
 *             caller that is itself parallel, such as Dask's threads or your
 *             own, gets one thread a call while its calls run together, and
 *             the last gets the cores the others left); n: at most n.  Small
 *             calls and the per-point path run on the calling thread.  The
 *             results do not depend on the number of threads.
 *   Failure.  0 on success; -1 with the error indicator set: TypeError for
 *             an object that is no opacity object, ValueError for a request
 *             that makes no sense, or the error an entry raised.  *written
 *             (when `written` is not NULL) is then the number of points
 *             written: points 0 to *written - 1 of every output are filled,
 *             the rest untouched.  On success it is n.
 *   Lock.     Call it with the interpreter lock held or not.  The direct
 *             path gives the lock up from 500 points on (as NumPy's loops
 *             do), so other Python threads run meanwhile.  Held, on the main
 *             thread: a call of more than one slice of points is computed by
 *             worker threads while the calling thread looks at signals every
 *             few milliseconds, so Ctrl-C stops a long call with
 *             KeyboardInterrupt (-1, a prefix written).  Not held, or on
 *             another thread (only the main thread handles signals): it
 *             takes the lock only to check the request and for the
 *             per-point path, and looks at no signals.  As for the entries,
 *             the error indicator is the calling thread's: a thread the
 *             interpreter does not know keeps one thread state for its batch
 *             (PyGILState_Ensure()) to receive an error.
 */

/* Bumped whenever sorvanith_opacity_points or sorvanith_opacity_bulk_api change. */
#define SORVANITH_OPACITY_BULK_VERSION 1

/* The module that publishes the bulk call, its attribute holding the
 * capsule, and the capsule's name (the two joined by a dot). */
#define SORVANITH_OPACITY_BULK_MODULE "sorvanith.radiation.opacity._evaluator"
#define SORVANITH_OPACITY_BULK_ATTRIBUTE "_C_BULK_API"
#define SORVANITH_OPACITY_BULK_CAPSULE \
    SORVANITH_OPACITY_BULK_MODULE "." SORVANITH_OPACITY_BULK_ATTRIBUTE

/* What a bulk call evaluates: n points, their inputs and the outputs asked
 * for.  Set every field: zero-initialise it ({0}) and fill what you use. */
typedef struct sorvanith_opacity_points {
    Py_ssize_t count;      /* number of points, n >= 0 */
    int logarithmic;       /* 0: rho and T; 1: ln rho and ln T */
    int threads;           /* 1: calling thread only; 0: the default count */
    const char *rho;       /* density (or ln rho) of point i at rho + i * rho_stride */
    Py_ssize_t rho_stride; /* bytes; 0: one value for every point */
    const char *T;         /* temperature (or ln T) of point i at T + i * T_stride */
    Py_ssize_t T_stride;
    char *kappa; /* each output: NULL, or doubles at out + i * out_stride */
    Py_ssize_t kappa_stride;
    char *log_kappa;
    Py_ssize_t log_kappa_stride;
    char *dlnk_dlnrho;
    Py_ssize_t dlnk_dlnrho_stride;
    char *dlnk_dlnT;
    Py_ssize_t dlnk_dlnT_stride;
} sorvanith_opacity_points;

/* What the capsule holds. */
typedef struct sorvanith_opacity_bulk_api {
    int version;     /* the package's SORVANITH_OPACITY_BULK_VERSION */
    Py_ssize_t size; /* sizeof(sorvanith_opacity_bulk_api) as the package built it */
    /* Evaluates `points` on `opacity`: 0, or -1 with the error indicator set;
     * *written as described above (`written` may be NULL). */
    int (*evaluate_many)(PyObject *opacity, const sorvanith_opacity_points *points,
                         Py_ssize_t *written);
    /* The thread count that threads = 0 stands for now, at least 1. */
    int (*default_threads)(void);
} sorvanith_opacity_bulk_api;

/*
 * The package's bulk call, or NULL with an error set: the import's own
 * error, AttributeError or the capsule's ValueError when the package
 * publishes no bulk call, ImportError when it is of another bulk version.
 * Call it once, when your module initialises, and keep the pointer: it lives
 * as long as the process.  Needs the lock.
 */
static inline const sorvanith_opacity_bulk_api *sorvanith_opacity_import_bulk_api(void) {
    PyObject *module = PyImport_ImportModule(SORVANITH_OPACITY_BULK_MODULE);
    if (module == NULL) {
        return NULL;
    }
    PyObject *capsule = PyObject_GetAttrString(module, SORVANITH_OPACITY_BULK_ATTRIBUTE);
    Py_DECREF(module);
    if (capsule == NULL) {
        return NULL;
    }
    /* The capsule and its struct live as long as the process. */
    const sorvanith_opacity_bulk_api *api =
        (const sorvanith_opacity_bulk_api *)PyCapsule_GetPointer(capsule,
                                                                 SORVANITH_OPACITY_BULK_CAPSULE);
    Py_DECREF(capsule);
    if (api == NULL) {
        return NULL;
    }
    if (api->version != SORVANITH_OPACITY_BULK_VERSION ||
        api->size < (Py_ssize_t)sizeof(sorvanith_opacity_bulk_api)) {
        PyErr_Format(PyExc_ImportError,
                     "sorvanith_opacity.h bulk version mismatch: this module was compiled against "
                     "bulk version %d, the installed sorvanith package has bulk version %d; "
                     "rebuild this module against the installed package's header "
                     "(sorvanith.get_include())",
                     SORVANITH_OPACITY_BULK_VERSION, api->version);
        return NULL;
    }
    return api;
}

/* The bulk call on `opacity`: 0, or -1 with the error indicator set. */
static inline int sorvanith_opacity_evaluate_many(const sorvanith_opacity_bulk_api *api,
                                                  PyObject *opacity,
                                                  const sorvanith_opacity_points *points,
                                                  Py_ssize_t *written) {
    return api->evaluate_many(opacity, points, written);
}

#ifdef __cplusplus
}
#endif

#endif /* SORVANITH_OPACITY_H */
