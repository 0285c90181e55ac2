// sorvanith.radiation.opacity._evaluator: the package's own C-level caller of
// the four operations of any opacity object, made the way solvers make them.
// The public module sorvanith.radiation.opacity.evaluator re-exports it and,
// where NumPy is importable, puts an array layer in front of evaluate().
//
// evaluate() hands its points to the bulk evaluation (bulk/bulk_call.h),
// which also serves C solvers through the capsule of sorvanith_opacity.h.
// For the package's own laws it computes the points directly, with the
// law's own arithmetic, without the interpreter lock and on worker threads
// for a large call; for any other object it calls the object's own vtable
// entries point by point with the lock held, each call followed by a look at
// the error indicator (0.0 is both an ordinary result and the failure
// result).  Either way the results are bit-identical to per-point calls.
// The scalar functions call one entry each.
//
// What calls an entry or the bulk evaluation is not noexcept: either may
// take the lock back, where CPython ends a thread while the interpreter
// finalises (pthread_exit), and that unwinding must pass through.
#include <Python.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "radiation/opacity/bulk/bulk_call.h"
#include "radiation/opacity/bulk/calling_thread.h"
#include "radiation/opacity/bulk/slices.h"
#include "radiation/opacity/evaluator_functions.h"
#include "radiation/opacity/sorvanith_opacity.h"
#include "radiation/opacity/thread_count.h"
#include "runtime/exception_set_aside.h"
#include "runtime/held_buffer.h"
#include "runtime/progress_notes.h"
#include "runtime/py_ref.h"

