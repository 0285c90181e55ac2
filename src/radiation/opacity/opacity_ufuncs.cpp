// sorvanith.radiation.opacity._ufuncs: the evaluator's functions as NumPy
// ufuncs, so that NumPy broadcasts, casts, allocates, fills out= and
// dispatches to other array types (__array_ufunc__) exactly as for its own.
//
// Each ufunc takes the opacity object as its first operand (dtype object),
// then two doubles, then the thread count (a C long; 0 = the default count):
//
//   evaluate(obj, rho, T, threads)          -> (kappa, dlnk/dlnrho, dlnk/dlnT)
//   opacity(obj, rho, T, threads)           -> kappa
//   log_opacity(obj, log_T, log_rho, threads)       -> ln kappa
//   dlogkappa_dlogrho(obj, log_T, log_rho, threads) -> d ln kappa / d ln rho
//   dlogkappa_dlogT(obj, log_T, log_rho, threads)   -> d ln kappa / d ln T
//
// The object and the thread count are broadcast from the public functions
// (stride 0), so an inner loop is one span of points for one object; where
// they vary, each run of equal ones is a span of its own.  A span is one call
// of the package's bulk evaluation (its grid call, the one behind
// sorvanith_opacity_evaluate_many, with NumPy's byte strides) for only the
// outputs its ufunc has, so the results are bit-identical to per-point
// calls, on the fast path where it applies.
//
// Invalid inputs follow NumPy's convention: a loop that meets a non-positive
// or non-finite rho or T (a non-finite logarithm), or a point where the law
// has no value (a table beyond its edges: its kernel says so), raises the
// floating-point invalid flag, and NumPy turns it into "invalid value
// encountered in <name>" as np.errstate says.  Every other flag the
// arithmetic raised is cleared, so the warning depends on the points alone,
// not on where they ran.
//
// The loops and whatever calls the bulk evaluation are not noexcept: it may
// take the lock back, where CPython ends a thread while the interpreter
// finalises (pthread_exit), and that unwinding must pass through.
//
// Signals are looked at every 4096 points; a thread-local count of the
// points written since _begin() tells the public functions how far a failed
// or interrupted call got (NumPy iterates in C order when asked to).
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define NPY_TARGET_VERSION NPY_2_0_API_VERSION
#include <numpy/ndarrayobject.h>
#include <numpy/ndarraytypes.h>
#include <numpy/ufuncobject.h>

#include <algorithm>
#include <cfenv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "radiation/opacity/bulk/point_grid.h"
#include "radiation/opacity/evaluator_functions.h"
#include "radiation/opacity/sorvanith_opacity.h"
#include "radiation/opacity/thread_count.h"
#include "runtime/exception_set_aside.h"
#include "runtime/progress_notes.h"
#include "runtime/py_ref.h"

