/*
 * bulk_consumer: calls the bulk call of sorvanith_opacity.h the way a C
 * solver does, from the calling thread or from threads of its own.
 *
 * evaluate_many(obj, rho, T, outputs, logarithmic=False, threads=0,
 *               mode="held", c_threads=1, pending=None) -> (status, written, error)
 *
 * rho and T are floats (stride 0: one value for every point) or
 * one-dimensional buffers of doubles, of any stride; outputs is a tuple of
 * four writable buffers of doubles or None (kappa, log_kappa, dlnk_dlnrho,
 * dlnk_dlnT).  mode says how the call is made:
 *
 *   held         with the interpreter lock held;
 *   released     lock released (PyEval_SaveThread), error looked at after;
 *   thread       from c_threads threads started with pthread_create, each
 *                on its share of the points, keeping one thread state for
 *                its batch (PyGILState_Ensure) and calling without the lock;
 *   thread_held  the same, each calling with the lock held.
 *
 * pending, an exception, is made the pending exception of each call's thread
 * state right before the call, as a caller that forgot an error leaves it.
 * status and written are those of the (first failing) call, error the
 * exception it raised or None.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>
#include <string.h>

#include <sorvanith_opacity.h>

enum { INPUTS = 2, OUTPUTS = 4, MAX_C_THREADS = 16 };

typedef struct {
    const sorvanith_opacity_bulk_api *api;
} consumer_state;

static consumer_state *state_of(PyObject *module) {
    return (consumer_state *)PyModule_GetState(module);
}

typedef struct {
    const sorvanith_opacity_bulk_api *api;
    PyObject *opacity;
    sorvanith_opacity_points points;
    int with_lock;
    PyObject *pending; /* borrowed from the arguments, or NULL */
    int status;
    Py_ssize_t written;
    PyObject *error; /* owned */
} share;

static void call_in_thread_state(share *work) {
    if (work->pending != NULL) {
        PyErr_SetRaisedException(Py_NewRef(work->pending));
    }
    if (work->with_lock) {
        work->status = sorvanith_opacity_evaluate_many(work->api, work->opacity, &work->points,
                                                       &work->written);
    } else {
        PyThreadState *own = PyEval_SaveThread();
        work->status = sorvanith_opacity_evaluate_many(work->api, work->opacity, &work->points,
                                                       &work->written);
        PyEval_RestoreThread(own);
    }
    work->error = PyErr_GetRaisedException();
}

static void *run_share(void *argument) {
    share *work = argument;
    PyGILState_STATE gil = PyGILState_Ensure();
    call_in_thread_state(work);
    PyGILState_Release(gil);
    return NULL;
}

/* Input `object` into (data, stride): a float, or a 1-D buffer held in `view`. */
static int read_input(PyObject *object, Py_buffer *view, double *scalar, const char **data,
                      Py_ssize_t *stride, Py_ssize_t *count) {
    if (PyFloat_Check(object)) {
        *scalar = PyFloat_AS_DOUBLE(object);
        *data = (const char *)scalar;
        *stride = 0;
        return 0;
    }
    if (PyObject_GetBuffer(object, view, PyBUF_RECORDS_RO) < 0) {
        return -1;
    }
    if (view->ndim != 1 || strcmp(view->format, "d") != 0) {
        PyErr_SetString(PyExc_TypeError, "inputs must be floats or 1-D buffers of doubles");
        PyBuffer_Release(view);
        return -1;
    }
    *data = view->buf;
    *stride = view->strides[0];
    *count = view->shape[0];
    return 0;
}

