// The bulk evaluation: the fast path for a known law, computed without the
// lock in slices over threads, and the per-point path, which calls the
// object's own entries with the lock held, as today's callers do.
#include "radiation/opacity/bulk/bulk_call.h"

#include <atomic>
#include <cmath>

#include "radiation/opacity/bulk/bulk_kernel.h"
#include "radiation/opacity/bulk/calling_thread.h"
#include "radiation/opacity/bulk/grid_rows.h"
#include "radiation/opacity/bulk/known_laws.h"
#include "radiation/opacity/bulk/slices.h"
#include "radiation/opacity/thread_count.h"
#include "runtime/exception_set_aside.h"

namespace sorvanith::bulk {

namespace {

using sorvanith::exception_set_aside;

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
    if (opacity == nullptr) {
        return refuse(PyExc_TypeError, "expected an opacity object, not NULL");
    }
    // The root type is set before the call is published (publish_bulk_api).
    if (sorvanith_opacity_check(opacity_root_type, opacity) < 0) {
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
    if (check_thread_count(points.threads) < 0) {
        return -1;
    }
    if (points.logarithmic != 0 && points.kappa != nullptr) {
        return refuse(PyExc_ValueError, "kappa needs rho and T, not their logarithms");
    }
    if (points.count > 0 && (points.rho == nullptr || points.T == nullptr)) {
        return refuse(PyExc_ValueError, "rho and T must not be NULL");
    }
    return 0;
}

// 0 when `grid` describes its points: one to grid_dimension_limit
// dimensions whose extents multiply to its count.  -1 with ValueError.
int check_grid(const point_grid &grid) noexcept {
    if (grid.ndim < 1 || grid.ndim > grid_dimension_limit) {
        return refuse(PyExc_ValueError, "a grid has 1 to 64 dimensions");
    }
    Py_ssize_t product = 1;
    for (int axis = 0; axis < grid.ndim; ++axis) {
        if (grid.shape[axis] < 0 ||
            (grid.shape[axis] > 0 && product > PY_SSIZE_T_MAX / grid.shape[axis])) {
            return refuse(PyExc_ValueError, "a grid's extents must be non-negative and fit");
        }
        product *= grid.shape[axis];
    }
    if (product != grid.points.count) {
        return refuse(PyExc_ValueError, "a grid's extents must multiply to its count");
    }
    return 0;
}

struct point_values {
    double kappa = 0.0;
    double log_kappa = 0.0;
    double dlnk_dlnrho = 0.0;
    double dlnk_dlnT = 0.0;
};

// 1 when an input of a point lies outside the law's domain.
unsigned inputs_outside_domain(const sorvanith_opacity_points &points, double first,
                               double second) noexcept {
    return points.logarithmic != 0 ? outside_domain<true>(first) | outside_domain<true>(second)
                                   : outside_domain<false>(first) | outside_domain<false>(second);
}

// One point through the object's own entries, the asked-for ones only, each
// followed by a look at the error indicator: 0, or -1 with the entry's error.
int evaluate_point(PyObject *opacity, const sorvanith_opacity_points &points, Py_ssize_t index,
                   point_values &values, unsigned &outside) {
    const double first = load_double(points.rho, points.rho_stride, index);
    const double second = load_double(points.T, points.T_stride, index);
    outside |= inputs_outside_domain(points, first, second);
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

// Point by point on the calling thread, row by row of the grid, the lock
// held throughout.  Not noexcept, nor is anything that calls the entries: an
// entry that runs Python code may give the lock up and take it back, where
// CPython ends a thread while the interpreter finalises.
bulk_outcome per_point_path(PyObject *opacity, const point_grid &grid, bool look_at_signals) {
    bulk_outcome outcome{0, bulk_status::done};
    unsigned outside = 0;
    for_each_row(grid, 0, grid.points.count,
                 [&](const sorvanith_opacity_points &row, Py_ssize_t first, Py_ssize_t last) {
                     for (Py_ssize_t index = first; index < last; ++index, ++outcome.written) {
                         if (look_at_signals &&
                             outcome.written % signal_check_interval == signal_check_interval - 1 &&
                             PyErr_CheckSignals() < 0) {
                             outcome.status = bulk_status::interrupted;
                             return false;
                         }
                         point_values values;
                         if (evaluate_point(opacity, row, index, values, outside) < 0) {
                             outcome.status = bulk_status::entry_failed;
                             return false;
                         }
                         store_point(row, index, values);
                     }
                     return true;
                 });
    outcome.invalid = outside != 0;
    return outcome;
}

// True when an output asked for is NaN at point `index` of `row`.
bool has_nan_output(const sorvanith_opacity_points &row, Py_ssize_t index) noexcept {
    return (row.kappa != nullptr && std::isnan(load_double(row.kappa, row.kappa_stride, index))) ||
           (row.log_kappa != nullptr &&
            std::isnan(load_double(row.log_kappa, row.log_kappa_stride, index))) ||
           (row.dlnk_dlnrho != nullptr &&
            std::isnan(load_double(row.dlnk_dlnrho, row.dlnk_dlnrho_stride, index))) ||
           (row.dlnk_dlnT != nullptr &&
            std::isnan(load_double(row.dlnk_dlnT, row.dlnk_dlnT_stride, index)));
}

// Where two NaNs meet in an operation, the result is one of them, and which
// one depends on the instructions the compiler chose, not on the source: the
// kernel's and the entries' NaNs may differ in sign there.  Such a meeting
// needs a NaN from an input (outside the law's domain) or from a parameter,
// so after those calls the points of the written prefix with a NaN output
// take all their outputs from the entries, with the lock held, as the
// per-point path computes them: the entries' bits.  0, or -1 with an entry's
// error (the call's own exception, a signal handler's, stays pending).
int take_nans_from_entries(PyObject *opacity, const point_grid &grid, Py_ssize_t written) {
    exception_set_aside interrupt;  // the entries need a clear error indicator
    int status = 0;
    unsigned outside = 0;
    for_each_row(grid, 0, written,
                 [&](const sorvanith_opacity_points &row, Py_ssize_t first, Py_ssize_t last) {
                     for (Py_ssize_t index = first; index < last; ++index) {
                         if (!has_nan_output(row, index)) {
                             continue;
                         }
                         point_values values;
                         if (evaluate_point(opacity, row, index, values, outside) < 0) {
                             status = -1;
                             return false;
                         }
                         store_point(row, index, values);
                     }
                     return true;
                 });
    if (status < 0 && !interrupt) {
        interrupt.drop();  // nothing to restore: the entry's error is the call's
    }
    return status;
}

bulk_outcome fast_path(const known_law &law, PyObject *opacity, const point_grid &grid,
                       bool look_at_signals) {
    fast_path_calls.fetch_add(1, std::memory_order_relaxed);
    const bound_kernel kernel = law.bind(opacity, grid.points);
    const slices_outcome outcome = run_slices(kernel, grid, grid.points.threads, look_at_signals);
    if (((outcome.outside & input_outside_bit) != 0 || kernel.nan_parameter) &&
        take_nans_from_entries(opacity, grid, outcome.written) < 0) {
        return {0, bulk_status::refused};
    }
    return {outcome.written, outcome.interrupted ? bulk_status::interrupted : bulk_status::done,
            outcome.outside != 0};
}

// The public bulk call: any thread, lock held or not.
int evaluate_many(PyObject *opacity, const sorvanith_opacity_points *points, Py_ssize_t *written) {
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

// The NumPy layer's grid call: its thread holds the lock.
int evaluate_grid_call(PyObject *opacity, const point_grid *grid, grid_report *report) {
    const bulk_outcome outcome = evaluate_grid(opacity, *grid, true);
    report->written = outcome.written;
    report->invalid = outcome.invalid ? 1 : 0;
    return outcome.status == bulk_status::done ? 0 : -1;
}

int takes_kernel_call(PyObject *opacity) noexcept {
    if (!PyObject_TypeCheck(opacity, opacity_root_type) ||
        sorvanith_opacity_vtable_of(opacity) == nullptr) {
        return 0;
    }
    if (recognise_law(opacity) != nullptr) {
        return 1;
    }
    return PyErr_Occurred() != nullptr ? -1 : 0;
}

const grid_api grid_call = {evaluate_grid_call, takes_kernel_call};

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
                             bool look_at_signals) {
    point_grid grid;
    flat_grid(points, grid);
    return evaluate_grid(opacity, grid, look_at_signals);
}

bulk_outcome evaluate_grid(PyObject *opacity, const point_grid &request, bool look_at_signals) {
    if (check_request(opacity, request.points) < 0 || check_grid(request) < 0) {
        return {0, bulk_status::refused};
    }
    point_grid grid = request;
    simplify_grid(grid);
    // An error left pending before the call makes every entry fail at the
    // first point: the per-point path reports it as the entries do.  With no
    // point there is no entry to fail, and the call fails all the same.
    if (PyErr_Occurred() != nullptr && grid.points.count == 0) {
        return {0, bulk_status::refused};
    }
    if (PyErr_Occurred() == nullptr) {
        const known_law *law = recognise_law(opacity);
        if (law != nullptr) {
            return fast_path(*law, opacity, grid, look_at_signals);
        }
        if (PyErr_Occurred()) {
            return {0, bulk_status::refused};
        }
    }
    return per_point_path(opacity, grid, look_at_signals);
}

int publish_bulk_api(PyObject *module, PyTypeObject *root) noexcept {
    if (opacity_root_type == nullptr) {
        opacity_root_type = reinterpret_cast<PyTypeObject *>(Py_NewRef(root));
    }
    if (remember_main_thread() < 0) {
        return -1;
    }
    PyObject *capsule = PyCapsule_New(const_cast<sorvanith_opacity_bulk_api *>(&bulk_api),
                                      SORVANITH_OPACITY_BULK_CAPSULE, nullptr);
    if (PyModule_Add(module, SORVANITH_OPACITY_BULK_ATTRIBUTE, capsule) < 0) {
        return -1;
    }
    capsule =
        PyCapsule_New(const_cast<grid_api *>(&grid_call), SORVANITH_OPACITY_GRID_CAPSULE, nullptr);
    return PyModule_Add(module, SORVANITH_OPACITY_GRID_ATTRIBUTE, capsule);
}

Py_ssize_t fast_path_count() noexcept {
    return fast_path_calls.load(std::memory_order_relaxed);
}

}  // namespace sorvanith::bulk
