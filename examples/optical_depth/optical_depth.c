/*
 * optical_depth: a worked solver that calls opacity objects through
 * sorvanith_opacity.h from several worker threads, with the interpreter lock
 * released.
 *
 * It integrates the radial optical depth through a model atmosphere,
 *
 *     tau(r_i) = integral from r_i to r_outer of kappa(rho, T) rho dr,
 *
 * by the trapezoid rule on the model's own grid: tau is 0 at the outermost
 * point and grows inward.  The workers evaluate the integrand kappa rho at
 * their share of the points; the caller then sums the trapezoids from the
 * surface inward, in one fixed order, so that the result does not depend on
 * the number of threads.
 *
 * Errors without the lock.  An entry reports failure through the calling
 * thread's error indicator, which lives in that thread's thread state.  The
 * workers are threads the interpreter does not know, so each takes one thread
 * state for its whole batch (PyGILState_Ensure), releases the lock around
 * every call (PyEval_SaveThread) and takes it back after the call to look at
 * the indicator (PyEval_RestoreThread).  Calling without a thread state of
 * its own would make each entry create and destroy a temporary one, and an
 * error raised in the entry would be lost with it.
 *
 * Cost.  Each point takes the lock twice, once inside _opacity and once here
 * to look, so with a law as cheap as Kramers' the workers mostly wait for the
 * lock and more threads do not go faster; the pattern pays where a solver's
 * own work per point outweighs the two lock round trips.
 *
 * Build it against the package's header only:
 *
 *     PY_INCLUDE=$(python -c 'import sysconfig; print(sysconfig.get_path("include"))')
 *     SORVANITH_INCLUDE=$(python -c 'import sorvanith; print(sorvanith.get_include())')
 *     SUFFIX=$(python -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
 *     cc -std=c11 -O2 -ffp-contract=off -pthread -shared -fPIC -I"$PY_INCLUDE"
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

#include <pthread.h>
#include <string.h>

#include <sorvanith_opacity.h>

enum { MAX_THREADS = 64 };

typedef struct {
    PyTypeObject *root; /* C_OpacityBase, imported once at initialisation */
} solver_state;

static solver_state *state_of(PyObject *module) {
    return (solver_state *)PyModule_GetState(module);
}

/* One worker's share: points [begin, end). */
typedef struct {
    PyObject *opacity;
    const double *rho, *T;
    double *integrand;
    Py_ssize_t begin, end;
    PyObject *error; /* owned: the exception an entry raised, or NULL */
} share;

static void *evaluate_share(void *argument) {
    share *work = argument;
    /* This thread's own thread state, kept until the batch is done: an
     * entry's error is raised into it and waits there for the look below. */
    PyGILState_STATE gil = PyGILState_Ensure();
    PyThreadState *own = PyEval_SaveThread();
    for (Py_ssize_t i = work->begin; i < work->end; ++i) {
        const double kappa = sorvanith_opacity(work->opacity, work->rho[i], work->T[i]);
        PyEval_RestoreThread(own);
        work->error = PyErr_GetRaisedException();
        own = PyEval_SaveThread();
        if (work->error != NULL) {
            break;
        }
        work->integrand[i] = kappa * work->rho[i];
    }
    PyEval_RestoreThread(own);
    PyGILState_Release(gil);
    return NULL;
}

/* Fills integrand[i] = kappa(rho[i], T[i]) rho[i] with `threads` workers; 0,
 * or -1 with the first failing share's error (or RuntimeError) set.  Called
 * with the lock held; releases it while the workers run. */
static int evaluate_integrand(PyObject *opacity, const double *rho, const double *T,
                              double *integrand, Py_ssize_t n, Py_ssize_t threads) {
    share shares[MAX_THREADS];
    pthread_t workers[MAX_THREADS];
    Py_ssize_t started = 0;
    for (Py_ssize_t k = 0; k < threads; ++k) {
        shares[k] =
            (share){opacity, rho, T, integrand, n * k / threads, n * (k + 1) / threads, NULL};
    }
    Py_BEGIN_ALLOW_THREADS;
    while (started < threads &&
           pthread_create(&workers[started], NULL, evaluate_share, &shares[started]) == 0) {
        ++started;
    }
    for (Py_ssize_t k = 0; k < started; ++k) {
        pthread_join(workers[k], NULL);
    }
    Py_END_ALLOW_THREADS;
    PyObject *first_error = NULL;
    for (Py_ssize_t k = 0; k < started; ++k) {
        if (first_error == NULL) {
            first_error = shares[k].error;
        } else {
            Py_XDECREF(shares[k].error);
        }
    }
    if (first_error != NULL) {
        PyErr_SetRaisedException(first_error);
        return -1;
    }
    if (started < threads) {
        PyErr_SetString(PyExc_RuntimeError, "could not start the worker threads");
        return -1;
    }
    return 0;
}