namespace {

using sorvanith::exception_set_aside;
using sorvanith::held_buffer;
using sorvanith::py_ref;

struct evaluator_state {
    PyTypeObject *opacity_root_type;  // C_OpacityBase: what counts as an opacity object
    PyObject *array_type;             // array.array: the storage of new outputs
};

evaluator_state *state_of(PyObject *module) noexcept {
    return static_cast<evaluator_state *>(PyModule_GetState(module));
}

// ---------------------------------------------------------------------------
// Calling the entries

// 0 when `object` may be called through its vtable; -1 with TypeError.
int check_opacity_object(PyObject *module, PyObject *object) noexcept {
    if (sorvanith_opacity_check(state_of(module)->opacity_root_type, object) < 0) {
        return -1;
    }
    if (sorvanith_opacity_vtable_of(object) == nullptr) {
        PyErr_Format(PyExc_TypeError, "%T object has no opacity vtable", object);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The scalar functions: (obj, x, y) -> float, one entry each

using entry_function = double (*)(PyObject *opacity, double first, double second);

// Keyword names, so that a call by name cannot swap the two arguments.
const char *const density_first_keywords[] = {"obj", "rho", "T", nullptr};
const char *const temperature_first_keywords[] = {"obj", "log_T", "log_rho", nullptr};

PyObject *call_entry(PyObject *module, PyObject *args, PyObject *kwargs,
                     const char *const *keywords, const char *format, entry_function entry) {
    PyObject *object = nullptr;
    double first = 0.0;
    double second = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, keywords, &object, &first, &second)) {
        return nullptr;
    }
    if (check_opacity_object(module, object) < 0) {
        return nullptr;
    }
    const double result = entry(object, first, second);
    if (PyErr_Occurred()) {
        return nullptr;
    }
    return PyFloat_FromDouble(result);
}

PyObject *opacity(PyObject *module, PyObject *args, PyObject *kwargs) {
    return call_entry(module, args, kwargs, density_first_keywords, "Odd:opacity",
                      sorvanith_opacity);
}

PyObject *log_opacity(PyObject *module, PyObject *args, PyObject *kwargs) {
    return call_entry(module, args, kwargs, temperature_first_keywords, "Odd:log_opacity",
                      sorvanith_log_opacity);
}

PyObject *dlogkappa_dlogrho(PyObject *module, PyObject *args, PyObject *kwargs) {
    return call_entry(module, args, kwargs, temperature_first_keywords, "Odd:dlogkappa_dlogrho",
                      sorvanith_dlogkappa_dlogrho);
}

PyObject *dlogkappa_dlogT(PyObject *module, PyObject *args, PyObject *kwargs) {
    return call_entry(module, args, kwargs, temperature_first_keywords, "Odd:dlogkappa_dlogT",
                      sorvanith_dlogkappa_dlogT);
}

// ---------------------------------------------------------------------------
// Buffers of doubles

// Native C doubles: "d", with or without the native-order prefixes.
bool holds_doubles(const Py_buffer &view) noexcept {
    const char *format = view.format != nullptr ? view.format : "B";
    const bool is_double = std::strcmp(format, "d") == 0 || std::strcmp(format, "@d") == 0 ||
                           std::strcmp(format, "=d") == 0;
    return is_double && view.itemsize == Py_ssize_t{sizeof(double)};
}

// The byte length that a buffer's shape and item size give, or -1 when the
// shape is missing, negative or too large to address.
Py_ssize_t length_from_shape(const Py_buffer &view) noexcept {
    if (view.ndim > 0 && view.shape == nullptr) {
        return -1;
    }
    Py_ssize_t length = view.itemsize;
    for (int axis = 0; axis < view.ndim; ++axis) {
        if (view.shape[axis] < 0 || __builtin_mul_overflow(length, view.shape[axis], &length)) {
            return -1;
        }
    }
    return length;
}

// A double loaded from or stored at an address that is no multiple of its
// alignment is undefined behaviour, so such a buffer is refused, not read.
// An empty buffer is never read or written, wherever it starts.
bool is_aligned_for_doubles(const Py_buffer &view) noexcept {
    return view.len == 0 || reinterpret_cast<std::uintptr_t>(view.buf) % alignof(double) == 0;
}

// Exports `object` as a C-contiguous, aligned buffer of doubles into
// `buffer`: 0, or -1 with an error naming `what`.  The exporter's byte
// length must be what its shape says: the loop trusts both.
int export_doubles(PyObject *object, const char *what, held_buffer &buffer) noexcept {
    if (buffer.acquire(object, PyBUF_RECORDS_RO) < 0) {
        return -1;
    }
    const Py_buffer &view = buffer.view();
    if (!holds_doubles(view)) {
        PyErr_Format(PyExc_TypeError, "%s must hold C doubles (format 'd'), not format '%s'", what,
                     view.format != nullptr ? view.format : "B");
        return -1;
    }
    if (length_from_shape(view) != view.len) {
        PyErr_Format(PyExc_BufferError,
                     "%s exports %zd bytes, which is not the size its shape and item size give",
                     what, view.len);
        return -1;
    }
    if (!is_aligned_for_doubles(view)) {
        PyErr_Format(PyExc_ValueError,
                     "%s must be aligned to %zu bytes (the alignment of a double)", what,
                     alignof(double));
        return -1;
    }
    if (!PyBuffer_IsContiguous(&view, 'C')) {
        PyErr_Format(PyExc_ValueError, "%s must be C-contiguous", what);
        return -1;
    }
    return 0;
}

// The shape of a buffer as a tuple: a new reference, or null.
PyObject *shape_tuple(const Py_buffer &view) noexcept {
    PyObject *shape = PyTuple_New(view.ndim);
    if (shape == nullptr) {
        return nullptr;
    }
    for (int axis = 0; axis < view.ndim; ++axis) {
        PyObject *extent = PyLong_FromSsize_t(view.shape[axis]);
        if (extent == nullptr) {
            Py_DECREF(shape);
            return nullptr;
        }
        PyTuple_SET_ITEM(shape, axis, extent);
    }
    return shape;
}

bool same_shape(const Py_buffer &a, const Py_buffer &b) noexcept {
    if (a.ndim != b.ndim) {
        return false;
    }
    for (int axis = 0; axis < a.ndim; ++axis) {
        if (a.shape[axis] != b.shape[axis]) {
            return false;
        }
    }
    return true;
}

// Raises ValueError "<format>" filled with the names and shapes of two buffers.
void raise_shape_mismatch(const char *format, const char *name, const Py_buffer &view,
                          const Py_buffer &expected) noexcept {
    py_ref got(shape_tuple(view));
    py_ref wanted(shape_tuple(expected));
    if (got && wanted) {
        PyErr_Format(PyExc_ValueError, format, name, got.get(), wanted.get());
    }
}

bool overlap(const Py_buffer &a, const Py_buffer &b) noexcept {
    if (a.len == 0 || b.len == 0) {
        return false;
    }
    const auto a_start = reinterpret_cast<std::uintptr_t>(a.buf);
    const auto b_start = reinterpret_cast<std::uintptr_t>(b.buf);
    return a_start < b_start + static_cast<std::uintptr_t>(b.len) &&
           b_start < a_start + static_cast<std::uintptr_t>(a.len);
}

// ---------------------------------------------------------------------------
// The inputs of evaluate(): each a number or a buffer of doubles

struct double_input {
    const char *name;
    held_buffer buffer;  // held when the input is an array
    double scalar = 0.0;