static PyObject *evaluate_many(PyObject *module, PyObject *args, PyObject *kwargs) {
    static char *keywords[] = {"obj",     "rho",  "T",         "outputs", "logarithmic",
                               "threads", "mode", "c_threads", "pending", NULL};
    PyObject *opacity, *inputs[INPUTS], *outputs, *pending = Py_None;
    int logarithmic = 0, threads = 0, c_threads = 1;
    const char *mode = "held";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO!|pisiO:evaluate_many", keywords, &opacity,
                                     &inputs[0], &inputs[1], &PyTuple_Type, &outputs, &logarithmic,
                                     &threads, &mode, &c_threads, &pending)) {
        return NULL;
    }
    if (PyTuple_GET_SIZE(outputs) != OUTPUTS || c_threads < 1 || c_threads > MAX_C_THREADS) {
        PyErr_SetString(PyExc_ValueError, "four outputs, and 1 to 16 C threads");
        return NULL;
    }
    Py_buffer views[INPUTS + OUTPUTS];
    int held[INPUTS + OUTPUTS] = {0};
    double scalars[INPUTS];
    const char *input_data[INPUTS] = {NULL, NULL};
    Py_ssize_t input_strides[INPUTS] = {0, 0};
    char *output_data[OUTPUTS] = {NULL, NULL, NULL, NULL};
    Py_ssize_t output_strides[OUTPUTS] = {0, 0, 0, 0};
    Py_ssize_t count = 1;
    PyObject *result = NULL;
    for (int k = 0; k < INPUTS; ++k) {
        if (read_input(inputs[k], &views[k], &scalars[k], &input_data[k], &input_strides[k],
                       &count) < 0) {
            goto done;
        }
        held[k] = !PyFloat_Check(inputs[k]);
    }
    for (int k = 0; k < OUTPUTS; ++k) {
        PyObject *out = PyTuple_GET_ITEM(outputs, k);
        if (out == Py_None) {
            continue;
        }
        if (PyObject_GetBuffer(out, &views[INPUTS + k], PyBUF_RECORDS) < 0) {
            goto done;
        }
        held[INPUTS + k] = 1;
        output_data[k] = views[INPUTS + k].buf;
        output_strides[k] = views[INPUTS + k].strides[0];
    }
    const int with_lock = strcmp(mode, "thread_held") == 0 || strcmp(mode, "held") == 0;
    const int in_threads = strncmp(mode, "thread", 6) == 0;
    const int shares = in_threads ? c_threads : 1;
    share work[MAX_C_THREADS];
    for (int s = 0; s < shares; ++s) {
        const Py_ssize_t begin = count * s / shares, end = count * (s + 1) / shares;
        sorvanith_opacity_points points = {0};
        points.count = end - begin;
        points.logarithmic = logarithmic;
        points.threads = threads;
        points.rho = input_data[0] + begin * input_strides[0];
        points.rho_stride = input_strides[0];
        points.T = input_data[1] + begin * input_strides[1];
        points.T_stride = input_strides[1];
        char **slots[OUTPUTS] = {&points.kappa, &points.log_kappa, &points.dlnk_dlnrho,
                                 &points.dlnk_dlnT};
        Py_ssize_t *strides[OUTPUTS] = {&points.kappa_stride, &points.log_kappa_stride,
                                        &points.dlnk_dlnrho_stride, &points.dlnk_dlnT_stride};
        for (int k = 0; k < OUTPUTS; ++k) {
            *slots[k] = output_data[k] != NULL ? output_data[k] + begin * output_strides[k] : NULL;
            *strides[k] = output_strides[k];
        }
        work[s] = (share){state_of(module)->api,
                          opacity,
                          points,
                          with_lock,
                          pending != Py_None ? pending : NULL,
                          0,
                          0,
                          NULL};
    }
    if (!in_threads) {
        call_in_thread_state(&work[0]);
    } else {
        pthread_t threads_started[MAX_C_THREADS];
        int started = 0;
        Py_BEGIN_ALLOW_THREADS;
        while (started < shares &&
               pthread_create(&threads_started[started], NULL, run_share, &work[started]) == 0) {
            ++started;
        }
        for (int s = 0; s < started; ++s) {
            pthread_join(threads_started[s], NULL);
        }
        Py_END_ALLOW_THREADS;
        if (started < shares) {
            PyErr_SetString(PyExc_RuntimeError, "could not start the C threads");
            for (int s = 0; s < started; ++s) {
                Py_XDECREF(work[s].error);
            }
            goto done;
        }
    }
    /* The first failing share's outcome; the written points of every share
     * before it count. */
    int status = 0;
    Py_ssize_t written = 0;
    PyObject *error = NULL;
    for (int s = 0; s < shares; ++s) {
        if (status == 0) {
            status = work[s].status;
            written += work[s].written;
            error = work[s].error;
        } else {
            Py_XDECREF(work[s].error);
        }
    }
    result = Py_BuildValue("(inN)", status, written, error != NULL ? error : Py_NewRef(Py_None));
done:
    for (int k = 0; k < INPUTS + OUTPUTS; ++k) {
        if (held[k]) {
            PyBuffer_Release(&views[k]);
        }
    }
    return result;
}

static PyObject *default_threads(PyObject *module, PyObject *unused) {
    (void)unused;
    return PyLong_FromLong(state_of(module)->api->default_threads());
}

static PyMethodDef consumer_methods[] = {
    {"evaluate_many", (PyCFunction)(void (*)(void))evaluate_many, METH_VARARGS | METH_KEYWORDS,
     "evaluate_many(obj, rho, T, outputs, logarithmic=False, threads=0, mode='held', "
     "c_threads=1, pending=None) -> (status, written, error)"},
    {"default_threads", default_threads, METH_NOARGS, "the bulk call's default thread count"},
    {NULL, NULL, 0, NULL},
};

static int consumer_exec(PyObject *module) {
    state_of(module)->api = sorvanith_opacity_import_bulk_api();
    return state_of(module)->api != NULL ? 0 : -1;
}

static PyModuleDef_Slot consumer_slots[] = {
    {Py_mod_exec, (void *)consumer_exec},
    {0, NULL},
};

static PyModuleDef consumer_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "bulk_consumer",
    .m_doc = "Calls the bulk call of sorvanith_opacity.h as a C solver does.",
    .m_size = sizeof(consumer_state),
    .m_methods = consumer_methods,
    .m_slots = consumer_slots,
};

PyMODINIT_FUNC PyInit_bulk_consumer(void) {
    return PyModuleDef_Init(&consumer_module);
}