/* A one-dimensional contiguous buffer of n doubles; -1 with an error set
 * (and nothing to release) otherwise. */
static int get_doubles(PyObject *object, const char *name, Py_buffer *view) {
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

/* optical_depth(opacity, r, rho, T, threads=4) -> list of tau at each r. */
static PyObject *optical_depth(PyObject *module, PyObject *args, PyObject *kwargs) {
    static char *keywords[] = {"opacity", "r", "rho", "T", "threads", NULL};
    PyObject *opacity, *r_object, *rho_object, *T_object;
    Py_ssize_t threads = 4;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|n:optical_depth", keywords, &opacity,
                                     &r_object, &rho_object, &T_object, &threads)) {
        return NULL;
    }
    if (sorvanith_opacity_check(state_of(module)->root, opacity) < 0) {
        return NULL;
    }
    if (threads < 1 || threads > MAX_THREADS) {
        PyErr_Format(PyExc_ValueError, "threads must lie in [1, %d]", MAX_THREADS);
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
    double *integrand = NULL;
    double depth = 0.0;
    if (n < 2 || rho.len != r.len || T.len != r.len) {
        PyErr_SetString(PyExc_ValueError,
                        "r, rho and T must hold the same number of points, two at least");
        goto done;
    }
    integrand = PyMem_Malloc((size_t)n * sizeof(double));
    if (integrand == NULL) {
        PyErr_NoMemory();
        goto done;
    }
    if (evaluate_integrand(opacity, rho.buf, T.buf, integrand, n, threads < n ? threads : n) < 0) {
        goto done;
    }
    tau = PyList_New(n);
    if (tau == NULL) {
        goto done;
    }
    for (Py_ssize_t i = n - 1; i >= 0; --i) {
        if (i < n - 1) {
            depth = depth + 0.5 * (integrand[i] + integrand[i + 1]) * (radius[i + 1] - radius[i]);
        }
        PyObject *value = PyFloat_FromDouble(depth);
        if (value == NULL) {
            Py_CLEAR(tau);
            goto done;
        }
        PyList_SET_ITEM(tau, i, value);
    }
done:
    PyMem_Free(integrand);
    PyBuffer_Release(&T);
    PyBuffer_Release(&rho);
    PyBuffer_Release(&r);
    return tau;
}

static PyMethodDef solver_methods[] = {
    {"optical_depth", (PyCFunction)(void (*)(void))optical_depth, METH_VARARGS | METH_KEYWORDS,
     "optical_depth(opacity, r, rho, T, threads=4) -> list\n\n"
     "tau at each radius r[i] (cm, ascending): the integral of kappa rho dr from r[i]\n"
     "to the outermost point, by the trapezoid rule, with rho (g cm^-3) and T (K)\n"
     "given at each radius.  Buffers of doubles; the opacity is evaluated by\n"
     "`threads` worker threads with the interpreter lock released."},
    {NULL, NULL, 0, NULL},
};

static int solver_exec(PyObject *module) {
    /* Once per module: checks the package's API version and root record too. */
    state_of(module)->root = sorvanith_opacity_import_root_type();
    return state_of(module)->root != NULL ? 0 : -1;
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
    .m_doc = "Optical depth through a model atmosphere, by worker threads calling opacity objects.",
    .m_size = sizeof(solver_state),
    .m_methods = solver_methods,
    .m_slots = solver_slots,
    .m_traverse = solver_traverse,
    .m_clear = solver_clear,
};

PyMODINIT_FUNC PyInit_optical_depth(void) {
    return PyModuleDef_Init(&solver_module);
}