    explicit double_input(const char *input_name) noexcept : name(input_name) {}
    bool is_array() const noexcept { return buffer.held(); }
    double at(Py_ssize_t index) const noexcept {
        return buffer.held() ? buffer.items<double>()[index] : scalar;
    }
};

bool is_number(PyObject *object) noexcept {
    PyNumberMethods *number = Py_TYPE(object)->tp_as_number;
    return PyIndex_Check(object) || (number != nullptr && number->nb_float != nullptr);
}

// 0 unless `object` carries a unit (an astropy Quantity has `unit` on its type, others
// `units`): its buffer holds numbers in that unit, which read raw would give results in the
// wrong unit.  -1 with TypeError naming `name` then; the public evaluator converts them.
int refuse_unit(PyObject *object, const char *name) noexcept {
    for (const char *attribute : {"unit", "units"}) {
        const int has_unit = PyObject_HasAttrStringWithError(
            reinterpret_cast<PyObject *>(Py_TYPE(object)), attribute);
        if (has_unit != 0) {
            if (has_unit > 0) {
                PyErr_Format(PyExc_TypeError,
                             "%s must be a buffer of C doubles without a unit, not %T", name,
                             object);
            }
            return -1;
        }
    }
    return 0;
}

// Reads `object` into `input`: 0, or -1 with an exception set.  float and int are numbers even
// where they export a buffer (NumPy's float64 does); other exporters are arrays.
int read_input(PyObject *object, double_input &input) noexcept {
    const bool plain_number = PyFloat_Check(object) || PyLong_Check(object);
    if (!plain_number && refuse_unit(object, input.name) < 0) {
        return -1;
    }
    if (!plain_number && PyObject_CheckBuffer(object)) {
        return export_doubles(object, input.name, input.buffer);
    }
    if (!plain_number && !is_number(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be a float or a buffer of C doubles, not %T",
                     input.name, object);
        return -1;
    }
    input.scalar = PyFloat_AsDouble(object);
    return input.scalar == -1.0 && PyErr_Occurred() ? -1 : 0;
}

// The input whose shape the outputs take: rho's if it is an array, else T's.
// Null with ValueError when both are arrays of different shapes.
const held_buffer *common_shape(const double_input &rho, const double_input &T) noexcept {
    if (rho.is_array() && T.is_array() && !same_shape(T.buffer.view(), rho.buffer.view())) {
        raise_shape_mismatch("%s has shape %R, but rho has shape %R", T.name, T.buffer.view(),
                             rho.buffer.view());
        return nullptr;
    }
    return rho.is_array() ? &rho.buffer : &T.buffer;
}

// ---------------------------------------------------------------------------
// The outputs of evaluate(), in their order: one table from which the bulk
// request, the tuples returned, the messages and the docstring are made.

struct output_definition {
    const char *shown;  // its name in the docstring's tuple of results
    const char *field;  // its name in out=(...), as the bulk request calls it
    char *sorvanith_opacity_points::*target;
    Py_ssize_t sorvanith_opacity_points::*stride;
};

constexpr output_definition output_table[] = {
    {"kappa", "kappa", &sorvanith_opacity_points::kappa, &sorvanith_opacity_points::kappa_stride},
    {"dlnk/dlnrho", "dlnk_dlnrho", &sorvanith_opacity_points::dlnk_dlnrho,
     &sorvanith_opacity_points::dlnk_dlnrho_stride},
    {"dlnk/dlnT", "dlnk_dlnT", &sorvanith_opacity_points::dlnk_dlnT,
     &sorvanith_opacity_points::dlnk_dlnT_stride},
};
constexpr int output_count = static_cast<int>(std::size(output_table));

// How the messages and the docstring say the count.
constexpr const char *count_words[] = {"no", "one", "two", "three", "four", "five"};
static_assert(output_count < static_cast<int>(std::size(count_words)));
constexpr const char *output_count_word = count_words[output_count];

// "out[0]", "out[1]", ...: how messages name a given output.
struct output_name {
    char text[8] = {};
};
constexpr auto output_names = [] {
    static_assert(output_count <= 10);
    std::array<output_name, output_count> names{};
    for (int index = 0; index < output_count; ++index) {
        const char text[] = {'o', 'u', 't', '[', static_cast<char>('0' + index), ']', '\0'};
        std::copy(std::begin(text), std::end(text), names[index].text);
    }
    return names;
}();

struct outputs {
    py_ref objects[output_count];       // what the call returns
    held_buffer buffers[output_count];  // their writable exports while the loop runs
};

// A new writable memoryview of zeroed doubles shaped like `shape` (flat when
// `shape` is empty and has more than one axis: memoryview cannot shape those).
PyObject *new_double_view(evaluator_state *state, const held_buffer &shape) noexcept {
    py_ref one_zero(PyObject_CallFunction(state->array_type, "s(d)", "d", 0.0));
    if (!one_zero) {
        return nullptr;
    }
    py_ref storage(PySequence_Repeat(one_zero.get(), shape.length()));
    if (!storage) {
        return nullptr;
    }
    py_ref flat(PyMemoryView_FromObject(storage.get()));
    if (!flat || shape.view().ndim == 1 || shape.length() == 0) {
        return flat.release();
    }
    py_ref bytes(PyObject_CallMethod(flat.get(), "cast", "s", "B"));
    py_ref dimensions(shape_tuple(shape.view()));
    if (!bytes || !dimensions) {
        return nullptr;
    }
    return PyObject_CallMethod(bytes.get(), "cast", "sO", "d", dimensions.get());
}

int make_new_outputs(PyObject *module, const held_buffer &shape, outputs &result) noexcept {
    for (int index = 0; index < output_count; ++index) {
        result.objects[index].reset(new_double_view(state_of(module), shape));
        if (!result.objects[index] ||
            result.buffers[index].acquire(result.objects[index].get(), PyBUF_CONTIG) < 0) {
            return -1;
        }
    }
    return 0;
}

// Exports out[index] for writing: 0, or -1 with an error unless it is a
// writable C-contiguous buffer of doubles shaped like `shape`.
int export_output(PyObject *object, int index, const held_buffer &shape,
                  held_buffer &buffer) noexcept {
    const char *name = output_names[index].text;
    if (refuse_unit(object, name) < 0) {
        return -1;
    }
    if (!PyObject_CheckBuffer(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be a writable buffer of C doubles, not %T", name,
                     object);
        return -1;
    }
    if (export_doubles(object, name, buffer) < 0) {
        return -1;
    }
    if (buffer.view().readonly) {
        PyErr_Format(PyExc_ValueError, "%s is read-only", name);
        return -1;
    }
    if (!same_shape(buffer.view(), shape.view())) {
        raise_shape_mismatch("%s has shape %R, but the inputs have shape %R", name, buffer.view(),
                             shape.view());
        return -1;
    }
    return 0;
}

// An output must not share memory with an input or another output: the loop
// would read what it has written.
int check_no_overlap(const outputs &result, const double_input &rho,
                     const double_input &T) noexcept {
    for (int index = 0; index < output_count; ++index) {
        const Py_buffer &view = result.buffers[index].view();
        for (const double_input *input : {&rho, &T}) {
            if (input->is_array() && overlap(view, input->buffer.view())) {
                PyErr_Format(PyExc_ValueError, "%s overlaps %s", output_names[index].text,
                             input->name);
                return -1;
            }
        }
        for (int other = 0; other < index; ++other) {
            if (overlap(view, result.buffers[other].view())) {
                PyErr_Format(PyExc_ValueError, "%s overlaps %s", output_names[index].text,
                             output_names[other].text);
                return -1;
            }
        }
    }
    return 0;
}

int take_given_outputs(PyObject *out, const held_buffer &shape, const double_input &rho,
                       const double_input &T, outputs &result) noexcept {
    if (!PyTuple_Check(out) || PyTuple_GET_SIZE(out) != output_count) {
        PyErr_Format(PyExc_TypeError, "out must be a tuple of %s writable buffers, not %T",
                     output_count_word, out);
        return -1;
    }
    for (int index = 0; index < output_count; ++index) {
        PyObject *object = PyTuple_GET_ITEM(out, index);
        if (export_output(object, index, shape, result.buffers[index]) < 0) {
            return -1;
        }
        result.objects[index] = py_ref::borrow(object);
    }
    return check_no_overlap(result, rho, T);
}

// ---------------------------------------------------------------------------
// The loop

// Adds a note naming the point at which the pending exception was raised; the
// exception itself is kept whatever happens to the note.
void note_failing_point(Py_ssize_t index, double rho, double T) noexcept {
    exception_set_aside exception;
    sorvanith::add_failing_point_note(exception.get(), index, "rho", rho, "T", T);
}

// Notes on the exception of a signal handler (KeyboardInterrupt for Ctrl-C)
// how far the loop got; the exception itself is kept whatever happens to the
// note.
void note_interrupted_point(Py_ssize_t index, Py_ssize_t count) noexcept {
    exception_set_aside exception;
    sorvanith::add_interrupted_note(exception.get(), index, count);
}

// The bulk request for `count` points of rho and T into the outputs, each a
// C-contiguous array of doubles.
sorvanith_opacity_points bulk_request(const double_input &rho, const double_input &T,
                                      Py_ssize_t count, int threads,
                                      double *const (&targets)[output_count]) noexcept {
    constexpr Py_ssize_t item = sizeof(double);
    sorvanith_opacity_points points{};
    points.count = count;
    points.threads = threads;
    // A number is one value for every point: stride 0.
    points.rho =
        reinterpret_cast<const char *>(rho.is_array() ? rho.buffer.items<double>() : &rho.scalar);
    points.rho_stride = rho.is_array() ? item : 0;
    points.T = reinterpret_cast<const char *>(T.is_array() ? T.buffer.items<double>() : &T.scalar);
    points.T_stride = T.is_array() ? item : 0;
    for (int index = 0; index < output_count; ++index) {
        points.*output_table[index].target = reinterpret_cast<char *>(targets[index]);
        points.*output_table[index].stride = item;
    }
    return points;
}

// A new tuple of `items` (each a new reference or null, taken over), or null
// with an error set when one is null or the tuple cannot be made.
PyObject *output_tuple(py_ref (&items)[output_count]) noexcept {
    for (const py_ref &item : items) {
        if (!item) {
            return nullptr;
        }
    }
    py_ref tuple(PyTuple_New(output_count));
    if (!tuple) {
        return nullptr;
    }
    for (int index = 0; index < output_count; ++index) {
        PyTuple_SET_ITEM(tuple.get(), index, items[index].release());
    }
    return tuple.release();
}

// Fills the outputs: 0, or -1 with the failing entry's error, or a signal
// handler's, pending and noted (the points before it are written).
int evaluate_points(PyObject *opacity, const double_input &rho, const double_input &T,
                    Py_ssize_t count, int threads, const outputs &result) {
    double *targets[output_count] = {};
    for (int index = 0; index < output_count; ++index) {
        targets[index] = result.buffers[index].items<double>();
    }
    const sorvanith_opacity_points points = bulk_request(rho, T, count, threads, targets);
    const sorvanith::bulk::bulk_outcome outcome =
        sorvanith::bulk::evaluate_points(opacity, points, true);
    switch (outcome.status) {
        case sorvanith::bulk::bulk_status::done:
            return 0;
        case sorvanith::bulk::bulk_status::entry_failed:
            note_failing_point(outcome.written, rho.at(outcome.written), T.at(outcome.written));
            return -1;
        case sorvanith::bulk::bulk_status::interrupted:
            note_interrupted_point(outcome.written, count);
            return -1;
        case sorvanith::bulk::bulk_status::refused:
            break;
    }
    return -1;
}

// Two numbers: one point, a float for each output.
PyObject *evaluate_scalars(PyObject *opacity, const double_input &rho, const double_input &T) {
    double values[output_count] = {};
    double *targets[output_count] = {};
    for (int index = 0; index < output_count; ++index) {
        targets[index] = &values[index];
    }
    const sorvanith_opacity_points points = bulk_request(rho, T, 1, 1, targets);
    if (sorvanith::bulk::evaluate_points(opacity, points, false).status !=
        sorvanith::bulk::bulk_status::done) {
        return nullptr;
    }
    py_ref floats[output_count];
    for (int index = 0; index < output_count; ++index) {
        floats[index].reset(PyFloat_FromDouble(values[index]));
    }
    return output_tuple(floats);
}

PyObject *evaluate_arrays(PyObject *module, PyObject *opacity, const double_input &rho,
                          const double_input &T, PyObject *out, int threads) {
    const held_buffer *shape = common_shape(rho, T);
    if (shape == nullptr) {
        return nullptr;
    }
    outputs result;
    const int outputs_taken = out == Py_None ? make_new_outputs(module, *shape, result)
                                             : take_given_outputs(out, *shape, rho, T, result);
    if (outputs_taken < 0 ||
        evaluate_points(opacity, rho, T, shape->length(), threads, result) < 0) {
        return nullptr;
    }
    return output_tuple(result.objects);
}

PyObject *evaluate(PyObject *module, PyObject *args, PyObject *kwargs) {
    static const char *const keywords[] = {"obj", "rho", "T", "out", "threads", nullptr};
    PyObject *object = nullptr;
    PyObject *rho_object = nullptr;
    PyObject *T_object = nullptr;
    PyObject *out = Py_None;
    PyObject *threads_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$OO:evaluate", keywords, &object,
                                     &rho_object, &T_object, &out, &threads_object)) {
        return nullptr;
    }
    int threads = 0;
    if (sorvanith::read_thread_count(threads_object, threads) < 0) {
        return nullptr;
    }
    if (check_opacity_object(module, object) < 0) {
        return nullptr;
    }
    double_input rho("rho");
    double_input T("T");
    if (read_input(rho_object, rho) < 0 || read_input(T_object, T) < 0) {
        return nullptr;
    }
    if (rho.is_array() || T.is_array()) {
        return evaluate_arrays(module, object, rho, T, out, threads);
    }
    if (out != Py_None) {
        PyErr_SetString(PyExc_TypeError, "out= needs rho or T to be a buffer");
        return nullptr;
    }
    return evaluate_scalars(object, rho, T);
}

