/*
 * optical_depth: a worked solver that evaluates opacity objects in bulk
 * through sorvanith_opacity.h.
 *
 * It integrates the radial optical depth through a model atmosphere,
 *
 *     tau(r_i) = integral from r_i to r_outer of kappa(rho, T) rho dr,
 *
 * by the trapezoid rule on the model's own grid: tau is 0 at the outermost
 * point and grows inward.  One bulk call evaluates kappa at every point; the
 * solver then forms kappa rho and sums the trapezoids from the surface
 * inward, in one fixed order, so that the result does not depend on the
 * number of threads.
 *
 * The bulk call.  sorvanith_opacity_evaluate_many() takes the points as
 * arrays with byte strides and fills only the outputs asked for (here kappa
 * alone).  For the package's own laws it computes the points directly, on
 * `threads` worker threads with the interpreter lock released (0: the
 * package's default count, the process's CPU affinity capped by
 * OMP_NUM_THREADS; a small call stays on the calling thread), bit-identical
 * to per-point calls of _opacity.  Any other opacity object is evaluated
 * through its own entries, point by point, with their errors and traceback
 * entries.  Called with the lock held, it looks at signals while it runs, so
 * Ctrl-C stops a long call.
 *
 * Build it against the package's header only:
 *
 *     PY_INCLUDE=$(python -c 'import sysconfig; print(sysconfig.get_path("include"))')
 *     SORVANITH_INCLUDE=$(python -c 'import sorvanith; print(sorvanith.get_include())')
 *     SUFFIX=$(python -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
 *     cc -std=c11 -O2 -ffp-contract=off -shared -fPIC -I"$PY_INCLUDE"
 *         -I"$SORVANITH_INCLUDE" optical_depth.c -o optical_depth$SUFFIX
 *
 *     >>> import array, optical_depth
 *     >>> from sorvanith.radiation.opacity.grey_opacity.rosseland import _kramers_es
 *     >>> scattering = _kramers_es.C_KramersESOpacity(0.0, 0.34)
 *     >>> r = array.array("d", [7.0e10, 7.1e10, 7.2e10])
 *     >>> optical_depth.optical_depth(scattering, r,
 *     ...                             array.array("d", [1e-8] * 3), array.array("d", [1e4] * 3))
 *     [6.800000000000002, 3.400000000000001, 0.0]
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string.h>

#include <sorvanith_opacity.h>

typedef struct {
    PyTypeObject *root;                     /* C_OpacityBase, imported once at initialisation */
    const sorvanith_opacity_bulk_api *bulk; /* the bulk call, likewise */
} solver_state;

static solver_state *state_of(PyObject *module) {
    return (solver_state *)PyModule_GetState(module);
}

/* Fills kappa[i] = kappa(rho[i], T[i]) with one bulk call of at most
 * `threads` threads; 0, or -1 with the error set.  Called with the lock
 * held. */
static int evaluate_kappa(const sorvanith_opacity_bulk_api *bulk, PyObject *opacity,
                          const double *rho, const double *T, double *kappa, Py_ssize_t n,
                          int threads) {
    sorvanith_opacity_points points = {0};
    points.count = n;
    points.threads = threads;
    points.rho = (const char *)rho;
    points.rho_stride = sizeof(double);
    points.T = (const char *)T;
    points.T_stride = sizeof(double);
    points.kappa = (char *)kappa;
    points.kappa_stride = sizeof(double);
    return sorvanith_opacity_evaluate_many(bulk, opacity, &points, NULL);
}

/* A one-dimensional contiguous buffer of n doubles; -1 with an error set
 * (and nothing to release) otherwise.  A value with a unit (an astropy
 * Quantity, which has `unit` on its type, or one with `units`) exports its
 * numbers in whatever unit it is in, so it is refused, not read raw. */
