// The class C_TabulatedOpacity: its construction hook (the table's buffers
// checked and made into the grid), its four operations, deallocation with
// the grid, and the refusal to be pickled.
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#include "radiation/opacity/law_module/law_class.h"
#include "radiation/opacity/law_module/law_operations.h"
#include "runtime/held_buffer.h"
#include "tabulated_names.h"
#include "tabulated_object.h"

namespace sorvanith::tabulated {

sorvanith_opacity_vtable vtable;

namespace {

// The three parameters are required.
PyObject **const cinit_parameter_names[] = {&str_log10_T, &str_log10_R, &str_log10_kappa, nullptr};
constexpr constructor_parameters cinit_parameters = {cinit_parameter_names, 3, 3};

// A buffer's items are native doubles: format "d", with at most the native
// byte order's prefix.
bool holds_doubles(const Py_buffer &view) noexcept {
    const char *format = view.format;
    if (format == nullptr || view.itemsize != static_cast<Py_ssize_t>(sizeof(double))) {
        return false;
    }
    if (*format == '@' || *format == '=' ||
        (*format == (std::endian::native == std::endian::little ? '<' : '>'))) {
        ++format;
    }
    return std::strcmp(format, "d") == 0;
}

// Exports `argument` (the parameter `name`) as a C-contiguous buffer of
// doubles with `dimensions` dimensions: 0, or -1 with an exception set.
int export_doubles(PyObject *argument, const char *name, int dimensions,
                   held_buffer &buffer) noexcept {
    if (!PyObject_CheckBuffer(argument)) {
        PyErr_Format(PyExc_TypeError, "%s must be a buffer of float64, not %T", name, argument);
        return -1;
    }
    if (buffer.acquire(argument, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
        return -1;
    }
    if (!holds_doubles(buffer.view()) || buffer.view().ndim != dimensions) {
        PyErr_Format(PyExc_TypeError, "%s must be a buffer of float64 with %d dimension%s", name,
                     dimensions, dimensions == 1 ? "" : "s");
        return -1;
    }
    return 0;
}

// An axis: at least two nodes, finite and strictly increasing.
int check_axis(const held_buffer &buffer, const char *name) noexcept {
    const Py_ssize_t count = buffer.length();
    const double *nodes = buffer.items<const double>();
    if (count < 2) {
        PyErr_Format(PyExc_ValueError, "%s needs at least two nodes, got %zd", name, count);
        return -1;
    }
    for (Py_ssize_t k = 0; k < count; ++k) {
        if (!std::isfinite(nodes[k]) || (k > 0 && !(nodes[k] > nodes[k - 1]))) {
            PyErr_Format(PyExc_ValueError,
                         "%s must be finite and strictly increasing; node %zd is not", name, k);
            return -1;
        }
    }
    return 0;
}

// log10 kappa: one value per node, each finite or NaN (a blank), and at
// least one cell without a blank corner.
int check_values(const held_buffer &values, Py_ssize_t T_count, Py_ssize_t R_count) noexcept {
    const Py_ssize_t *shape = values.view().shape;
    if (shape[0] != T_count || shape[1] != R_count) {
        PyErr_Format(
            PyExc_ValueError, "%s must have the shape (%zd, %zd) of (%s, %s), got (%zd, %zd)",
            log10_kappa_name, T_count, R_count, log10_T_name, log10_R_name, shape[0], shape[1]);
        return -1;
    }
    const double *kappa = values.items<const double>();
    for (Py_ssize_t i = 0; i < T_count; ++i) {
        for (Py_ssize_t j = 0; j < R_count; ++j) {
            if (std::isinf(kappa[i * R_count + j])) {
                PyErr_Format(PyExc_ValueError,
                             "%s must be finite or NaN (a blank); it is infinite at [%zd, %zd]",
                             log10_kappa_name, i, j);
                return -1;
            }
        }
    }
    for (Py_ssize_t i = 0; i + 1 < T_count; ++i) {
        for (Py_ssize_t j = 0; j + 1 < R_count; ++j) {
            const double *corner = kappa + i * R_count + j;
            if (!std::isnan(corner[0]) && !std::isnan(corner[1]) && !std::isnan(corner[R_count]) &&
                !std::isnan(corner[R_count + 1])) {
                return 0;
            }
        }
    }
    PyErr_Format(PyExc_ValueError, "%s has no cell without a blank corner", log10_kappa_name);
    return -1;
}

// The grid of the checked buffers, a new object the caller owns; null with
// MemoryError set.
tabulated_grid *new_grid(const held_buffer &T, const held_buffer &R,
                         const held_buffer &kappa) noexcept {
    auto *grid = new (std::nothrow) tabulated_grid;
    if (grid == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    try {
        make_grid(*grid, T.items<const double>(), static_cast<std::size_t>(T.length()),
                  R.items<const double>(), static_cast<std::size_t>(R.length()),
                  kappa.items<const double>());
    } catch (const std::bad_alloc &) {
        delete grid;
        PyErr_NoMemory();
        return nullptr;
    }
    return grid;
}

int make_record_grid(PyObject *self, PyObject *const *arguments) noexcept {
    held_buffer T;
    held_buffer R;
    held_buffer kappa;
    if (export_doubles(arguments[0], log10_T_name, 1, T) < 0 ||
        export_doubles(arguments[1], log10_R_name, 1, R) < 0 ||
        export_doubles(arguments[2], log10_kappa_name, 2, kappa) < 0 ||
        check_axis(T, log10_T_name) < 0 || check_axis(R, log10_R_name) < 0 ||
        check_values(kappa, T.length(), R.length()) < 0) {
        return -1;
    }
    tabulated_grid *grid = new_grid(T, R, kappa);
    if (grid == nullptr) {
        return -1;
    }
    reinterpret_cast<opacity_object *>(self)->law.grid = grid;
    return 0;
}

// The construction hook: binds the three tables and makes the grid.
int cinit(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
    argument_slots<3> arguments;
    if (bind_constructor_arguments(args, kwargs, cinit_parameters, arguments.values) < 0 ||
        make_record_grid(self, arguments.values) < 0) {
        report_error_location(process_state, names::class_sites.cinit);
        return -1;
    }
    return 0;
}

// Deallocation's part: the record owns its grid.
void release_grid(PyObject *self) noexcept {
    auto *record = reinterpret_cast<opacity_object *>(self);
    delete record->law.grid;
    record->law.grid = nullptr;
}

const tabulated_grid &grid_of(PyObject *self) noexcept {
    return *parameters_of(self).grid;
}

double tabulated_log_opacity(PyObject *self, double log_T, double log_rho) noexcept {
    return log_opacity_of(evaluate_point<false>(grid_of(self), log_T, log_rho));
}

// Through the object's own table, as the other laws: a subclass's
// _log_opacity counts, and may fail.  It takes the lock, so it is not
// noexcept: CPython ends a thread that takes the lock while the interpreter
// finalises with pthread_exit, whose unwinding must pass through it.
double tabulated_opacity(PyObject *self, double rho, double T) {
    const double log_rho = std::log(rho);
    const double log_T = std::log(T);
    const double log_kappa = sorvanith_log_opacity(self, log_T, log_rho);
    if (check_after_log_opacity(process_state, names::operation_sites.opacity) < 0) {
        return 0.0;
    }
    return std::exp(log_kappa);
}

// The derivatives come from the interpolant itself, not from ln kappa, so
// they call nothing that can fail and need no lock.
double tabulated_dlogkappa_dlogrho(PyObject *self, double log_T, double log_rho) noexcept {
    return dlogkappa_dlogrho_of(evaluate_point<true>(grid_of(self), log_T, log_rho));
}

double tabulated_dlogkappa_dlogT(PyObject *self, double log_T, double log_rho) noexcept {
    return dlogkappa_dlogT_of(evaluate_point<true>(grid_of(self), log_T, log_rho));
}

// The class docstring.
constexpr char class_doc[] =
    "Tabulated Rosseland-mean opacity.\n"
    "\n"
    "    log10 kappa interpolated in a table on a (log10 T, log10 R) grid,\n"
    "    R = rho / T6^3, by a bicubic Hermite interpolant whose node\n"
    "    derivatives are those of not-a-knot cubic splines along the rows and\n"
    "    columns: equal to the table at its nodes, continuous with both first\n"
    "    derivatives across every grid line.  NaN outside the table and in a\n"
    "    cell with a blank corner.\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    log10_T : buffer of float64, 1-D\n"
    "        The grid's log10 T (T in K), strictly increasing.\n"
    "    log10_R : buffer of float64, 1-D\n"
    "        The grid's log10 R (R in g cm^-3), strictly increasing.\n"
    "    log10_kappa : buffer of float64, 2-D\n"
    "        log10 kappa (kappa in cm^2 g^-1) at each node, of shape\n"
    "        (len(log10_T), len(log10_R)); NaN for a blank.\n"
    "    ";

}  // namespace

const sorvanith_opacity_vtable operations_table = {tabulated_opacity, tabulated_log_opacity,
                                                   tabulated_dlogkappa_dlogrho,
                                                   tabulated_dlogkappa_dlogT};

PyTypeObject opacity_type = make_law_class<names, process_state, vtable, cinit, release_grid>(
    sizeof(opacity_object), class_doc);

}  // namespace sorvanith::tabulated
