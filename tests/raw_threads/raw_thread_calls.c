/*
 * raw_thread_calls: calls the four entries of an opacity object from a thread
 * of its own, started with pthread_create and unknown to the interpreter, in
 * one of two forms:
 *
 *   kept       the thread takes one thread state for the whole batch
 *              (PyGILState_Ensure), releases the lock around each call
 *              (PyEval_SaveThread) and takes it back to look at the error
 *              indicator (PyEval_RestoreThread), as sorvanith_opacity.h says;
 *   temporary  the thread calls with no thread state of its own, so each
 *              entry makes a temporary one, and takes the lock with
 *              PyGILState_Ensure only to look at the indicator afterwards.
 *
 * call_four(obj, rho, T, kept) -> [(value, exception or None)] * 4, in the
 * order _opacity, _log_opacity, _dlogkappa_dlogrho, _dlogkappa_dlogT.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <math.h>
#include <pthread.h>

#include <sorvanith_opacity.h>

enum { ENTRY_COUNT = 4 };

typedef struct {
    PyObject *opacity;
    double rho, T;
    int kept;
    double values[ENTRY_COUNT];
    PyObject *errors[ENTRY_COUNT]; /* owned: what the indicator held after each call */
} raw_calls;

static double call_entry(const raw_calls *calls, int entry) {
    const double log_T = log(calls->T), log_rho = log(calls->rho);
    switch (entry) {
        case 0:
            return sorvanith_opacity(calls->opacity, calls->rho, calls->T);
        case 1:
            return sorvanith_log_opacity(calls->opacity, log_T, log_rho);
        case 2:
            return sorvanith_dlogkappa_dlogrho(calls->opacity, log_T, log_rho);
        default:
            return sorvanith_dlogkappa_dlogT(calls->opacity, log_T, log_rho);
    }
}

static void *run_calls(void *argument) {
    raw_calls *calls = argument;
    if (calls->kept) {
        PyGILState_STATE gil = PyGILState_Ensure();
        PyThreadState *own = PyEval_SaveThread();
        for (int entry = 0; entry < ENTRY_COUNT; ++entry) {
            calls->values[entry] = call_entry(calls, entry);
            PyEval_RestoreThread(own);
            calls->errors[entry] = PyErr_GetRaisedException();
            own = PyEval_SaveThread();
        }
        PyEval_RestoreThread(own);
        PyGILState_Release(gil);
    } else {
        for (int entry = 0; entry < ENTRY_COUNT; ++entry) {
            calls->values[entry] = call_entry(calls, entry);
            PyGILState_STATE gil = PyGILState_Ensure();
            calls->errors[entry] = PyErr_GetRaisedException();
            PyGILState_Release(gil);
        }
    }
    return NULL;
}

static PyObject *call_four(PyObject *module, PyObject *args) {
    raw_calls calls = {0};
    (void)module;
    if (!PyArg_ParseTuple(args, "Oddp:call_four", &calls.opacity, &calls.rho, &calls.T,
                          &calls.kept)) {
        return NULL;
    }
    PyObject *root = (PyObject *)sorvanith_opacity_import_root_type();
    if (root == NULL) {
        return NULL;
    }
    const int checked = sorvanith_opacity_check((PyTypeObject *)root, calls.opacity);
    Py_DECREF(root);
    if (checked < 0) {
        return NULL;
    }
    pthread_t thread;
    int started;
    Py_BEGIN_ALLOW_THREADS;
    started = pthread_create(&thread, NULL, run_calls, &calls) == 0;
    if (started) {
        pthread_join(thread, NULL);
    }
    Py_END_ALLOW_THREADS;
    if (!started) {
        PyErr_SetString(PyExc_RuntimeError, "could not start the thread");
        return NULL;
    }
    PyObject *results = PyList_New(ENTRY_COUNT);
    for (int entry = 0; entry < ENTRY_COUNT; ++entry) {
        PyObject *error = calls.errors[entry] != NULL ? calls.errors[entry] : Py_None;
        PyObject *pair = results != NULL ? Py_BuildValue("(dO)", calls.values[entry], error) : NULL;
        Py_XDECREF(calls.errors[entry]);
        if (pair == NULL) {
            Py_CLEAR(results);
        } else {
            PyList_SET_ITEM(results, entry, pair);
        }
    }
    return results;
}

static PyMethodDef raw_thread_methods[] = {
    {"call_four", call_four, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static PyModuleDef raw_thread_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "raw_thread_calls",
    .m_doc = "Calls the four entries from a thread unknown to the interpreter.",
    .m_size = 0,
    .m_methods = raw_thread_methods,
};

PyMODINIT_FUNC PyInit_raw_thread_calls(void) {
    return PyModuleDef_Init(&raw_thread_module);
}
