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
// they vary, each run of equal ones is a span of its own.  A span computes
// only the outputs its ufunc has, through the object's own entries, so the
// results are bit-identical to per-point calls.
//
// Invalid inputs follow NumPy's convention: a loop that meets a non-positive
// or non-finite rho or T (a non-finite logarithm) raises the floating-point
// invalid flag, and NumPy turns it into "invalid value encountered in <name>"
// as np.errstate says.  Every other flag the arithmetic raised is cleared, so
// the warning depends on the inputs alone, not on where the points ran.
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

#include <cfenv>
#include <cmath>

#include "radiation/opacity/sorvanith_opacity.h"

namespace {

// C_OpacityBase, imported once when the module loads and kept for the
// process: the ufunc objects and their loops are process-wide too.
PyTypeObject *opacity_root_type = nullptr;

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

// False, with the handler's exception pending, when a signal handler raised.
bool signals_allow_next_point() noexcept {
    if (--progress.until_signal_check > 0) {
        return true;
    }
    progress.until_signal_check = signal_check_interval;
    if (PyErr_CheckSignals() < 0) {
        progress.stopped_by_signal = true;
        return false;
    }
    return true;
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
bool valid_quantity(double value) noexcept {
    return value > 0.0 && value < HUGE_VAL;
}

bool valid_logarithm(double value) noexcept {
    return std::isfinite(value);
}

using validity_rule = bool (*)(double);

bool span_has_invalid(doubles_in first, doubles_in second, npy_intp count,
                      validity_rule valid) noexcept {
    bool invalid = false;
    for (npy_intp index = 0; index < count; ++index) {
        invalid |= !valid(first.at(index)) || !valid(second.at(index));
    }
    return invalid;
}

// Leaves exactly the invalid flag raised when `invalid`, no flag otherwise.
void report_invalid_values(bool invalid) noexcept {
    std::feclearexcept(FE_ALL_EXCEPT);
    if (invalid) {
        std::feraiseexcept(FE_INVALID);
    }
}

// True when `object` may be called through its vtable; false with TypeError.
bool check_opacity_object(PyObject *object) noexcept {
    if (object == nullptr) {  // an unfilled slot of an object array reads as None
        object = Py_None;
    }
    if (sorvanith_opacity_check(opacity_root_type, object) < 0) {
        return false;
    }
    if (sorvanith_opacity_vtable_of(object) == nullptr) {
        PyErr_Format(PyExc_TypeError, "%T object has no opacity vtable", object);
        return false;
    }
    return true;
}

bool check_thread_count(long threads) noexcept {
    if (threads < 0) {
        PyErr_Format(PyExc_ValueError, "threads must be 0 (the default count) or positive, got %ld",
                     threads);
        return false;
    }
    return true;
}

PyObject *object_at(char *const *args, const npy_intp *steps, npy_intp index) noexcept {
    return *reinterpret_cast<PyObject *const *>(args[0] + index * steps[0]);
}

long threads_at(char *const *args, const npy_intp *steps, npy_intp index) noexcept {
    return *reinterpret_cast<const long *>(args[3] + index * steps[3]);
}

// Calls span(object, threads, start, count) for each run of points that
// share one object and one thread count: the whole loop where both are
// broadcast.  False as soon as a span fails or an operand is refused.
template <typename Span>
bool for_each_span(char *const *args, const npy_intp *steps, npy_intp count, Span &&span) noexcept {
    progress.entered = true;
    const bool broadcast = steps[0] == 0 && steps[3] == 0;
    npy_intp start = 0;
    while (start < count) {
        PyObject *object = object_at(args, steps, start);
        const long threads = threads_at(args, steps, start);
        npy_intp end = broadcast ? count : start + 1;
        while (end < count && object_at(args, steps, end) == object &&
               threads_at(args, steps, end) == threads) {
            ++end;
        }
        if (!check_opacity_object(object) || !check_thread_count(threads) ||
            !span(object, threads, start, end - start)) {
            return false;
        }
        start = end;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Spans, point by point through the object's own entries

using entry_function = double (*)(PyObject *opacity, double first, double second);

// One entry over a span; false with the entry's (or a signal handler's)
// error pending, the points before the failing one written.
bool entry_span(PyObject *opacity, entry_function entry, doubles_in first, doubles_in second,
                doubles_out result, npy_intp count) noexcept {
    for (npy_intp index = 0; index < count; ++index) {
        if (!signals_allow_next_point()) {
            return false;
        }
        const double value = entry(opacity, first.at(index), second.at(index));
        if (PyErr_Occurred()) {
            return false;
        }
        result.at(index) = value;
        ++progress.points_written;
    }
    return true;
}

// kappa and both derivatives over a span, each point as a per-point caller
// computes it: kappa from (rho, T), the derivatives from (ln T, ln rho).
bool evaluate_span(PyObject *opacity, doubles_in rho, doubles_in T, const doubles_out (&out)[3],
                   npy_intp count) noexcept {
    for (npy_intp index = 0; index < count; ++index) {
        if (!signals_allow_next_point()) {
            return false;
        }
        const double kappa = sorvanith_opacity(opacity, rho.at(index), T.at(index));
        if (PyErr_Occurred()) {
            return false;
        }
        const double log_T = std::log(T.at(index));
        const double log_rho = std::log(rho.at(index));
        const double by_rho = sorvanith_dlogkappa_dlogrho(opacity, log_T, log_rho);
        if (PyErr_Occurred()) {
            return false;
        }
        const double by_T = sorvanith_dlogkappa_dlogT(opacity, log_T, log_rho);
        if (PyErr_Occurred()) {
            return false;
        }
        out[0].at(index) = kappa;
        out[1].at(index) = by_rho;
        out[2].at(index) = by_T;
        ++progress.points_written;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Inner loops: operands obj, x, y, threads, then the outputs

struct single_output {
    entry_function entry;
    validity_rule valid;
};

doubles_in input(char *const *args, const npy_intp *steps, int operand) noexcept {
    return {args[operand], steps[operand]};
}

doubles_out output(char *const *args, const npy_intp *steps, int operand, npy_intp start) noexcept {
    return {args[operand] + start * steps[operand], steps[operand]};
}

doubles_in from(doubles_in operand, npy_intp start) noexcept {
    return {operand.data + start * operand.step, operand.step};
}

void single_output_loop(char **args, const npy_intp *dimensions, const npy_intp *steps,
                        void *data) noexcept {
    const auto &function = *static_cast<const single_output *>(data);
    const npy_intp count = dimensions[0];
    const doubles_in first = input(args, steps, 1);
    const doubles_in second = input(args, steps, 2);
    bool invalid = false;
    for_each_span(
        args, steps, count, [&](PyObject *opacity, long, npy_intp start, npy_intp points) noexcept {
            invalid |=
                span_has_invalid(from(first, start), from(second, start), points, function.valid);
            return entry_span(opacity, function.entry, from(first, start), from(second, start),
                              output(args, steps, 4, start), points);
        });
    report_invalid_values(invalid);
}

void evaluate_loop(char **args, const npy_intp *dimensions, const npy_intp *steps,
                   void *) noexcept {
    const npy_intp count = dimensions[0];
    const doubles_in rho = input(args, steps, 1);
    const doubles_in T = input(args, steps, 2);
    bool invalid = false;
    for_each_span(
        args, steps, count, [&](PyObject *opacity, long, npy_intp start, npy_intp points) noexcept {
            invalid |= span_has_invalid(from(rho, start), from(T, start), points, valid_quantity);
            const doubles_out out[3] = {output(args, steps, 4, start),
                                        output(args, steps, 5, start),
                                        output(args, steps, 6, start)};
            return evaluate_span(opacity, from(rho, start), from(T, start), out, points);
        });
    report_invalid_values(invalid);
}

// ---------------------------------------------------------------------------
// The ufuncs

constexpr int input_count = 4;  // obj, two doubles, threads

// Static: a ufunc keeps pointers to its loops, data and types for its life.
char evaluate_types[] = {NPY_OBJECT, NPY_DOUBLE, NPY_DOUBLE, NPY_LONG,
                         NPY_DOUBLE, NPY_DOUBLE, NPY_DOUBLE};
char single_output_types[] = {NPY_OBJECT, NPY_DOUBLE, NPY_DOUBLE, NPY_LONG, NPY_DOUBLE};
PyUFuncGenericFunction evaluate_loops[] = {evaluate_loop};
PyUFuncGenericFunction single_output_loops[] = {single_output_loop};
void *evaluate_data[] = {nullptr};

single_output opacity_function = {sorvanith_opacity, valid_quantity};
single_output log_opacity_function = {sorvanith_log_opacity, valid_logarithm};
single_output by_rho_function = {sorvanith_dlogkappa_dlogrho, valid_logarithm};
single_output by_T_function = {sorvanith_dlogkappa_dlogT, valid_logarithm};
void *opacity_data[] = {&opacity_function};
void *log_opacity_data[] = {&log_opacity_function};
void *by_rho_data[] = {&by_rho_function};
void *by_T_data[] = {&by_T_function};

struct ufunc_definition {
    const char *name;
    PyUFuncGenericFunction *loops;
    void **data;
    char *types;
    int outputs;
    const char *doc;
};

const ufunc_definition ufunc_definitions[] = {
    {"evaluate", evaluate_loops, evaluate_data, evaluate_types, 3,
     "evaluate(obj, rho, T, threads) -> (kappa, dlnk/dlnrho, dlnk/dlnT)\n\n"
     "kappa (cm^2 g^-1) and both logarithmic derivatives of an opacity object at\n"
     "density rho (g cm^-3) and temperature T (K); threads 0 is the default count."},
    {"opacity", single_output_loops, opacity_data, single_output_types, 1,
     "opacity(obj, rho, T, threads) -> kappa\n\n"
     "kappa (cm^2 g^-1) of an opacity object at rho (g cm^-3) and T (K)."},
    {"log_opacity", single_output_loops, log_opacity_data, single_output_types, 1,
     "log_opacity(obj, log_T, log_rho, threads) -> ln kappa\n\n"
     "ln kappa of an opacity object from ln T and ln rho (temperature first)."},
    {"dlogkappa_dlogrho", single_output_loops, by_rho_data, single_output_types, 1,
     "dlogkappa_dlogrho(obj, log_T, log_rho, threads) -> d ln kappa / d ln rho"},
    {"dlogkappa_dlogT", single_output_loops, by_T_data, single_output_types, 1,
     "dlogkappa_dlogT(obj, log_T, log_rho, threads) -> d ln kappa / d ln T"},
    {nullptr, nullptr, nullptr, nullptr, 0, nullptr},
};

int add_ufuncs(PyObject *module) noexcept {
    for (const ufunc_definition *definition = ufunc_definitions; definition->name != nullptr;
         ++definition) {
        PyObject *ufunc = PyUFunc_FromFuncAndData(
            definition->loops, definition->data, definition->types, 1, input_count,
            definition->outputs, PyUFunc_None, definition->name, definition->doc, 0);
        if (PyModule_Add(module, definition->name, ufunc) < 0) {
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

PyMethodDef ufuncs_methods[] = {
    {"_object_operand", object_operand, METH_O,
     PyDoc_STR("_object_operand($module, obj, /)\n--\n\n"
               "A 0-d object array holding obj, the ufuncs' first operand.")},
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