// ---------------------------------------------------------------------------
// The module

// _check_opacity(obj): None, or TypeError when obj is no opacity object; the
// refusal evaluator.py gives, in the header's words.
PyObject *check_opacity(PyObject *module, PyObject *object) noexcept {
    if (sorvanith_opacity_check(state_of(module)->opacity_root_type, object) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// _thread_count(threads): the count evaluator.py hands the ufuncs, by the
// rule every evaluation keeps (None: the default count, 0).
PyObject *thread_count(PyObject *, PyObject *object) noexcept {
    int threads = 0;
    if (sorvanith::read_thread_count(object, threads) < 0) {
        return nullptr;
    }
    return PyLong_FromLong(threads);
}

PyObject *fast_path_calls(PyObject *, PyObject *) noexcept {
    return PyLong_FromSsize_t(sorvanith::bulk::fast_path_count());
}

PyObject *threads_of_last_call(PyObject *, PyObject *) noexcept {
    return PyLong_FromLong(sorvanith::bulk::threads_of_last_call());
}

PyObject *busy_threads(PyObject *, PyObject *) noexcept {
    return PyLong_FromLong(sorvanith::bulk::busy_thread_count());
}

// evaluate()'s docstring, made at compile time from the table of outputs.
struct doc_text {
    char text[2048] = {};
    std::size_t size = 0;
    constexpr doc_text &operator<<(const char *part) {
        while (*part != '\0') {
            text[size++] = *part++;
        }
        return *this;
    }
    // The outputs' names joined by ", ".
    constexpr doc_text &outputs(const char *output_definition::*name) {
        for (int index = 0; index < output_count; ++index) {
            *this << (index == 0 ? "" : ", ") << output_table[index].*name;
        }
        return *this;
    }
};

constexpr doc_text evaluate_doc = [] {
    doc_text doc;
    doc << "evaluate($module, obj, rho, T, *, out=None, threads=0)\n--\n\n"
        << "(";
    doc.outputs(&output_definition::shown)
        << ") of an opacity object at every point of\n"
           "rho (g cm^-3) and T (K).\n\n"
           "rho and T are floats or buffers of C doubles (format 'd': NumPy float64\n"
           "arrays, array.array('d'), memoryview), C-contiguous; two buffers must\n"
           "have the same shape, a float applies to every point.  Each point is\n"
           "kappa = _opacity(rho, T) and the two derivatives from (ln T, ln rho),\n"
           "bit-identical to per-point calls of the object's own entries.  The\n"
           "package's own laws are computed directly, without the interpreter lock,\n"
           "on up to `threads` threads (None or 0: on the main thread the process's\n"
           "CPU affinity, capped by OMP_NUM_THREADS, on any other thread the cores\n"
           "the package's other calls leave; small calls use the calling thread\n"
           "alone); any other object through its entries, point by point, on the\n"
           "calling thread.\n\n"
           "With two floats the result is "
        << output_count_word << " floats.  Otherwise it is " << output_count_word
        << " new\n"
           "writable memoryviews of doubles shaped like the input (flat for an\n"
           "empty input of several axes), or out=(";
    doc.outputs(&output_definition::field)
        << "):\n"
        << output_count_word
        << " writable C-contiguous buffers of doubles of that shape, sharing\n"
           "no memory with the inputs or each other, filled and returned.\n\n"
           "An error raised by an entry is raised here, with a note naming the\n"
           "point.  Signals are looked at every 4096 points (every slice of 32768\n"
           "points, or every 2 ms, on the direct path), so Ctrl-C stops a long\n"
           "call promptly with KeyboardInterrupt, noted with the point it stopped\n"
           "before.  Either way the points before that one, in C order, are\n"
           "written to out, and the rest of out is left as it was.";
    return doc;
}();

PyMethodDef evaluator_methods[] = {
    {"opacity", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(opacity)),
     METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("opacity($module, obj, rho, T)\n--\n\n"
               "kappa (cm^2 g^-1) of an opacity object at density rho (g cm^-3) and\n"
               "temperature T (K), through the object's _opacity entry.")},
    {"log_opacity", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(log_opacity)),
     METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("log_opacity($module, obj, log_T, log_rho)\n--\n\n"
               "ln kappa of an opacity object from ln T and ln rho (temperature first),\n"
               "through the object's _log_opacity entry.")},
    {"dlogkappa_dlogrho",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dlogkappa_dlogrho)),
     METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("dlogkappa_dlogrho($module, obj, log_T, log_rho)\n--\n\n"
               "d ln kappa / d ln rho of an opacity object from ln T and ln rho,\n"
               "through the object's _dlogkappa_dlogrho entry.")},
    {"dlogkappa_dlogT",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dlogkappa_dlogT)),
     METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("dlogkappa_dlogT($module, obj, log_T, log_rho)\n--\n\n"
               "d ln kappa / d ln T of an opacity object from ln T and ln rho,\n"
               "through the object's _dlogkappa_dlogT entry.")},
    {"evaluate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(evaluate)),
     METH_VARARGS | METH_KEYWORDS, evaluate_doc.text},
    {"_check_opacity", check_opacity, METH_O,
     PyDoc_STR("_check_opacity($module, obj, /)\n--\n\n"
               "None, or TypeError when obj is not an opacity object (an instance of\n"
               "C_OpacityBase).")},
    {"_thread_count", thread_count, METH_O,
     PyDoc_STR("_thread_count($module, threads, /)\n--\n\n"
               "The thread count a call may use: 0 (the default count) for None or 0,\n"
               "else the positive int given (capped at INT_MAX); TypeError or\n"
               "ValueError for what is no count.")},
    {"_fast_path_calls", fast_path_calls, METH_NOARGS,
     PyDoc_STR("_fast_path_calls($module, /)\n--\n\n"
               "How many bulk evaluations in this process have computed a known law\n"
               "directly rather than through the object's entries point by point.")},
    {"_threads_of_last_call", threads_of_last_call, METH_NOARGS,
     PyDoc_STR("_threads_of_last_call($module, /)\n--\n\n"
               "How many threads took part in the calling thread's last direct\n"
               "evaluation: the calling thread where it computed, and every worker\n"
               "started for it.")},
    {"_busy_threads", busy_threads, METH_NOARGS,
     PyDoc_STR("_busy_threads($module, /)\n--\n\n"
               "How many of the package's threads compute slices now, in every call of\n"
               "the process: what the default count off the main thread leaves.")},
    {nullptr, nullptr, 0, nullptr},
};
// _FUNCTIONS: function_table as Python reads it, one
// (name, (first input, second input), logarithmic, (output names...)) a row.
py_ref function_table_object() noexcept {
    using sorvanith::evaluator::function_count;
    using sorvanith::evaluator::function_table;
    py_ref table(PyTuple_New(function_count));
    if (!table) {
        return table;
    }
    for (int index = 0; index < function_count; ++index) {
        const sorvanith::evaluator::function_definition &function = function_table[index];
        py_ref outputs(PyTuple_New(function.outputs));
        if (!outputs) {
            return py_ref();
        }
        for (int output = 0; output < function.outputs; ++output) {
            PyObject *name =
                PyUnicode_FromString(sorvanith::evaluator::output_name(function.slots[output]));
            if (name == nullptr) {
                return py_ref();
            }
            PyTuple_SET_ITEM(outputs.get(), output, name);
        }
        PyObject *row =
            Py_BuildValue("(s(ss)ON)", function.name, function.inputs[0], function.inputs[1],
                          function.logarithmic ? Py_True : Py_False, outputs.release());
        if (row == nullptr) {
            return py_ref();
        }
        PyTuple_SET_ITEM(table.get(), index, row);
    }
    return table;
}