static int get_doubles(PyObject *object, const char *name, Py_buffer *view) {
    static const char *const unit_attributes[] = {"unit", "units"};
    for (size_t i = 0; i < sizeof unit_attributes / sizeof unit_attributes[0]; ++i) {
        const int has_unit =
            PyObject_HasAttrStringWithError((PyObject *)Py_TYPE(object), unit_attributes[i]);
        if (has_unit < 0) {
            return -1;
        }
        if (has_unit) {
            PyErr_Format(PyExc_TypeError,
                         "%s must be a buffer of doubles in cgs units, not %T, which carries a "
                         "unit: convert it first",
                         name, object);
            return -1;
        }
    }
    if (PyObject_GetBuffer(object, view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
        return -1;
    }
    if (view->ndim != 1 || view->format == NULL || strcmp(view->format, "d") != 0) {
        PyErr_Format(PyExc_TypeError, "%s must be a one-dimensional buffer of doubles", name);
        PyBuffer_Release(view);
        return -1;
    }
    return 0;
}

/* optical_depth(opacity, r, rho, T, threads=0) -> list of tau at each r. */
static PyObject *optical_depth(PyObject *module, PyObject *args, PyObject *kwargs) {
    static char *keywords[] = {"opacity", "r", "rho", "T", "threads", NULL};
    PyObject *opacity, *r_object, *rho_object, *T_object;
    int threads = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|i:optical_depth", keywords, &opacity,
                                     &r_object, &rho_object, &T_object, &threads)) {
        return NULL;
    }
    if (sorvanith_opacity_check(state_of(module)->root, opacity) < 0) {
        return NULL;
    }
    if (threads < 0) {
        PyErr_Format(PyExc_ValueError, "threads must be 0 (the default count) or positive, got %d",
                     threads);
        return NULL;
    }
    Py_buffer r, rho, T;
    if (get_doubles(r_object, "r", &r) < 0) {
        return NULL;
    }
    if (get_doubles(rho_object, "rho", &rho) < 0) {
        PyBuffer_Release(&r);
        return NULL;
    }
    if (get_doubles(T_object, "T", &T) < 0) {
        PyBuffer_Release(&rho);
        PyBuffer_Release(&r);
        return NULL;
    }
    const double *radius = r.buf;
    const Py_ssize_t n = r.len / (Py_ssize_t)sizeof(double);
    PyObject *tau = NULL;
    double *kappa = NULL;
    double depth = 0.0;
    if (n < 2 || rho.len != r.len || T.len != r.len) {
        PyErr_SetString(PyExc_ValueError,
                        "r, rho and T must hold the same number of points, two at least");
        goto done;
    }
    kappa = PyMem_Malloc((size_t)n * sizeof(double));
    if (kappa == NULL) {
        PyErr_NoMemory();
        goto done;
    }
    if (evaluate_kappa(state_of(module)->bulk, opacity, rho.buf, T.buf, kappa, n, threads) < 0) {
        goto done;
    }
    const double *density = rho.buf;
    tau = PyList_New(n);
    if (tau == NULL) {
        goto done;
    }
    for (Py_ssize_t i = n - 1; i >= 0; --i) {
        if (i < n - 1) {
            const double inner = kappa[i] * density[i], outer = kappa[i + 1] * density[i + 1];
            depth = depth + 0.5 * (inner + outer) * (radius[i + 1] - radius[i]);
        }
        PyObject *value = PyFloat_FromDouble(depth);
        if (value == NULL) {
            Py_CLEAR(tau);
            goto done;
        }
        PyList_SET_ITEM(tau, i, value);
    }
done:
    PyMem_Free(kappa);
    PyBuffer_Release(&T);
    PyBuffer_Release(&rho);
    PyBuffer_Release(&r);
    return tau;
}

static PyMethodDef solver_methods[] = {
    {"optical_depth", (PyCFunction)(void (*)(void))optical_depth, METH_VARARGS | METH_KEYWORDS,
     "optical_depth(opacity, r, rho, T, threads=0) -> list\n\n"
     "tau at each radius r[i] (cm, ascending): the integral of kappa rho dr from r[i]\n"
     "to the outermost point, by the trapezoid rule, with rho (g cm^-3) and T (K)\n"
     "given at each radius.  Buffers of doubles; the opacity is evaluated by one\n"
     "bulk call on at most `threads` threads (0: the package's default count)."},
    {NULL, NULL, 0, NULL},
};

static int solver_exec(PyObject *module) {
    /* Once per module: checks the package's API version and root record,
     * and the bulk call's version, too. */
    state_of(module)->root = sorvanith_opacity_import_root_type();
    if (state_of(module)->root == NULL) {
        return -1;
    }
    state_of(module)->bulk = sorvanith_opacity_import_bulk_api();
    return state_of(module)->bulk != NULL ? 0 : -1;
}

static int solver_traverse(PyObject *module, visitproc visit, void *arg) {
    Py_VISIT(state_of(module)->root);
    return 0;
}

static int solver_clear(PyObject *module) {
    Py_CLEAR(state_of(module)->root);
    return 0;
}

static PyModuleDef_Slot solver_slots[] = {
    {Py_mod_exec, (void *)solver_exec},
    {0, NULL},
};

static PyModuleDef solver_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "optical_depth",
    .m_doc = "Optical depth through a model atmosphere, the opacity evaluated in bulk.",
    .m_size = sizeof(solver_state),
    .m_methods = solver_methods,
    .m_slots = solver_slots,
    .m_traverse = solver_traverse,
    .m_clear = solver_clear,
};

PyMODINIT_FUNC PyInit_optical_depth(void) {
    return PyModuleDef_Init(&solver_module);
}
