// The bulk evaluation: the fast path for a known law, computed without the
// lock in slices over threads, and the per-point path, which calls the
// object's own entries with the lock held, as today's callers do.
#include "radiation/opacity/bulk/bulk_call.h"

#include <atomic>
#include <cmath>

#include "radiation/opacity/bulk/bulk_kernel.h"
#include "radiation/opacity/bulk/known_laws.h"
#include "radiation/opacity/bulk/slices.h"

namespace sorvanith::bulk {

namespace {

// C_OpacityBase, kept from the first publication for the life of the
// process (a strong reference, never released: the bulk call may be made
// from any thread until the process ends).
PyTypeObject *opacity_root_type = nullptr;

std::atomic<Py_ssize_t> fast_path_calls{0};

// Signals are looked at every 4096 points on the per-point path (about a
// millisecond): a look at the signal flag costs a few nanoseconds.
constexpr Py_ssize_t signal_check_interval = Py_ssize_t{1} << 12;

int refuse(PyObject *kind, const char *message) noexcept {
    PyErr_SetString(kind, message);
    return -1;
}

// 0 when `opacity` may be evaluated and `points` makes sense; -1 with
// TypeError or ValueError.
int check_request(PyObject *opacity, const sorvanith_opacity_points &points) noexcept {
    if (opacity == nullptr || opacity_root_type == nullptr ||
        !PyObject_TypeCheck(opacity, opacity_root_type)) {
        if (opacity == nullptr) {
            return refuse(PyExc_TypeError, "expected an opacity object, not NULL");
        }
        PyErr_Format(PyExc_TypeError,
                     "expected an opacity object (an instance of " SORVANITH_OPACITY_BASE_MODULE
                     ".C_OpacityBase), not %T",
                     opacity);
        return -1;
    }
    if (sorvanith_opacity_vtable_of(opacity) == nullptr) {
        PyErr_Format(PyExc_TypeError, "%T object has no opacity vtable", opacity);
        return -1;
    }
    if (points.count < 0) {
        return refuse(PyExc_ValueError, "the number of points must not be negative");
    }
    if (points.logarithmic != 0 && points.logarithmic != 1) {
        return refuse(PyExc_ValueError, "logarithmic must be 0 (rho and T) or 1 (ln rho and ln T)");
    }
    if (points.threads < 0) {
        return refuse(PyExc_ValueError, "threads must not be negative (0: the default count)");
    }
    if (points.logarithmic != 0 && points.kappa != nullptr) {
        return refuse(PyExc_ValueError, "kappa needs rho and T, not their logarithms");
    }
    if (points.count > 0 && (points.rho == nullptr || points.T == nullptr)) {
        return refuse(PyExc_ValueError, "rho and T must not be NULL");
    }
    return 0;
}

struct point_values {
    double kappa = 0.0;
    double log_kappa = 0.0;
    double dlnk_dlnrho = 0.0;
    double dlnk_dlnT = 0.0;
};

// One point through the object's own entries, the asked-for ones only, each
// followed by a look at the error indicator: 0, or -1 with the entry's error.
int evaluate_point(PyObject *opacity, const sorvanith_opacity_points &points, Py_ssize_t index,
                   point_values &values) noexcept {
    const double first = load_double(points.rho, points.rho_stride, index);
    const double second = load_double(points.T, points.T_stride, index);
    if (points.kappa != nullptr) {
        values.kappa = sorvanith_opacity(opacity, first, second);
        if (PyErr_Occurred()) {
            return -1;
        }
    }
    const double log_T = points.logarithmic != 0 ? second : std::log(second);
    const double log_rho = points.logarithmic != 0 ? first : std::log(first);
    if (points.log_kappa != nullptr) {
        values.log_kappa = sorvanith_log_opacity(opacity, log_T, log_rho);
        if (PyErr_Occurred()) {
            return -1;
        }
    }
    if (points.dlnk_dlnrho != nullptr) {
        values.dlnk_dlnrho = sorvanith_dlogkappa_dlogrho(opacity, log_T, log_rho);
        if (PyErr_Occurred()) {
            return -1;
        }
    }
    if (points.dlnk_dlnT != nullptr) {
        values.dlnk_dlnT = sorvanith_dlogkappa_dlogT(opacity, log_T, log_rho);
        if (PyErr_Occurred()) {
            return -1;
        }
    }
    return 0;
}

void store_point(const sorvanith_opacity_points &points, Py_ssize_t index,
                 const point_values &values) noexcept {
    if (points.kappa != nullptr) {
        store_double(points.kappa, points.kappa_stride, index, values.kappa);
    }
    if (points.log_kappa != nullptr) {
        store_double(points.log_kappa, points.log_kappa_stride, index, values.log_kappa);
    }
    if (points.dlnk_dlnrho != nullptr) {
        store_double(points.dlnk_dlnrho, points.dlnk_dlnrho_stride, index, values.dlnk_dlnrho);
    }
    if (points.dlnk_dlnT != nullptr) {
        store_double(points.dlnk_dlnT, points.dlnk_dlnT_stride, index, values.dlnk_dlnT);
    }
}

// Point by point on the calling thread, the lock held throughout.
bulk_outcome per_point_path(PyObject *opacity, const sorvanith_opacity_points &points,
                            bool look_at_signals) noexcept {
    for (Py_ssize_t index = 0; index < points.count; ++index) {
        if (look_at_signals && index % signal_check_interval == signal_check_interval - 1 &&
            PyErr_CheckSignals() < 0) {
            return {index, bulk_status::interrupted};
        }
        point_values values;
        if (evaluate_point(opacity, points, index, values) < 0) {
            return {index, bulk_status::entry_failed};
        }
        store_point(points, index, values);
    }
    return {points.count, bulk_status::done};
}

bulk_outcome fast_path(const known_law &law, PyObject *opacity,
                       const sorvanith_opacity_points &points, bool look_at_signals) noexcept {
    fast_path_calls.fetch_add(1, std::memory_order_relaxed);
    const bound_kernel kernel = law.bind(opacity, points);
    if (look_at_signals || points.count <= slice_points) {  // small: the lock is kept
        const slices_outcome outcome = run_slices(kernel, points, points.threads, true);
        return {outcome.written,
                outcome.interrupted ? bulk_status::interrupted : bulk_status::done};
    }
    PyThreadState *saved = PyEval_SaveThread();
    const slices_outcome outcome = run_slices(kernel, points, points.threads, false);
    PyEval_RestoreThread(saved);
    return {outcome.written, bulk_status::done};
}

// The public bulk call: any thread, lock held or not.
int evaluate_many(PyObject *opacity, const sorvanith_opacity_points *points,
                  Py_ssize_t *written) noexcept {
    const PyGILState_STATE gil = PyGILState_Ensure();
    bulk_outcome outcome{0, bulk_status::refused};
    if (points == nullptr) {
        PyErr_SetString(PyExc_ValueError, "points must not be NULL");
    } else {
        outcome = evaluate_points(opacity, *points, gil == PyGILState_LOCKED);
    }
    PyGILState_Release(gil);
    if (written != nullptr) {
        *written = outcome.written;
    }
    return outcome.status == bulk_status::done ? 0 : -1;
}

int default_threads() noexcept {
    return default_thread_count();
}

const sorvanith_opacity_bulk_api bulk_api = {
    SORVANITH_OPACITY_BULK_VERSION,
    Py_ssize_t{sizeof(sorvanith_opacity_bulk_api)},
    evaluate_many,
    default_threads,
};

}  // namespace

bulk_outcome evaluate_points(PyObject *opacity, const sorvanith_opacity_points &points,
                             bool look_at_signals) noexcept {
    if (check_request(opacity, points) < 0) {
        return {0, bulk_status::refused};
    }
    // An error left pending before the call makes every entry fail at the
    // first point: the per-point path reports it as the entries do.
    if (PyErr_Occurred() == nullptr) {
        const known_law *law = recognise_law(opacity);
        if (law != nullptr) {
            return fast_path(*law, opacity, points, look_at_signals);
        }
        if (PyErr_Occurred()) {
            return {0, bulk_status::refused};
        }
    }
    return per_point_path(opacity, points, look_at_signals);
}

int publish_bulk_api(PyObject *module, PyTypeObject *root) noexcept {
    if (opacity_root_type == nullptr) {
        opacity_root_type = reinterpret_cast<PyTypeObject *>(Py_NewRef(root));
    }
    PyObject *capsule = PyCapsule_New(const_cast<sorvanith_opacity_bulk_api *>(&bulk_api),
                                      SORVANITH_OPACITY_BULK_CAPSULE, nullptr);
    if (capsule == nullptr) {
        return -1;
    }
    return PyModule_Add(module, SORVANITH_OPACITY_BULK_ATTRIBUTE, capsule);
}

Py_ssize_t fast_path_count() noexcept {
    return fast_path_calls.load(std::memory_order_relaxed);
}

}  // namespace sorvanith::bulk