int evaluator_exec(PyObject *module) noexcept {
    if (PyModule_Add(module, "_FUNCTIONS", function_table_object().release()) < 0) {
        return -1;
    }
    evaluator_state *state = state_of(module);
    state->opacity_root_type = sorvanith_opacity_import_root_type();
    if (state->opacity_root_type == nullptr ||
        sorvanith::bulk::publish_bulk_api(module, state->opacity_root_type) < 0) {
        return -1;
    }
    py_ref array_module(PyImport_ImportModule("array"));
    if (!array_module) {
        return -1;
    }
    state->array_type = PyObject_GetAttrString(array_module.get(), "array");
    return state->array_type != nullptr ? 0 : -1;
}

int evaluator_traverse(PyObject *module, visitproc visit, void *arg) noexcept {
    evaluator_state *state = state_of(module);
    Py_VISIT(state->opacity_root_type);
    Py_VISIT(state->array_type);
    return 0;
}

int evaluator_clear(PyObject *module) noexcept {
    evaluator_state *state = state_of(module);
    Py_CLEAR(state->opacity_root_type);
    Py_CLEAR(state->array_type);
    return 0;
}

void evaluator_free(void *module) noexcept {
    evaluator_clear(static_cast<PyObject *>(module));
}

PyModuleDef_Slot evaluator_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(evaluator_exec)},
    {0, nullptr},
};

PyModuleDef evaluator_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "sorvanith.radiation.opacity._evaluator",
    .m_doc =
        PyDoc_STR("Evaluate any opacity object through its C-level vtable, as solvers do.\n\n"
                  "opacity, log_opacity, dlogkappa_dlogrho and dlogkappa_dlogT call one entry\n"
                  "each on scalars; evaluate computes kappa and both logarithmic derivatives\n"
                  "over floats or buffers of doubles."),
    .m_size = sizeof(evaluator_state),
    .m_methods = evaluator_methods,
    .m_slots = evaluator_slots,
    .m_traverse = evaluator_traverse,
    .m_clear = evaluator_clear,
    .m_free = evaluator_free,
};

}  // namespace

PyMODINIT_FUNC PyInit__evaluator(void) {
    return PyModuleDef_Init(&evaluator_module);
}