namespace {

using sorvanith::py_ref;
using sorvanith::evaluator::function_definition;
using sorvanith::evaluator::function_table;
using sorvanith::evaluator::output_slot;

// C_OpacityBase and the package's grid call (private to the package: whole
// grids in one request, with the inputs' validity found by the workers),
// imported once when the module loads and kept for the process: the ufunc
// objects and their loops are process-wide too.
PyTypeObject *opacity_root_type = nullptr;
const sorvanith::bulk::grid_api *grid_call = nullptr;

// ---------------------------------------------------------------------------
// Progress of the current call on this thread

// Lets Ctrl-C stop a long evaluation within a few thousand points (about a
// millisecond); a look at the signal flag costs a few nanoseconds.
constexpr Py_ssize_t signal_check_interval = Py_ssize_t{1} << 12;

struct call_progress {
    Py_ssize_t points_written = 0;  // since _begin(), in iteration order
    Py_ssize_t until_signal_check = signal_check_interval;
    bool stopped_by_signal = false;
    bool entered = false;  // a loop has started evaluating
};

thread_local call_progress progress;

// Looks at signals once every signal_check_interval points written on this
// thread, between spans (the bulk call looks at them within a span): 0, or
// -1 with the handler's exception pending when a signal handler raised.
int check_signals_between_spans(npy_intp count) noexcept {
    progress.until_signal_check -= count;
    if (progress.until_signal_check > 0) {
        return 0;
    }
    progress.until_signal_check = signal_check_interval;
    if (PyErr_CheckSignals() < 0) {
        progress.stopped_by_signal = true;
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Operands

// One strided operand of doubles as NumPy hands it to an inner loop (aligned:
// NumPy buffers unaligned data for legacy loops).
struct doubles_in {
    const char *data;
    npy_intp step;
    double at(npy_intp index) const noexcept {
        return *reinterpret_cast<const double *>(data + index * step);
    }
};

struct doubles_out {
    char *data;
    npy_intp step;
    double &at(npy_intp index) const noexcept {
        return *reinterpret_cast<double *>(data + index * step);
    }
};

// The validity rules: a density or temperature must be positive and finite,
// a logarithm of one finite.
enum class validity { quantity, logarithm };

struct valid_quantity {
    bool operator()(double value) const noexcept { return value > 0.0 && value < HUGE_VAL; }
};

struct valid_logarithm {
    bool operator()(double value) const noexcept { return std::isfinite(value); }
};

// True when a point of the operand breaks the rule.  A broadcast operand is
// one value; a contiguous one is read in a loop the compiler vectorises, so
// the test costs far less than the points themselves.
template <typename Rule>
bool operand_has_invalid(doubles_in operand, npy_intp count, Rule valid) noexcept {
    if (count == 0) {
        return false;
    }
    if (operand.step == 0) {
        return !valid(operand.at(0));
    }
    bool invalid = false;
    if (operand.step == npy_intp{sizeof(double)}) {
        const double *values = reinterpret_cast<const double *>(operand.data);
        for (npy_intp index = 0; index < count; ++index) {
            invalid |= !valid(values[index]);
        }
        return invalid;
    }
    for (npy_intp index = 0; index < count; ++index) {
        invalid |= !valid(operand.at(index));
    }
    return invalid;
}

template <typename Rule>
bool pair_has_invalid(doubles_in first, doubles_in second, npy_intp count, Rule valid) noexcept {
    return operand_has_invalid(first, count, valid) || operand_has_invalid(second, count, valid);
}

bool span_has_invalid(doubles_in first, doubles_in second, npy_intp count, validity rule) noexcept {
    return rule == validity::quantity ? pair_has_invalid(first, second, count, valid_quantity{})
                                      : pair_has_invalid(first, second, count, valid_logarithm{});
}

// Leaves exactly the invalid flag raised when `invalid`, no flag otherwise.
void report_invalid_values(bool invalid) noexcept {
    std::feclearexcept(FE_ALL_EXCEPT);
    if (invalid) {
        std::feraiseexcept(FE_INVALID);
    }
}

// 0 when `object` may be called through its vtable; -1 with TypeError.
int check_opacity_object(PyObject *object) noexcept {
    if (object == nullptr) {  // an unfilled slot of an object array reads as None
        object = Py_None;
    }
    if (sorvanith_opacity_check(opacity_root_type, object) < 0) {
        return -1;
    }
    if (sorvanith_opacity_vtable_of(object) == nullptr) {
        PyErr_Format(PyExc_TypeError, "%T object has no opacity vtable", object);
        return -1;
    }
    return 0;
}

PyObject *object_at(char *const *args, const npy_intp *steps, npy_intp index) noexcept {
    return *reinterpret_cast<PyObject *const *>(args[0] + index * steps[0]);
}

long threads_at(char *const *args, const npy_intp *steps, npy_intp index) noexcept {
    return *reinterpret_cast<const long *>(args[3] + index * steps[3]);
}

// Calls span(object, threads, start, count) for each run of points that
// share one object and one thread count: the whole loop where both are
// broadcast.  -1 as soon as a span fails or an operand is refused.  The
// span holds its object by a strong reference: an entry that runs Python
// code may drop the array's own reference to it.
template <typename Span>
int for_each_span(char *const *args, const npy_intp *steps, npy_intp count, Span &&span) {
    progress.entered = true;
    const bool broadcast = steps[0] == 0 && steps[3] == 0;
    npy_intp start = 0;
    while (start < count) {
        const py_ref object = py_ref::borrow(object_at(args, steps, start));
        const long threads = threads_at(args, steps, start);
        npy_intp end = broadcast ? count : start + 1;
        while (end < count && object_at(args, steps, end) == object.get() &&
               threads_at(args, steps, end) == threads) {
            ++end;
        }
        if (check_opacity_object(object.get()) < 0 || sorvanith::check_thread_count(threads) < 0 ||
            span(object.get(), threads, start, end - start) < 0) {
            return -1;
        }
        start = end;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Spans, through the package's bulk call

// Where each output goes in a request, by its place in output_slot (the
// order of sorvanith_opacity_points and of a grid's operands).
struct output_field {
    char *sorvanith_opacity_points::*data;
    Py_ssize_t sorvanith_opacity_points::*stride;
};

constexpr output_field output_fields[] = {
    {&sorvanith_opacity_points::kappa, &sorvanith_opacity_points::kappa_stride},
    {&sorvanith_opacity_points::log_kappa, &sorvanith_opacity_points::log_kappa_stride},
    {&sorvanith_opacity_points::dlnk_dlnrho, &sorvanith_opacity_points::dlnk_dlnrho_stride},
    {&sorvanith_opacity_points::dlnk_dlnT, &sorvanith_opacity_points::dlnk_dlnT_stride},
};
static_assert(std::size(output_fields) == static_cast<std::size_t>(output_slot::dlnk_dlnT) + 1,
              "one field per output slot, in its order");

void ask_for(sorvanith_opacity_points &points, output_slot slot, doubles_out out) noexcept {
    const output_field &field = output_fields[static_cast<std::size_t>(slot)];
    points.*field.data = out.data;
    points.*field.stride = out.step;
}

// The span's request: rho and T (or ln rho and ln T) with NumPy's strides, no
// output yet.
sorvanith_opacity_points span_request(doubles_in rho, doubles_in T, bool logarithmic, long threads,
                                      npy_intp count) noexcept {
    sorvanith_opacity_points points{};
    points.count = count;
    points.logarithmic = logarithmic ? 1 : 0;
    points.threads = threads > INT_MAX ? INT_MAX : static_cast<int>(threads);
    points.rho = rho.data;
    points.rho_stride = rho.step;
    points.T = T.data;
    points.T_stride = T.step;
    return points;
}

// Runs one request: 0, or -1 with its error (or a signal handler's)
// pending.  The written prefix is counted either way, and `invalid` set
// when a written point had an input outside the law's domain or no value.
int run_grid(PyObject *opacity, const sorvanith::bulk::point_grid &grid, bool &invalid) {
    sorvanith::bulk::grid_report report{0, 0};
    const int status = grid_call->evaluate_grid(opacity, &grid, &report);
    progress.points_written += report.written;
    invalid |= report.invalid != 0;
    if (status < 0) {
        // The bulk call stops for Ctrl-C with KeyboardInterrupt, for an
        // entry with the entry's error.
        progress.stopped_by_signal = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0;
        return -1;
    }
    return 0;
}

// Runs the bulk call on one span: as run_grid, then a look at signals
// between spans.
int run_span(PyObject *opacity, const sorvanith_opacity_points &points, bool &invalid) {
    sorvanith::bulk::point_grid grid;
    sorvanith::bulk::flat_grid(points, grid);
    if (run_grid(opacity, grid, invalid) < 0) {
        return -1;
    }
    return check_signals_between_spans(points.count);
}

// ---------------------------------------------------------------------------
// Inner loops: operands obj, x, y, threads, then the outputs

constexpr int input_count = 4;  // obj, two doubles, threads

doubles_in input(char *const *args, const npy_intp *steps, int operand) noexcept {
    return {args[operand], steps[operand]};
}

doubles_out output(char *const *args, const npy_intp *steps, int operand, npy_intp start) noexcept {
    return {args[operand] + start * steps[operand], steps[operand]};
}

doubles_in from(doubles_in operand, npy_intp start) noexcept {
    return {operand.data + start * operand.step, operand.step};
}

// The inner loop of every ufunc: `data` is the ufunc's row of function_table,
// whose inputs it takes in their order ((ln T, ln rho), temperature first, as
// the entries take them, for the logarithmic functions) and whose outputs it
// asks for in its slots' order, from operand input_count on.
void function_loop(char **args, const npy_intp *dimensions, const npy_intp *steps, void *data) {
    const auto &function = *static_cast<const function_definition *>(data);
    const npy_intp count = dimensions[0];
    const doubles_in first = input(args, steps, 1);
    const doubles_in second = input(args, steps, 2);
    bool invalid = false;
    for_each_span(
        args, steps, count, [&](PyObject *opacity, long threads, npy_intp start, npy_intp points) {
            const doubles_in x = from(first, start);
            const doubles_in y = from(second, start);
            sorvanith_opacity_points request = function.logarithmic
                                                   ? span_request(y, x, true, threads, points)
                                                   : span_request(x, y, false, threads, points);
            for (int index = 0; index < function.outputs; ++index) {
                ask_for(request, function.slots[index],
                        output(args, steps, input_count + index, start));
            }
            return run_span(opacity, request, invalid);
        });
    report_invalid_values(invalid);
}

// ---------------------------------------------------------------------------
// The ufuncs

constexpr int function_count = sorvanith::evaluator::function_count;
constexpr int most_operands = input_count + sorvanith::evaluator::most_outputs;

// Static: a ufunc keeps pointers to its loops, data and types for its life.
// Filled from function_table by add_ufuncs, one ufunc per row, in its order.
PyUFuncGenericFunction function_loops[function_count][1];
void *function_data[function_count][1];
char function_types[function_count][most_operands];

// The ufuncs' docstrings, in function_table's order.
constexpr const char *ufunc_docs[] = {
    "evaluate(obj, rho, T, threads) -> (kappa, dlnk/dlnrho, dlnk/dlnT)\n\n"
    "kappa (cm^2 g^-1) and both logarithmic derivatives of an opacity object at\n"
    "density rho (g cm^-3) and temperature T (K); threads 0 is the default count.",
    "opacity(obj, rho, T, threads) -> kappa\n\n"
    "kappa (cm^2 g^-1) of an opacity object at rho (g cm^-3) and T (K).",
    "log_opacity(obj, log_T, log_rho, threads) -> ln kappa\n\n"
    "ln kappa of an opacity object from ln T and ln rho (temperature first).",
    "dlogkappa_dlogrho(obj, log_T, log_rho, threads) -> d ln kappa / d ln rho",
    "dlogkappa_dlogT(obj, log_T, log_rho, threads) -> d ln kappa / d ln T",
};
static_assert(std::size(ufunc_docs) == function_count,
              "one docstring per function of the table, in its order");

constexpr validity rule_of(const function_definition &function) noexcept {
    return function.logarithmic ? validity::logarithm : validity::quantity;
}

int add_ufuncs(PyObject *module) noexcept {
    for (int index = 0; index < function_count; ++index) {
        const function_definition &function = function_table[index];
        function_loops[index][0] = function_loop;
        function_data[index][0] = const_cast<function_definition *>(&function);
        char *types = function_types[index];
        const char inputs[input_count] = {NPY_OBJECT, NPY_DOUBLE, NPY_DOUBLE, NPY_LONG};
        std::copy(std::begin(inputs), std::end(inputs), types);
        std::fill(types + input_count, types + input_count + function.outputs, NPY_DOUBLE);
        PyObject *ufunc = PyUFunc_FromFuncAndData(
            function_loops[index], function_data[index], types, 1, input_count, function.outputs,
            PyUFunc_None, function.name, ufunc_docs[index], 0);
        if (PyModule_Add(module, function.name, ufunc) < 0) {
            return -1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Progress, for the public functions

PyObject *begin(PyObject *, PyObject *) noexcept {
    progress = call_progress{};
    Py_RETURN_NONE;
}

PyObject *progress_of_call(PyObject *, PyObject *) noexcept {
    return Py_BuildValue("(nOO)", progress.points_written,
                         progress.stopped_by_signal ? Py_True : Py_False,
                         progress.entered ? Py_True : Py_False);
}

// out= checks, before anything is written: each output a float64 array in
// native order, writable, aligned, of the inputs' broadcast shape, and its
// memory extent meeting neither an input nor an earlier output (by extent:
// cheap, and it also refuses interleaved arrays that share no element).

struct extent {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;  // one past the last byte; low == high: empty
};

extent extent_of(PyArrayObject *array) noexcept {
    const int ndim = PyArray_NDIM(array);
    const npy_intp *dims = PyArray_DIMS(array);
    const npy_intp *strides = PyArray_STRIDES(array);
    std::intptr_t low = 0;
    std::intptr_t high = PyArray_ITEMSIZE(array);
    for (int axis = 0; axis < ndim; ++axis) {
        if (dims[axis] == 0) {
            return {};
        }
        const std::intptr_t reach = static_cast<std::intptr_t>(strides[axis]) * (dims[axis] - 1);
        (reach < 0 ? low : high) += reach;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(PyArray_DATA(array));
    return {start + static_cast<std::uintptr_t>(low), start + static_cast<std::uintptr_t>(high)};
}

bool extents_meet(extent a, extent b) noexcept {
    return a.low < a.high && b.low < b.high && a.low < b.high && b.low < a.high;
}

// The shape of a NumPy array or a number as a tuple: a new reference.
PyObject *shape_of(PyObject *value) noexcept {
    if (!PyArray_Check(value)) {
        return PyTuple_New(0);
    }
    auto *array = reinterpret_cast<PyArrayObject *>(value);
    return PyArray_IntTupleFromIntp(PyArray_NDIM(array), PyArray_DIMS(array));
}

// The broadcast shape of two operands into `shape`, each an array or null
// for a number (which broadcasts as a 0-d value); false when they do not
// broadcast.  The one shape rule of the small call, the array call and the
// out= checks.
bool broadcast_arrays(PyArrayObject *const (&arrays)[2], npy_intp (&shape)[NPY_MAXDIMS],
                      int &ndim) noexcept {
    ndim = 0;
    for (PyArrayObject *array : arrays) {
        if (array != nullptr) {
            ndim = std::max(ndim, PyArray_NDIM(array));
        }
    }
    std::fill(shape, shape + ndim, npy_intp{1});
    for (PyArrayObject *array : arrays) {
        if (array == nullptr) {
            continue;
        }
        const int offset = ndim - PyArray_NDIM(array);
        for (int axis = 0; axis < PyArray_NDIM(array); ++axis) {
            const npy_intp extent = PyArray_DIM(array, axis);
            npy_intp &target = shape[offset + axis];
            if (extent != 1 && target != 1 && extent != target) {
                return false;
            }
            if (extent != 1) {
                target = extent;
            }
        }
    }
    return true;
}

// As broadcast_arrays, for two operands that are NumPy arrays or numbers.
bool broadcast_into(PyObject *const (&inputs)[2], npy_intp (&shape)[NPY_MAXDIMS],
                    int &ndim) noexcept {
    PyArrayObject *const arrays[2] = {
        PyArray_Check(inputs[0]) ? reinterpret_cast<PyArrayObject *>(inputs[0]) : nullptr,
        PyArray_Check(inputs[1]) ? reinterpret_cast<PyArrayObject *>(inputs[1]) : nullptr,
    };
    return broadcast_arrays(arrays, shape, ndim);
}

// As broadcast_into: 0, or -1 with ValueError naming them when they do not
// broadcast.
int broadcast_shape(PyObject *const (&inputs)[2], PyObject *const (&names)[2],
                    npy_intp (&shape)[NPY_MAXDIMS], int &ndim) noexcept {
    if (broadcast_into(inputs, shape, ndim)) {
        return 0;
    }
    py_ref first(shape_of(inputs[0]));
    py_ref second(shape_of(inputs[1]));
    if (first && second) {
        PyErr_Format(PyExc_ValueError, "%U with shape %R and %U with shape %R do not broadcast",
                     names[0], first.get(), names[1], second.get());
    }
    return -1;
}

bool same_dims(PyArrayObject *array, const npy_intp *shape, int ndim) noexcept {
    return PyArray_NDIM(array) == ndim && std::equal(shape, shape + ndim, PyArray_DIMS(array));
}

// One output checked against the shape and the memory seen so far: 0, or -1
// with the reason raised.
int check_output(PyObject *item, PyObject *name, const npy_intp *shape, int ndim,
                 PyObject *const (&inputs)[2], PyObject *const (&input_names)[2], PyObject *outputs,
                 PyObject *output_names, Py_ssize_t index) noexcept {
    if (!PyArray_Check(item)) {
        PyErr_Format(PyExc_TypeError, "%U must be a writable buffer of C doubles, not %T", name,
                     item);
        return -1;
    }
    auto *array = reinterpret_cast<PyArrayObject *>(item);
    if (PyArray_TYPE(array) != NPY_DOUBLE || !PyArray_ISNOTSWAPPED(array)) {
        PyErr_Format(PyExc_TypeError, "%U must hold C doubles (format 'd'), not %S", name,
                     reinterpret_cast<PyObject *>(PyArray_DESCR(array)));
        return -1;
    }
    if (!PyArray_ISWRITEABLE(array)) {
        PyErr_Format(PyExc_ValueError, "%U is read-only", name);
        return -1;
    }
    if (!PyArray_ISALIGNED(array)) {
        PyErr_Format(PyExc_ValueError, "%U must be aligned to %d bytes (the alignment of a double)",
                     name, static_cast<int>(alignof(double)));
        return -1;
    }
    if (!same_dims(array, shape, ndim)) {
        py_ref got(shape_of(item));
        py_ref wanted(PyArray_IntTupleFromIntp(ndim, shape));
        if (got && wanted) {
            PyErr_Format(PyExc_ValueError, "%U has shape %R, but the inputs have shape %R", name,
                         got.get(), wanted.get());
        }
        return -1;
    }
    const extent own = extent_of(array);
    for (int input = 0; input < 2; ++input) {
        if (PyArray_Check(inputs[input]) &&
            extents_meet(own, extent_of(reinterpret_cast<PyArrayObject *>(inputs[input])))) {
            PyErr_Format(PyExc_ValueError, "%U overlaps %U", name, input_names[input]);
            return -1;
        }
    }
    for (Py_ssize_t other = 0; other < index; ++other) {
        auto *earlier = reinterpret_cast<PyArrayObject *>(PyTuple_GET_ITEM(outputs, other));
        if (extents_meet(own, extent_of(earlier))) {
            PyErr_Format(PyExc_ValueError, "%U overlaps %U", name,
                         PyTuple_GET_ITEM(output_names, other));
            return -1;
        }
    }
    return 0;
}

// True when every item of `tuple` is a str: the messages show names as text.
bool all_text(PyObject *tuple) noexcept {
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(tuple); ++index) {
        if (!PyUnicode_Check(PyTuple_GET_ITEM(tuple, index))) {
            return false;
        }
    }
    return true;
}

// _check_outputs(outputs, output_names, inputs, input_names): tuples, of equal
// lengths pairwise, the names str; inputs NumPy arrays or numbers.
PyObject *check_outputs(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (nargs != 4 || !PyTuple_Check(args[0]) || !PyTuple_Check(args[1]) ||
        !PyTuple_Check(args[2]) || !PyTuple_Check(args[3]) ||
        PyTuple_GET_SIZE(args[0]) != PyTuple_GET_SIZE(args[1]) || PyTuple_GET_SIZE(args[2]) != 2 ||
        PyTuple_GET_SIZE(args[3]) != 2 || !all_text(args[1]) || !all_text(args[3])) {
        PyErr_SetString(PyExc_TypeError,
                        "_check_outputs(outputs, output_names, inputs, input_names) takes four "
                        "tuples, the names str");
        return nullptr;
    }
    PyObject *const inputs[2] = {PyTuple_GET_ITEM(args[2], 0), PyTuple_GET_ITEM(args[2], 1)};
    PyObject *const input_names[2] = {PyTuple_GET_ITEM(args[3], 0), PyTuple_GET_ITEM(args[3], 1)};
    npy_intp shape[NPY_MAXDIMS];
    int ndim = 0;
    if (broadcast_shape(inputs, input_names, shape, ndim) < 0) {
        return nullptr;
    }
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(args[0]); ++index) {
        if (check_output(PyTuple_GET_ITEM(args[0], index), PyTuple_GET_ITEM(args[1], index), shape,
                         ndim, inputs, input_names, args[0], args[1], index) < 0) {
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

// A 0-d object array holding `object`: what NumPy would make of it, without
// NumPy's look for the array protocols on an object that has none.
PyObject *object_operand(PyObject *, PyObject *object) noexcept {
    PyObject *operand = PyArray_SimpleNew(0, nullptr, NPY_OBJECT);
    if (operand == nullptr) {
        return nullptr;
    }
    PyObject **slot =
        static_cast<PyObject **>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(operand)));
    Py_XSETREF(*slot, Py_NewRef(object));
    return operand;
}

// ---------------------------------------------------------------------------
// The end of a public function's call

// A C-contiguous float64 array that a call filled in place of `target`, an
// array of doubles of the same size.
bool stands_in_for(PyObject *source, PyObject *target) noexcept {
    if (!PyArray_Check(source) || !PyArray_Check(target)) {
        return false;
    }
    auto *from = reinterpret_cast<PyArrayObject *>(source);
    auto *to = reinterpret_cast<PyArrayObject *>(target);
    return PyArray_TYPE(from) == NPY_DOUBLE && PyArray_IS_C_CONTIGUOUS(from) &&
           PyArray_TYPE(to) == NPY_DOUBLE && PyArray_ISWRITEABLE(to) &&
           PyArray_SIZE(from) == PyArray_SIZE(to);
}

// Copies the first `count` points, in C order, of `source` into `target`
// (stands_in_for): 0, or -1 with an exception set.
int copy_points(PyArrayObject *source, PyArrayObject *target, npy_intp count) noexcept {
    py_ref iterator(PyArray_IterNew(reinterpret_cast<PyObject *>(target)));
    if (!iterator) {
        return -1;
    }
    auto *position = reinterpret_cast<PyArrayIterObject *>(iterator.get());
    const char *from = PyArray_BYTES(source);
    for (npy_intp index = 0; index < count; ++index) {
        std::memcpy(position->dataptr, from + index * npy_intp{sizeof(double)}, sizeof(double));
        PyArray_ITER_NEXT(position);
    }
    return 0;
}

// The points of `first` and `second` broadcast together (both broadcast:
// the call ran).
Py_ssize_t broadcast_count(PyObject *first, PyObject *second) noexcept {
    PyObject *const inputs[2] = {first, second};
    npy_intp shape[NPY_MAXDIMS];
    int ndim = 0;
    if (!broadcast_into(inputs, shape, ndim)) {
        return 0;
    }
    Py_ssize_t count = 1;
    for (int axis = 0; axis < ndim; ++axis) {
        count *= shape[axis];
    }
    return count;
}

// _end_call(error, first, second, outputs, staged): ends a public function's
// call on this thread.  staged holds, for each array of outputs, the
// C-contiguous array that the ufunc filled instead (NumPy buffers other
// layouts in chunks, so a call stopped midway would leave the written points
// of its last chunk unwritten); their written points, in C order, are
// copied over: all of them when error is None, else those written since
// _begin().  An interrupt gets its note on error.  All of it in C, before
// any Python code runs after the failure: a second Ctrl-C could otherwise
// raise before the note is there or the points are copied.  True when the
// interrupt's note was added; a failed call never raises here.
PyObject *end_call(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (nargs != 5 || !PyTuple_Check(args[3]) || !PyTuple_Check(args[4]) ||
        PyTuple_GET_SIZE(args[3]) != PyTuple_GET_SIZE(args[4])) {
        PyErr_SetString(PyExc_TypeError,
                        "_end_call(error, first, second, outputs, staged) takes two tuples of "
                        "one length");
        return nullptr;
    }
    PyObject *error = args[0];
    const bool failed = error != Py_None;
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(args[3]); ++index) {
        PyObject *source = PyTuple_GET_ITEM(args[4], index);
        PyObject *target = PyTuple_GET_ITEM(args[3], index);
        if (source == target) {
            continue;
        }
        if (!stands_in_for(source, target)) {
            if (failed) {
                continue;
            }
            PyErr_SetString(PyExc_TypeError,
                            "a staged output must be a C-contiguous float64 array of its "
                            "output's size");
            return nullptr;
        }
        auto *from = reinterpret_cast<PyArrayObject *>(source);
        const npy_intp count = !failed ? PyArray_SIZE(from)
                               : progress.entered
                                   ? std::min<npy_intp>(progress.points_written, PyArray_SIZE(from))
                                   : 0;
        if (copy_points(from, reinterpret_cast<PyArrayObject *>(target), count) < 0) {
            if (!failed) {
                return nullptr;
            }
            PyErr_Clear();
        }
    }
    if (!failed || !progress.entered || !progress.stopped_by_signal) {
        Py_RETURN_FALSE;
    }
    sorvanith::add_interrupted_note(error, progress.points_written,
                                    broadcast_count(args[1], args[2]));
    Py_RETURN_TRUE;
}

// ---------------------------------------------------------------------------
// The small call: the common small case without NumPy's ufunc machinery,
// whose fixed cost (about a microsecond per output) dominates a call of a few
// points.  It makes the request the ufunc loop makes, so the bits are the same.

// Fewer points than the bulk call's signal interval: it never looks at
// signals, so no handler's exception can be lost to the fallback.
constexpr npy_intp small_call_limit = signal_check_interval - 1;

// A float64 array as the small call takes it: exact ndarray, native order,
// aligned, C-contiguous.
bool plain_doubles(PyObject *value) noexcept {
    if (!PyArray_CheckExact(value)) {
        return false;
    }
    auto *array = reinterpret_cast<PyArrayObject *>(value);
    return PyArray_TYPE(array) == NPY_DOUBLE && PyArray_ISNOTSWAPPED(array) &&
           PyArray_ISALIGNED(array) && PyArray_IS_C_CONTIGUOUS(array);
}

// Notes on the pending error of a failed small call what the ufunc path
// notes: the interrupt (an entry that ran Python code met Ctrl-C), or the
// point at which an entry failed, with its inputs by name.
void note_small_call_failure(const function_definition &function, const doubles_in (&inputs)[2],
                             Py_ssize_t written, npy_intp count) noexcept {
    sorvanith::exception_set_aside error;
    if (PyErr_GivenExceptionMatches(error.get(), PyExc_KeyboardInterrupt)) {
        sorvanith::add_interrupted_note(error.get(), written, count);
        return;
    }
    sorvanith::add_failing_point_note(error.get(), written, function.inputs[0],
                                      inputs[0].at(written), function.inputs[1],
                                      inputs[1].at(written));
}

// The outputs of a finished small call: arrays, floats for a 0-d shape (as
// the public functions return), a tuple of them for several.  Steals `arrays`.
PyObject *small_call_results(py_ref (&arrays)[3], int outputs, int ndim) noexcept {
    if (ndim == 0) {
        for (int index = 0; index < outputs; ++index) {
            auto *array = reinterpret_cast<PyArrayObject *>(arrays[index].get());
            arrays[index].reset(PyFloat_FromDouble(*static_cast<double *>(PyArray_DATA(array))));
            if (!arrays[index]) {
                return nullptr;
            }
        }
    }
    if (outputs == 1) {
        return arrays[0].release();
    }
    PyObject *results = PyTuple_New(outputs);
    if (results == nullptr) {
        return nullptr;
    }
    for (int index = 0; index < outputs; ++index) {
        PyTuple_SET_ITEM(results, index, arrays[index].release());
    }
    return results;
}

// The index of the function a call asks for (_small_call, _array_call), its
// first argument: an int naming a row of function_table.  -1 with TypeError
// (`usage`) when the call has fewer than `least` or more than `most`
// arguments or no int first, ValueError when no function has the index.
long function_index(PyObject *const *args, Py_ssize_t nargs, Py_ssize_t least, Py_ssize_t most,
                    const char *usage) noexcept {
    if (nargs < least || nargs > most || !PyLong_CheckExact(args[0])) {
        PyErr_SetString(PyExc_TypeError, usage);
        return -1;
    }
    const long index = PyLong_AsLong(args[0]);
    if (index < 0 || index >= function_count) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_ValueError, "no function of index %ld", index);
        }
        return -1;
    }
    return index;
}

// The arrays of out= as the small call writes them: exact float64 arrays in
// native order, writable, aligned, C-contiguous, of the model's shape, none
// meeting an input or another (by extent), one per output (a lone array or a
// tuple of one for a one-output function).  0 with `arrays` set, -1 (no
// exception) where the checks of the ufunc path must run.
int small_call_outputs(PyObject *out, int outputs, PyArrayObject *model,
                       const doubles_in (&inputs)[2], py_ref (&arrays)[3]) noexcept {
    const bool tuple = PyTuple_CheckExact(out);
    if (tuple ? PyTuple_GET_SIZE(out) != outputs : outputs != 1) {
        return -1;
    }
    const npy_intp bytes = PyArray_SIZE(model) * npy_intp{sizeof(double)};
    extent taken[5];
    int seen = 0;
    for (const doubles_in &input : inputs) {
        if (input.step != 0) {
            const auto start = reinterpret_cast<std::uintptr_t>(input.data);
            taken[seen++] = {start, start + static_cast<std::uintptr_t>(bytes)};
        }
    }
    for (int output = 0; output < outputs; ++output) {
        PyObject *item = tuple ? PyTuple_GET_ITEM(out, output) : out;
        if (!plain_doubles(item)) {
            return -1;
        }
        auto *array = reinterpret_cast<PyArrayObject *>(item);
        if (!PyArray_ISWRITEABLE(array) ||
            !same_dims(array, PyArray_DIMS(model), PyArray_NDIM(model))) {
            return -1;
        }
        const extent own = extent_of(array);
        for (int other = 0; other < seen; ++other) {
            if (extents_meet(own, taken[other])) {
                return -1;
            }
        }
        taken[seen++] = own;
        arrays[output] = py_ref::borrow(item);
    }
    return 0;
}

// _small_call(index, obj, first, second): the function's results for an
// opacity object and two float64 arrays of one shape (C-contiguous, aligned)
// or one such array and a float, of fewer than 4096 points, all valid, on
// the calling thread.  NotImplemented for anything else and for an invalid
// input (NumPy's error state applies on the ufunc path); a point where the
// law has no value is given to NumPy's error state here, as the array call
// does.  A failing entry raises here, with the ufunc path's note: each entry
// runs once a point.
PyObject *small_call(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    const long index = function_index(args, nargs, 4, 5,
                                      "_small_call(index, obj, first, second, out=None) takes "
                                      "an int and three or four operands");
    if (index < 0) {
        return nullptr;
    }
    const function_definition &function = function_table[index];
    double numbers[2] = {0.0, 0.0};
    doubles_in inputs[2];
    PyArrayObject *model = nullptr;  // an array input: the outputs' shape
    for (int operand = 0; operand < 2; ++operand) {
        PyObject *value = args[2 + operand];
        if (PyFloat_CheckExact(value)) {
            numbers[operand] = PyFloat_AS_DOUBLE(value);
            inputs[operand] = {reinterpret_cast<const char *>(&numbers[operand]), 0};
            continue;
        }
        if (!plain_doubles(value)) {
            Py_RETURN_NOTIMPLEMENTED;
        }
        auto *array = reinterpret_cast<PyArrayObject *>(value);
        if (model != nullptr && !same_dims(array, PyArray_DIMS(model), PyArray_NDIM(model))) {
            Py_RETURN_NOTIMPLEMENTED;
        }
        model = array;
        inputs[operand] = {PyArray_BYTES(array), npy_intp{sizeof(double)}};
    }
    PyObject *opacity = args[1];
    if (model == nullptr || PyArray_SIZE(model) > small_call_limit ||
        !PyObject_TypeCheck(opacity, opacity_root_type) ||
        sorvanith_opacity_vtable_of(opacity) == nullptr) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    const npy_intp count = PyArray_SIZE(model);
    if (span_has_invalid(inputs[0], inputs[1], count, rule_of(function))) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    sorvanith_opacity_points request = function.logarithmic
                                           ? span_request(inputs[1], inputs[0], true, 1, count)
                                           : span_request(inputs[0], inputs[1], false, 1, count);
    PyObject *out = nargs == 5 ? args[4] : Py_None;
    py_ref arrays[3];
    if (out != Py_None) {
        if (small_call_outputs(out, function.outputs, model, inputs, arrays) < 0) {
            Py_RETURN_NOTIMPLEMENTED;
        }
    }
    for (int output = 0; output < function.outputs; ++output) {
        if (!arrays[output]) {
            arrays[output].reset(
                PyArray_SimpleNew(PyArray_NDIM(model), PyArray_DIMS(model), NPY_DOUBLE));
            if (!arrays[output]) {
                return nullptr;
            }
        }
        auto *array = reinterpret_cast<PyArrayObject *>(arrays[output].get());
        ask_for(request, function.slots[output], {PyArray_BYTES(array), npy_intp{sizeof(double)}});
    }
    sorvanith::bulk::point_grid grid;
    sorvanith::bulk::flat_grid(request, grid);
    sorvanith::bulk::grid_report report{0, 0};
    const int status = grid_call->evaluate_grid(opacity, &grid, &report);
    // As the ufunc loop leaves them: the invalid flag alone, given to NumPy.
    std::feclearexcept(FE_ALL_EXCEPT);
    if (status < 0) {
        note_small_call_failure(function, inputs, report.written, count);
        return nullptr;
    }
    if (report.invalid != 0 &&
        PyUFunc_GiveFloatingpointErrors(function.name, NPY_FPE_INVALID) < 0) {
        return nullptr;
    }
    if (out != Py_None) {  // as the public functions return out=: the tuple, or its one array
        return Py_NewRef(function.outputs == 1 ? arrays[0].get() : out);
    }
    return small_call_results(arrays, function.outputs, PyArray_NDIM(model));
}

// ---------------------------------------------------------------------------
// The array call: a whole broadcast grid in one request, so that one team of
// threads serves the user's call however NumPy would have cut it into
// chunks, the lock is given up once, and the inputs' validity is found by
// the workers.  It makes the ufunc loop's requests' points in one, so the
// bits are the same; NumPy's error state applies to invalid values as on
// the ufunc path.

// An input as the array call takes it: a float, or an array of a dtype that
// casts safely to float64 (cast first where it is not aligned native
// float64).  Holds what it reads from.
struct grid_input {
    double number = 0.0;
    py_ref array;  // null for a number
};

// 1 when taken, 0 when the ufunc path must take it (no exception), -1 with
// the cast's error.
int take_grid_input(PyObject *value, grid_input &input) noexcept {
    if (PyFloat_CheckExact(value)) {
        input.number = PyFloat_AS_DOUBLE(value);
        return 1;
    }
    if (!PyArray_CheckExact(value)) {
        return 0;
    }
    auto *array = reinterpret_cast<PyArrayObject *>(value);
    if (PyArray_TYPE(array) == NPY_DOUBLE && PyArray_ISNOTSWAPPED(array) &&
        PyArray_ISALIGNED(array)) {
        input.array = py_ref::borrow(value);
        return 1;
    }
    if (!PyArray_CanCastSafely(PyArray_TYPE(array), NPY_DOUBLE) || !PyArray_ISNOTSWAPPED(array)) {
        return 0;
    }
    input.array.reset(PyArray_FROM_OTF(value, NPY_DOUBLE, NPY_ARRAY_ALIGNED));
    return input.array ? 1 : -1;
}

PyArrayObject *as_array(const grid_input &input) noexcept {
    return reinterpret_cast<PyArrayObject *>(input.array.get());
}

// The strides of `input` over the grid's dimensions, 0 where it is
// broadcast, and its first point.
const char *place_input(const grid_input &input, int ndim, sorvanith::bulk::point_grid &grid,
                        int operand) noexcept {
    if (!input.array) {
        for (int axis = 0; axis < ndim; ++axis) {
            grid.strides[axis][operand] = 0;
        }
        return reinterpret_cast<const char *>(&input.number);
    }
    PyArrayObject *array = as_array(input);
    const int offset = ndim - PyArray_NDIM(array);
    for (int axis = 0; axis < ndim; ++axis) {
        const int own = axis - offset;
        grid.strides[axis][operand] =
            own < 0 || PyArray_DIM(array, own) == 1 ? 0 : PyArray_STRIDE(array, own);
    }
    return PyArray_BYTES(array);
}

char *place_output(PyArrayObject *array, int ndim, sorvanith::bulk::point_grid &grid,
                   int operand) noexcept {
    for (int axis = 0; axis < ndim; ++axis) {
        grid.strides[axis][operand] = PyArray_STRIDE(array, axis);
    }
    return PyArray_BYTES(array);
}

// An output as _check_outputs lets it through: a float64 array in native
// order, writable and aligned.
bool writable_doubles(PyObject *value) noexcept {
    if (!PyArray_Check(value)) {
        return false;
    }
    auto *array = reinterpret_cast<PyArrayObject *>(value);
    return PyArray_TYPE(array) == NPY_DOUBLE && PyArray_ISNOTSWAPPED(array) &&
           PyArray_ISWRITEABLE(array) && PyArray_ISALIGNED(array);
}

// The grid operand of an output: the outputs follow kappa in output_slot's order.
int grid_operand_of(output_slot slot) noexcept {
    static_assert(sorvanith::bulk::log_kappa_operand == sorvanith::bulk::kappa_operand + 1 &&
                      sorvanith::bulk::dlnk_dlnrho_operand == sorvanith::bulk::kappa_operand + 2 &&
                      sorvanith::bulk::dlnk_dlnT_operand == sorvanith::bulk::kappa_operand + 3,
                  "a grid's outputs in output_slot's order");
    return sorvanith::bulk::kappa_operand + static_cast<int>(slot);
}

// A grid's output: its base pointer, its strides being the grid's own
// (point_grid.h).
void ask_for_grid(sorvanith::bulk::point_grid &grid, output_slot slot, char *data) noexcept {
    ask_for(grid.points, slot, {data, 0});
}

// The object of an object operand: itself, or the item of a 0-d object
// array (the ufuncs' first operand, as Dask and xarray pass it on); null
// where it is neither.
PyObject *opacity_of(PyObject *operand) noexcept {
    if (!PyArray_Check(operand)) {
        return operand;
    }
    auto *array = reinterpret_cast<PyArrayObject *>(operand);
    if (PyArray_NDIM(array) != 0 || PyArray_TYPE(array) != NPY_OBJECT) {
        return nullptr;
    }
    PyObject *item = *static_cast<PyObject **>(PyArray_DATA(array));
    return item != nullptr ? item : Py_None;
}

// A thread count operand: an int or a 0-d integer array; -1 where it is
// neither (no exception).
long thread_count_of(PyObject *operand) noexcept {
    if (PyArray_Check(operand)) {
        auto *array = reinterpret_cast<PyArrayObject *>(operand);
        if (PyArray_NDIM(array) != 0 || PyArray_TYPE(array) != NPY_LONG) {
            return -1;
        }
        return *static_cast<const long *>(PyArray_DATA(array));
    }
    if (!PyLong_CheckExact(operand)) {
        return -1;
    }
    const long count = PyLong_AsLong(operand);
    if (count == -1 && PyErr_Occurred()) {
        PyErr_Clear();
    }
    return count;
}

// _array_call(index, obj, first, second, out, threads): the index-th
// function's results for an opacity object (or a 0-d object array holding
// one), two inputs (floats or NumPy arrays of dtypes that cast safely to
// float64) and out (None, or the checked tuple of output arrays), as one
// request.  NotImplemented where the ufunc path must run (other operands,
// shapes that do not broadcast).
PyObject *array_call(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    const long index = function_index(args, nargs, 6, 6,
                                      "_array_call(index, obj, first, second, out, threads) "
                                      "takes an int and five operands");
    if (index < 0) {
        return nullptr;
    }
    const function_definition &function = function_table[index];
    PyObject *opacity = opacity_of(args[1]);
    PyObject *out = args[4];
    const long threads = thread_count_of(args[5]);
    if (opacity == nullptr || threads < 0 ||
        (out != Py_None &&
         (!PyTuple_CheckExact(out) || PyTuple_GET_SIZE(out) != function.outputs))) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    if (check_opacity_object(opacity) < 0) {
        return nullptr;
    }
    grid_input inputs[2];
    for (int operand = 0; operand < 2; ++operand) {
        const int taken = take_grid_input(args[2 + operand], inputs[operand]);
        if (taken <= 0) {
            if (taken < 0) {
                return nullptr;
            }
            Py_RETURN_NOTIMPLEMENTED;
        }
    }
    npy_intp shape[NPY_MAXDIMS];
    int ndim = 0;
    // Where they do not broadcast, the ufunc path raises its message.
    PyArrayObject *const arrays_in[2] = {as_array(inputs[0]), as_array(inputs[1])};
    if (!broadcast_arrays(arrays_in, shape, ndim) || ndim > sorvanith::bulk::grid_dimension_limit) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    py_ref arrays[3];
    for (int output = 0; output < function.outputs; ++output) {
        if (out != Py_None) {
            arrays[output] = py_ref::borrow(PyTuple_GET_ITEM(out, output));
            if (!writable_doubles(arrays[output].get()) ||
                !same_dims(reinterpret_cast<PyArrayObject *>(arrays[output].get()), shape, ndim)) {
                Py_RETURN_NOTIMPLEMENTED;
            }
        } else {
            arrays[output].reset(PyArray_SimpleNew(ndim, shape, NPY_DOUBLE));
            if (!arrays[output]) {
                return nullptr;
            }
        }
    }
    // The grid: at least one dimension, a 0-d call being one point.
    sorvanith::bulk::point_grid grid{};
    const int grid_ndim = std::max(ndim, 1);
    grid.ndim = grid_ndim;
    grid.shape[0] = 1;
    npy_intp count = 1;
    for (int axis = 0; axis < ndim; ++axis) {
        grid.shape[axis] = shape[axis];
        count *= shape[axis];
    }
    // As the ufunc takes them: (ln T, ln rho) for the logarithmic functions.
    const int first_operand =
        function.logarithmic ? sorvanith::bulk::T_operand : sorvanith::bulk::rho_operand;
    const int second_operand =
        function.logarithmic ? sorvanith::bulk::rho_operand : sorvanith::bulk::T_operand;
    const char *first = place_input(inputs[0], grid_ndim, grid, first_operand);
    const char *second = place_input(inputs[1], grid_ndim, grid, second_operand);
    sorvanith_opacity_points &points = grid.points;
    points.count = count;
    points.logarithmic = function.logarithmic ? 1 : 0;
    points.threads = threads > INT_MAX ? INT_MAX : static_cast<int>(threads);
    points.rho = function.logarithmic ? second : first;
    points.T = function.logarithmic ? first : second;
    for (int output = 0; output < function.outputs; ++output) {
        auto *array = reinterpret_cast<PyArrayObject *>(arrays[output].get());
        const int operand = grid_operand_of(function.slots[output]);
        if (ndim == 0) {
            grid.strides[0][operand] = 0;
            ask_for_grid(grid, function.slots[output], PyArray_BYTES(array));
        } else {
            ask_for_grid(grid, function.slots[output], place_output(array, ndim, grid, operand));
        }
    }
    progress.entered = true;
    bool invalid = false;
    const int status = run_grid(opacity, grid, invalid);
    // As the ufunc loop leaves them: the invalid flag alone, given to NumPy.
    std::feclearexcept(FE_ALL_EXCEPT);
    if (status < 0) {
        return nullptr;
    }
    if (invalid && PyUFunc_GiveFloatingpointErrors(function.name, NPY_FPE_INVALID) < 0) {
        return nullptr;
    }
    if (out != Py_None) {
        return Py_NewRef(out);
    }
    return small_call_results(arrays, function.outputs, ndim);
}

// _takes_kernel(obj): whether obj's points are computed by its law's kernel,
// which tells the ufuncs where the law has no value: the scalar path asks
// before it takes a NaN of valid inputs to the ufunc, so that no entry of
// another object runs twice.
PyObject *takes_kernel(PyObject *, PyObject *object) noexcept {
    const int taken = grid_call->takes_kernel(object);
    if (taken < 0) {
        return nullptr;
    }
    return PyBool_FromLong(taken);
}

PyMethodDef ufuncs_methods[] = {
    {"_check_outputs", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(check_outputs)),
     METH_FASTCALL,
     PyDoc_STR("_check_outputs($module, outputs, output_names, inputs, input_names, /)\n--\n\n"
               "Refuses, before anything is written, outputs that are not aligned,\n"
               "writable float64 arrays of the inputs' broadcast shape sharing no\n"
               "memory with the inputs or each other.")},
    {"_small_call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(small_call)),
     METH_FASTCALL,
     PyDoc_STR("_small_call($module, index, obj, first, second, out=None, /)\n--\n\n"
               "The results of the index-th ufunc for small plain float64 inputs (into\n"
               "out, plain float64 arrays, where given),\n"
               "or NotImplemented where the ufunc must run.")},
    {"_array_call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(array_call)),
     METH_FASTCALL,
     PyDoc_STR("_array_call($module, index, obj, first, second, out, threads, /)\n--\n\n"
               "The results of the index-th ufunc for a whole broadcast grid in one\n"
               "request, or NotImplemented where the ufunc must run.")},
    {"_takes_kernel", takes_kernel, METH_O,
     PyDoc_STR("_takes_kernel($module, obj, /)\n--\n\n"
               "True when obj's points are computed by its law's kernel, which tells\n"
               "where the law has no value.")},
    {"_object_operand", object_operand, METH_O,
     PyDoc_STR("_object_operand($module, obj, /)\n--\n\n"
               "A 0-d object array holding obj, the ufuncs' first operand.")},
    {"_end_call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(end_call)),
     METH_FASTCALL,
     PyDoc_STR("_end_call($module, error, first, second, outputs, staged, /)\n--\n\n"
               "Copies the points written into staged arrays over to their outputs\n"
               "and notes an interrupt on error; True when it noted one.")},
    {"_begin", begin, METH_NOARGS,
     PyDoc_STR("_begin($module, /)\n--\n\n"
               "Starts counting the points this thread writes, for the next call.")},
    {"_progress", progress_of_call, METH_NOARGS,
     PyDoc_STR("_progress($module, /)\n--\n\n"
               "(points written since _begin(), whether a signal handler stopped the\n"
               "call, whether a loop started) on this thread.")},
    {nullptr, nullptr, 0, nullptr},
};

int ufuncs_exec(PyObject *module) noexcept {
    if (PyArray_ImportNumPyAPI() < 0 || PyUFunc_ImportUFuncAPI() < 0) {
        return -1;
    }
    if (opacity_root_type == nullptr) {
        opacity_root_type = sorvanith_opacity_import_root_type();
        if (opacity_root_type == nullptr) {
            return -1;
        }
    }
    if (grid_call == nullptr) {
        // PyCapsule_Import imports the package alone and looks the rest of
        // the name up as attributes: the capsule's module is imported first.
        const py_ref publisher(PyImport_ImportModule(SORVANITH_OPACITY_BULK_MODULE));
        if (!publisher) {
            return -1;
        }
        grid_call = static_cast<const sorvanith::bulk::grid_api *>(
            PyCapsule_Import(SORVANITH_OPACITY_GRID_CAPSULE, 0));
        if (grid_call == nullptr) {
            return -1;
        }
    }
    return add_ufuncs(module);
}

PyModuleDef_Slot ufuncs_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(ufuncs_exec)},
    // NumPy itself supports one interpreter per process.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef ufuncs_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "sorvanith.radiation.opacity._ufuncs",
    .m_doc = PyDoc_STR("The evaluator's functions as NumPy ufuncs over (obj, x, y, threads).\n\n"
                       "sorvanith.radiation.opacity.evaluator calls them; use its functions."),
    .m_size = 0,
    .m_methods = ufuncs_methods,
    .m_slots = ufuncs_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__ufuncs(void) {
    return PyModuleDef_Init(&ufuncs_module);
}
