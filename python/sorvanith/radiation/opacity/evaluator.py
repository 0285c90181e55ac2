"""Evaluate any opacity object through its C-level vtable, as solvers do.

``opacity(obj, rho, T)``, ``log_opacity(obj, log_T, log_rho)``,
``dlogkappa_dlogrho(obj, log_T, log_rho)``, ``dlogkappa_dlogT(obj, log_T,
log_rho)`` and ``evaluate(obj, rho, T)`` (kappa and both logarithmic
derivatives) take numbers or arrays; their arguments have names, so that
``log_opacity(obj, log_T=..., log_rho=...)`` cannot swap temperature and
density.  Units: rho in g cm^-3, T in K, kappa in cm^2 g^-1, logarithms
natural.  Every value comes from the object's own entries, so every result is
bit-identical to per-point calls.

Inputs, by one rule (``_inputs``): real numbers (int, float, Fraction,
Decimal, NumPy integer and floating scalars, 0-d arrays), arrays of them
(NumPy arrays of integer or floating dtype, buffers, nested sequences), and
the array types below.  Two numbers give a float (a tuple of three for
``evaluate``).  bool, text and complex values are refused with a TypeError
naming the argument.

Where NumPy is installed, the array functions are NumPy ufuncs
(``sorvanith.radiation.opacity._ufuncs``): NumPy broadcasts the two inputs
without copying them (a column against a row reads each once), casts them to
float64 in passing, and fills new float64 arrays of the broadcast shape or
``out=``.  Each ufunc computes only its own outputs: ``opacity`` only kappa,
``log_opacity`` only ln kappa.

- astropy Quantities (and other values with a unit): rho is converted to
  g cm^-3 and T to K, and kappa comes back as a Quantity in cm^2 g^-1 (the
  derivatives as plain arrays); a unit of another kind is a TypeError naming
  the argument, and so is any unit given to a logarithm or to an object other
  than astropy's.  An out= Quantity is filled where its unit is its result's
  (cm^2 g^-1 for kappa, dimensionless for the others) and refused otherwise.
  Units are never dropped (``_units``).
- xarray DataArrays broadcast by dimension name and keep their coordinates
  (``xarray.apply_ufunc``).  A ``units`` attribute is converted as a
  Quantity's unit is (with astropy; without it only g cm-3 and K pass); a
  DataArray of logarithms may say the unit of its value ("g cm-3", as
  ``np.log`` leaves it) or be dimensionless.  The results are named
  (``kappa``, ``log_kappa``, ``dlnkappa_dlnrho``, ``dlnkappa_dlnT``) and
  carry ``units`` and ``long_name``; the inputs' attributes are not carried
  over, as they describe the inputs.  A Dataset is refused with a TypeError:
  its variables are passed one by one.
- pandas Series come back as Series on the same index, named as above (two
  Series must share their index; a result broadcast past the index is an
  array).  A DataFrame is refused as a Dataset is.
- Masked arrays: masked points are not evaluated, and the results carry the
  combined mask.
- Dask arrays stay lazy and chunked: the results are Dask arrays, computed
  chunk by chunk by the same ufuncs.
- Other ndarray subclasses (``np.matrix``, astropy's ``Masked``, one's own)
  come back as NumPy's own ufuncs return them.
- Long doubles are rounded to float64 on every path, as NumPy casts any
  other float input.

Invalid values follow NumPy's convention: a non-positive or non-finite rho
or T (a non-finite logarithm) gives a RuntimeWarning "invalid value
encountered in <function>", or what ``np.errstate(invalid=...)`` asks for, and
the result of plain double arithmetic there; so does a point where the law
has no value (a table beyond its edges), whose result is NaN.  Warning filters silence it too.
The C layer (``_evaluator``, the header) stays silent.

``threads=`` is the number of threads a call may use, passed to the bulk
evaluation that runs inside: None or 0 for the default count, 1 for one
thread.  The default count on the main thread is the process's CPU affinity,
capped by ``OMP_NUM_THREADS`` (the cores); on any other thread it is the
cores left, since a caller that is itself parallel (Dask's threads and
workers, xarray's Dask path, a thread pool) shares out the cores already: a
call starts on its own thread and adds threads between slices while fewer of
the package's threads compute than the cores, so Dask chunks running
together take a core each and the last takes the cores the others left.  Small calls, and objects other than the package's own
laws, run on the calling thread; the results never depend on the count.
With Dask the count goes with every chunk's task.  The interpreter lock is
given up while the package's own laws compute (from 500 points on), so other
Python threads keep their pace.

Ctrl-C: signals are looked at every few milliseconds (on the package's own
laws every 2 ms while the threads compute, each finishing the slice of 32768
points it holds; on other objects every 4096 points), so a long call stops
promptly with KeyboardInterrupt.  The points are evaluated in C order of the
broadcast shape; on NumPy arrays the exception's note says
how many were written (points 0 to n - 1 in C order: their results are in
``out``, the rest of ``out`` is left as it was), and an entry's error stops
the call at the failing point, noted the same way.  Masked arrays and
DataArrays are stopped the same way without a note; a Dask array as Dask
stops its tasks.  The ufuncs of ``_ufuncs`` called directly keep the same
order and stop, without the note.

NumPy is a dependency of the distribution; without it (an install with
--no-deps) the functions take numbers, and ``evaluate`` also buffers of C
doubles of one shape (the C layer's own rule: results as memoryviews).
"""

import math
import sys
import warnings
from typing import Any

from . import _evaluator, _inputs, _units

__all__ = ["dlogkappa_dlogT", "dlogkappa_dlogrho", "evaluate", "log_opacity", "opacity"]

try:
    import numpy as _np

    from . import _ufuncs

    _ndarray = _np.ndarray
    _DEFAULT_THREADS = _np.array(0, _np.long)
    _DEFAULT_THREADS.flags.writeable = False
except ImportError:
    _np = None
    _ufuncs = None
    _ndarray = None
    _DEFAULT_THREADS = 0

_PLAIN = (float, int)

# What a result is, for the DataArrays and Series that label themselves:
# (units, long_name) by the output's name, CF's names and spellings.
_LABELS = {
    "kappa": ("cm2 g-1", "Rosseland mean opacity"),
    "log_kappa": ("1", "natural logarithm of the opacity in cm2 g-1"),
    "dlnkappa_dlnrho": ("1", "logarithmic derivative of the opacity with respect to density"),
    "dlnkappa_dlnT": ("1", "logarithmic derivative of the opacity with respect to temperature"),
}


class _Function:
    """What one public function is: its names, its C function for two
    numbers, its ufunc, and whether its inputs are rho and T (with units) or
    their logarithms."""

    __slots__ = ("c_function", "index", "labels", "name", "names", "outputs", "quantities", "ufunc", "units")

    def __init__(
        self, index: int, name: str, names: tuple[str, str], logarithmic: bool, outputs: tuple[str, ...]
    ) -> None:
        self.index = index  # its row of _evaluator._FUNCTIONS, for _ufuncs._small_call
        self.name = name
        self.names = names
        self.quantities = not logarithmic
        # The unit each input is taken in (or, for a logarithm, the unit of its value).
        self.units = (
            (_units.DENSITY, _units.TEMPERATURE) if self.quantities else (_units.TEMPERATURE, _units.DENSITY)
        )
        self.labels = tuple((output, *_LABELS[output]) for output in outputs)
        self.outputs = len(outputs)
        self.c_function = getattr(_evaluator, name)
        self.ufunc = getattr(_ufuncs, name) if _ufuncs is not None else None

    def chunk(self, operand: Any, first: Any, second: Any, threads: Any) -> Any:
        """What Dask and xarray call on each chunk: the chunk as one request,
        or the ufunc where that cannot be (0-d chunks, other operands)."""
        if _np.ndim(first) or _np.ndim(second):
            results = _ufuncs._array_call(self.index, operand, first, second, None, threads)
            if results is not NotImplemented:
                return results
        return self.ufunc(operand, first, second, threads)

    def valid(self, first: float, second: float) -> bool:
        if self.quantities:
            return 0.0 < first < math.inf and 0.0 < second < math.inf
        return math.isfinite(first) and math.isfinite(second)


# The functions as the C table declares them (the ufuncs are made from it).
_FUNCTIONS = {row[0]: _Function(index, *row) for index, row in enumerate(_evaluator._FUNCTIONS)}
_EVALUATE = _FUNCTIONS["evaluate"]
_OPACITY = _FUNCTIONS["opacity"]
_LOG_OPACITY = _FUNCTIONS["log_opacity"]
_BY_RHO = _FUNCTIONS["dlogkappa_dlogrho"]
_BY_T = _FUNCTIONS["dlogkappa_dlogT"]


# ---------------------------------------------------------------------------
# Two numbers


def _call_numbers(function: _Function, obj: Any, first: Any, second: Any) -> Any:
    """The C layer's scalar call, after the input rule and the validity test."""
    first_value = _inputs.real_number(function.names[0], first)
    second_value = _inputs.real_number(function.names[1], second)
    if function.valid(first_value, second_value):
        result = function.c_function(obj, first_value, second_value)
        first_output = result[0] if function.outputs > 1 else result
        if first_output == first_output or _np is None or not _ufuncs._takes_kernel(obj):
            return result
        # NaN for valid inputs: where the law has no value (a table beyond
        # its edges) its kernel tells the ufunc, which reports it as below.
    elif _np is None:
        warnings.warn(f"invalid value encountered in {function.name}", RuntimeWarning, stacklevel=3)
        return function.c_function(obj, first_value, second_value)
    # NumPy's own floating-point error handling (np.errstate) warns, raises
    # or stays silent; the ufunc computes the same bits as the C call.
    _check_opacity(obj)
    result = function.ufunc(_ufuncs._object_operand(obj), first_value, second_value, _DEFAULT_THREADS)
    return tuple(map(float, result)) if function.outputs > 1 else float(result)


def _is_number(value: object) -> bool:
    """A single real value for the scalar path: what converts by __float__ or
    __index__ and is no array (NumPy scalars and plain 0-d arrays are numbers;
    subclasses such as Quantity and MaskedArray take the array path)."""
    kind = type(value)
    if kind in _PLAIN:
        return True
    if _np is not None and (isinstance(value, _np.generic) or kind is _np.ndarray):
        return value.ndim == 0 and value.dtype.kind != "O"  # type: ignore[union-attr]
    if hasattr(kind, "__buffer__") or hasattr(kind, "__array__") or hasattr(kind, "__array_ufunc__"):
        return False
    if _inputs.carries_unit(value) or isinstance(value, (str, bytes, bytearray)):
        return False
    return hasattr(kind, "__float__") or hasattr(kind, "__index__")


# ---------------------------------------------------------------------------
# Arrays


# TypeError for what is no opacity object, in the C header's own words.
_check_opacity = _evaluator._check_opacity


def _thread_count(threads: object) -> Any:
    """The ufuncs' thread-count operand, by the rule every evaluation keeps
    (_evaluator._thread_count): a 0-d C long array, which NumPy takes far
    faster than an int (an int without NumPy)."""
    count = _evaluator._thread_count(threads)
    if _np is None:
        return count
    return _DEFAULT_THREADS if count == 0 else _np.array(count, _np.long)


def _family(name: str, value: object) -> str:
    """Which array type's rules apply: 'xarray', 'dask', 'masked', 'pandas'
    or ''.  Tables of named columns are refused: which column is which
    argument is the caller's to say."""
    _inputs.check_not_table(name, value)
    package = type(value).__module__.partition(".")[0]
    if package == "xarray":
        return "xarray"
    if package == "dask":
        return "dask"
    if package == "pandas":
        return "pandas" if type(value).__name__ == "Series" else ""
    if _np is not None and isinstance(value, _np.ma.MaskedArray):
        return "masked"
    return ""


def _with_unit(function: _Function, results: Any) -> Any:
    kappa_unit = sys.modules["astropy.units"].Unit(_units.OPACITY)
    if function.outputs == 1:
        return results * kappa_unit
    return (results[0] * kappa_unit, *results[1:])


def _call_arrays(function: _Function, obj: Any, first: Any, second: Any, out: Any, count: Any) -> Any:
    """Inputs with units, the array types of other packages, sequences and
    buffers: each by its family's rules (obj and count already checked)."""
    logarithm = not function.quantities
    first, first_unit = _units.to_law_unit(function.names[0], first, function.units[0], logarithm)
    second, second_unit = _units.to_law_unit(function.names[1], second, function.units[1], logarithm)
    family = _family(function.names[0], first) or _family(function.names[1], second)
    if family and out is not None:
        raise TypeError(f"out= takes NumPy arrays, not results for {family} inputs")
    if family in ("xarray", "dask"):
        for name, value in zip(function.names, (first, second)):
            kind = getattr(getattr(value, "dtype", None), "kind", None)
            if kind is not None and kind not in _inputs.REAL_KINDS:
                raise TypeError(
                    f"{name} must be a number or an array of real numbers, not an array of {value.dtype}"
                )
    if family == "xarray":
        results = _call_xarray(function, obj, first, second, count)
    elif family == "dask":
        results = _call_dask(function, obj, first, second, count)
    elif family == "masked":
        results = _call_masked(function, obj, first, second, count)
    elif family == "pandas":
        results = _call_pandas(function, obj, first, second, count)
    else:
        first = _inputs.real_array(function.names[0], first)
        second = _inputs.real_array(function.names[1], second)
        results = _call_numpy(function, obj, first, second, out, count)
    # out= is returned as it was given (a Quantity out= keeps its unit).
    if out is None and (first_unit or second_unit):
        return _with_unit(function, results)
    return results


def _doubles_at_most(value: Any) -> Any:
    """A long double array rounded to float64, as any float input is: NumPy
    finds no loop for it by itself (it casts inputs only safely)."""
    dtype = getattr(value, "dtype", None)
    if dtype is not None and dtype.kind == "f" and dtype.itemsize > 8:
        return value.astype(_np.float64)
    return value


def _call_numpy(function: _Function, obj: Any, first: Any, second: Any, out: Any, threads: Any) -> Any:
    """The ufunc on NumPy arrays or floats (real dtypes, no units)."""
    given = out
    if out is not None:
        out = _outputs(function, out, first, second)
    if getattr(first, "itemsize", 0) > 8 or getattr(second, "itemsize", 0) > 8:  # real kinds: long doubles
        first, second = _doubles_at_most(first), _doubles_at_most(second)
    staged: tuple[Any, ...] = ()
    _ufuncs._begin()
    try:
        # The whole grid in one request, written into out as it lies; the
        # ufunc where that cannot be.
        results = _ufuncs._array_call(function.index, obj, first, second, out, threads)
        if results is NotImplemented:
            staged = _staged(out) if out is not None else ()
            results = _call_ufunc(function, obj, first, second, staged or out, threads)
    except BaseException as error:
        # First, in one C call: the written points to out and the interrupt's
        # note, before a second Ctrl-C can raise in Python code here.
        if not _ufuncs._end_call(error, first, second, out if staged else (), staged):
            if isinstance(error, ValueError):
                _refuse_shapes(function, first, second)  # NumPy's own words otherwise
            _note_failure(error, function, first, second)
        raise
    if staged:
        _ufuncs._end_call(None, first, second, out, staged)
    if given is not None:
        return given if function.outputs > 1 or not isinstance(given, tuple) else given[0]
    # Arrays as NumPy's own ufuncs give them (ndarray subclasses stay theirs);
    # NumPy's float64 scalars as floats.
    if function.outputs > 1:
        return results if isinstance(results[0], _ndarray) else tuple(map(float, results))
    return results if isinstance(results, _ndarray) else float(results)


def _call_ufunc(function: _Function, obj: Any, first: Any, second: Any, out: Any, threads: Any) -> Any:
    buffer = _buffer_size(first, second, threads)
    if buffer:
        buffer = _np.setbufsize(buffer)
    try:
        operand = _ufuncs._object_operand(obj)
        if out is None:
            return function.ufunc(operand, first, second, threads, order="C")
        return function.ufunc(operand, first, second, threads, out=out, order="C")
    finally:
        if buffer:
            _np.setbufsize(buffer)


# NumPy hands a ufunc loop a broadcast grid (a column against a row) or cast
# inputs in chunks of its buffer size, 8192 points by default: too short for
# the bulk evaluation to share among threads.  Large calls on several threads
# get chunks of up to _LARGEST_BUFFER points instead (two input buffers of
# 2 MiB each, or a sixteenth of the call, whichever is smaller).
_LARGEST_BUFFER = 1 << 18


_LARGE_CALL = 16 * 8192  # points, at NumPy's default buffer size


def _buffer_size(first: Any, second: Any, threads: Any) -> int:
    """The buffer size for this call, or 0 to keep NumPy's own.  Cheap for
    small calls: the product of the operands' sizes bounds the call's."""
    first_size = first.size if type(first) is _ndarray else 1
    second_size = second.size if type(second) is _ndarray else 1
    if first_size * second_size < _LARGE_CALL or (threads is not _DEFAULT_THREADS and int(threads) == 1):
        return 0
    share = min(_LARGEST_BUFFER, _np.broadcast(first, second).size // 16) & ~15  # NumPy's multiple of 16
    return share if share > _np.getbufsize() else 0


def _refuse_shapes(function: _Function, first: Any, second: Any) -> None:
    try:
        _np.broadcast_shapes(_np.shape(first), _np.shape(second))
    except ValueError:
        names = function.names
        raise ValueError(
            f"{names[0]} with shape {_np.shape(first)} and {names[1]} with shape {_np.shape(second)} do not broadcast"
        ) from None


def _outputs(function: _Function, out: Any, first: Any, second: Any) -> Any:
    """out= as NumPy arrays, each checked before anything is written:
    float64, writable, aligned, of the broadcast shape, sharing no memory
    with an input as passed or with another output (_ufuncs._check_outputs)."""
    many = function.outputs > 1
    if many:
        if not isinstance(out, tuple) or len(out) != function.outputs:
            raise TypeError(
                f"out must be a tuple of {function.outputs} writable arrays, not {type(out).__name__}"
            )
        items, names = out, _OUT_NAMES
    else:
        items = (out[0],) if isinstance(out, tuple) and len(out) == 1 else (out,)
        names = ("out",)
    for item in items:
        if type(item) is not _ndarray:
            items = tuple(
                _out_array(name, item, label[1]) for name, item, label in zip(names, items, function.labels)
            )
            break
    _ufuncs._check_outputs(items, names, (first, second), function.names)
    return items


_OUT_NAMES = ("out[0]", "out[1]", "out[2]")


def _out_array(name: str, item: Any, units: str) -> Any:
    """An out= item that is no plain ndarray as the ndarray it writes into."""
    if _inputs.carries_unit(item):
        return _units.result_view(name, item, _units.OPACITY if units != "1" else None)
    if not hasattr(type(item), "__buffer__"):
        raise TypeError(f"{name} must be a writable buffer of C doubles, not {type(item).__name__}")
    if not isinstance(item, _np.ndarray):
        with memoryview(item) as view:
            _inputs.check_buffer_length(name, view)
    return _np.asarray(item)


def _staged(out: tuple[Any, ...]) -> tuple[Any, ...]:
    """The arrays the ufunc fills for `out`: each output itself where NumPy
    writes it directly (C-contiguous, or of one axis), else a C-ordered
    array whose written points _ufuncs._end_call copies over.  NumPy would
    buffer such an output in chunks, and a call stopped midway would leave
    the points of its last chunk unwritten.  () when every output is direct."""
    if all(o.flags.c_contiguous or o.ndim <= 1 for o in out):
        return ()
    return tuple(o if o.flags.c_contiguous or o.ndim <= 1 else _np.empty(o.shape) for o in out)


def _note_failure(error: BaseException, function: _Function, first: Any, second: Any) -> None:
    """Notes on `error` the point at which an entry failed, in C order."""
    written, _, entered = _ufuncs._progress()
    if not entered:
        return
    shape = _np.broadcast_shapes(_np.shape(first), _np.shape(second))
    count = math.prod(shape)
    if written < count:
        values = [_np.broadcast_to(v, shape).flat[written] for v in (first, second)]
        shown = ", ".join(f"{n}={_inputs.plain(v)}" for n, v in zip(function.names, values))
        error.add_note(f"while evaluating point {written} ({shown})")


def _call_xarray(function: _Function, obj: Any, first: Any, second: Any, threads: Any) -> Any:
    """DataArrays by dimension name; the results named and labelled by what
    they are (the inputs' attributes describe the inputs, and are dropped)."""
    import xarray

    results = xarray.apply_ufunc(
        function.chunk,
        _ufuncs._object_operand(obj),
        _doubles_at_most(first),
        _doubles_at_most(second),
        threads,
        output_core_dims=[()] * function.outputs,
        dask="parallelized",
        output_dtypes=[_np.float64] * function.outputs,
        keep_attrs="drop",
    )
    results = results if function.outputs > 1 else (results,)
    for result, (name, units, long_name) in zip(results, function.labels):
        result.name = name
        result.attrs.update(units=units, long_name=long_name)
    return results if function.outputs > 1 else results[0]


def _call_dask(function: _Function, obj: Any, first: Any, second: Any, threads: Any) -> Any:
    import dask.array

    signature = "(),(),(),()->" + ",".join(["()"] * function.outputs)
    return dask.array.apply_gufunc(
        function.chunk,
        signature,
        _ufuncs._object_operand(obj),
        _doubles_at_most(first),
        _doubles_at_most(second),
        threads,
        output_dtypes=[_np.float64] * function.outputs if function.outputs > 1 else _np.float64,
    )


def _call_pandas(function: _Function, obj: Any, first: Any, second: Any, threads: Any) -> Any:
    """A Series in, a Series out, on the same index and named by what it holds,
    where the result has the Series' shape (two Series: the same index)."""
    import pandas

    series = [value for value in (first, second) if isinstance(value, pandas.Series)]
    index = series[0].index
    if len(series) == 2 and not index.equals(series[1].index):
        raise ValueError(
            f"{function.names[0]} and {function.names[1]} are Series on different indexes: align them first"
        )
    values = [
        _inputs.real_array(name, value.to_numpy() if isinstance(value, pandas.Series) else value)
        for name, value in zip(function.names, (first, second))
    ]
    results = _call_numpy(function, obj, *values, None, threads)
    results = results if function.outputs > 1 else (results,)
    if _np.shape(results[0]) == (len(index),):
        results = tuple(
            pandas.Series(result, index=index, name=name, copy=False)
            for result, (name, _, _) in zip(results, function.labels)
        )
    return results if function.outputs > 1 else results[0]


def _call_masked(function: _Function, obj: Any, first: Any, second: Any, threads: Any) -> Any:
    ma = _np.ma
    names = function.names
    values = [_doubles_at_most(_inputs.real_array(n, ma.getdata(v))) for n, v in zip(names, (first, second))]
    shape = _np.broadcast_shapes(*(v.shape for v in values))
    mask = _np.broadcast_to(ma.getmaskarray(first), shape) | _np.broadcast_to(ma.getmaskarray(second), shape)
    out = tuple(_np.full(shape, _np.nan) for _ in range(function.outputs))
    function.ufunc(_ufuncs._object_operand(obj), *values, threads, out=out, where=~mask, order="C")
    results = tuple(ma.masked_array(o, mask=mask.copy()) for o in out)
    return results if function.outputs > 1 else results[0]


# ---------------------------------------------------------------------------
# The public functions


def _call(function: _Function, obj: Any, first: Any, second: Any, out: Any, threads: Any) -> Any:
    """The one dispatch of the public functions.  The default count's two
    quick routes come first (two plain numbers; small float64 arrays without
    the ufunc's fixed cost, else NotImplemented); then the count and the
    object are checked once each, and the inputs choose the route."""
    if threads is None:
        if out is None and type(first) in _PLAIN and type(second) in _PLAIN:
            return _call_numbers(function, obj, first, second)
        if _ufuncs is not None:
            results = _ufuncs._small_call(function.index, obj, first, second, out)
            if results is not NotImplemented:
                return results
        count = _DEFAULT_THREADS
    else:
        count = _thread_count(threads)
    if out is None and _is_number(first) and _is_number(second):
        return _call_numbers(function, obj, first, second)  # the C function checks obj
    if _np is None:
        return _call_without_numpy(function, obj, first, second, out, count)
    _check_opacity(obj)
    if _plain_operands(first, second):
        return _call_numpy(function, obj, first, second, out, count)
    return _call_arrays(function, obj, first, second, out, count)


def _plain_operands(first: Any, second: Any) -> bool:
    """True for the common case the ufunc takes as it is: NumPy arrays of
    real dtypes (not subclasses), or one of them against a float."""
    first_kind, second_kind = type(first), type(second)
    if first_kind is _ndarray:
        if first.dtype.kind not in _inputs.REAL_KINDS:
            return False
        return second_kind is float or (second_kind is _ndarray and second.dtype.kind in _inputs.REAL_KINDS)
    return first_kind is float and second_kind is _ndarray and second.dtype.kind in _inputs.REAL_KINDS


def _call_without_numpy(function: _Function, obj: Any, first: Any, second: Any, out: Any, count: int) -> Any:
    """What is no pair of numbers, without NumPy: evaluate() takes buffers
    of C doubles (the C layer's rule); the others refuse out= or the inputs."""
    if function is _EVALUATE and not (_is_number(first) and _is_number(second)):
        return _evaluator.evaluate(obj, first, second, out=out, threads=count)
    if out is not None:
        raise TypeError(f"out= needs NumPy: {function.name}() without it takes numbers")
    return _call_numbers(function, obj, first, second)


def opacity(obj: Any, rho: Any, T: Any, *, out: Any = None, threads: Any = None) -> Any:
    """kappa of an opacity object at density rho and temperature T.

    Parameters
    ----------
    obj : C_OpacityBase
        Any opacity object (a public law, C_KramersESOpacity, a subclass).
    rho : number or array_like
        Density, g cm^-3 (or an astropy Quantity of density).
    T : number or array_like
        Temperature, K (or an astropy Quantity of temperature), broadcast
        against rho.
    out : ndarray, optional
        A writable, aligned float64 array of the broadcast shape, sharing no
        memory with the inputs, to fill and return.
    threads : int, optional
        Threads the call may use; None or 0 for the default count.

    Returns
    -------
    float or ndarray
        kappa, cm^2 g^-1: a float for two numbers, else an array of the
        broadcast shape (a Quantity, DataArray, masked or Dask array where
        the inputs are).

    Examples
    --------
    >>> from sorvanith import KramersBFESOpacity
    >>> from sorvanith.radiation.opacity import evaluator
    >>> sun = KramersBFESOpacity(0.7, 0.02)
    >>> evaluator.opacity(sun, 1e-3, 1e6)
    1.8155999999999992
    >>> evaluator.opacity(sun, [1e-9, 1e-3], [[1e4], [1e6]])
    array([[1.50960000e+01, 1.47560003e+07],
           [3.40001476e-01, 1.81560000e+00]])
    """
    return _call(_OPACITY, obj, rho, T, out, threads)


def log_opacity(obj: Any, log_T: Any, log_rho: Any, *, out: Any = None, threads: Any = None) -> Any:
    """ln kappa of an opacity object from ln T and ln rho (temperature first).

    Parameters
    ----------
    obj : C_OpacityBase
        Any opacity object.
    log_T : number or array_like
        Natural logarithm of the temperature in K.
    log_rho : number or array_like
        Natural logarithm of the density in g cm^-3, broadcast against log_T.
    out : ndarray, optional
        A writable, aligned float64 array of the broadcast shape to fill.
    threads : int, optional
        Threads the call may use; None or 0 for the default count.

    Returns
    -------
    float or ndarray
        ln kappa (kappa in cm^2 g^-1), computed without kappa itself.

    Examples
    --------
    >>> import math
    >>> from sorvanith import KramersBFESOpacity
    >>> from sorvanith.radiation.opacity import evaluator
    >>> evaluator.log_opacity(KramersBFESOpacity(0.7, 0.02), log_T=math.log(1e6), log_rho=math.log(1e-3))
    0.5964159916001731
    """
    return _call(_LOG_OPACITY, obj, log_T, log_rho, out, threads)


def dlogkappa_dlogrho(obj: Any, log_T: Any, log_rho: Any, *, out: Any = None, threads: Any = None) -> Any:
    """d ln kappa / d ln rho of an opacity object from ln T and ln rho.

    Parameters
    ----------
    obj : C_OpacityBase
        Any opacity object.
    log_T, log_rho : number or array_like
        Natural logarithms of T (K) and rho (g cm^-3), broadcast together.
    out : ndarray, optional
        A writable, aligned float64 array of the broadcast shape to fill.
    threads : int, optional
        Threads the call may use; None or 0 for the default count.

    Returns
    -------
    float or ndarray
        The logarithmic derivative with respect to density: for the
        Kramers laws kappa_KR / kappa, between 0 and 1.

    Examples
    --------
    >>> import math
    >>> from sorvanith import KramersBFESOpacity
    >>> from sorvanith.radiation.opacity import evaluator
    >>> evaluator.dlogkappa_dlogrho(KramersBFESOpacity(0.7, 0.02), log_T=math.log(1e6), log_rho=math.log(1e-3))
    0.8127340823970037
    """
    return _call(_BY_RHO, obj, log_T, log_rho, out, threads)


def dlogkappa_dlogT(obj: Any, log_T: Any, log_rho: Any, *, out: Any = None, threads: Any = None) -> Any:
    """d ln kappa / d ln T of an opacity object from ln T and ln rho.

    Parameters
    ----------
    obj : C_OpacityBase
        Any opacity object.
    log_T, log_rho : number or array_like
        Natural logarithms of T (K) and rho (g cm^-3), broadcast together.
    out : ndarray, optional
        A writable, aligned float64 array of the broadcast shape to fill.
    threads : int, optional
        Threads the call may use; None or 0 for the default count.

    Returns
    -------
    float or ndarray
        The logarithmic derivative with respect to temperature: for the
        Kramers laws -3.5 kappa_KR / kappa, between -3.5 and 0.

    Examples
    --------
    >>> import math
    >>> from sorvanith import PowerLawESOpacity
    >>> from sorvanith.radiation.opacity import evaluator
    >>> evaluator.dlogkappa_dlogT(PowerLawESOpacity(1e20, 2.0, -1.0), math.log(1e6), math.log(1e-3))
    -0.9999999965999997
    """
    return _call(_BY_T, obj, log_T, log_rho, out, threads)


def evaluate(obj: Any, rho: Any, T: Any, *, out: Any = None, threads: Any = None) -> Any:
    """(kappa, dlnk/dlnrho, dlnk/dlnT) of an opacity object at every point of
    rho and T, broadcast against each other.

    Parameters
    ----------
    obj : C_OpacityBase
        Any opacity object.
    rho : number or array_like
        Density, g cm^-3 (or an astropy Quantity of density).
    T : number or array_like
        Temperature, K (or an astropy Quantity of temperature).
    out : tuple of three ndarrays, optional
        Writable, aligned float64 arrays of the broadcast shape, sharing no
        memory with the inputs or each other, filled and returned.
    threads : int, optional
        Threads the call may use; None or 0 for the default count.

    Returns
    -------
    tuple
        kappa (cm^2 g^-1), d ln kappa / d ln rho and d ln kappa / d ln T:
        three floats for two numbers, else three arrays of the broadcast
        shape (kappa a Quantity where an input is one; DataArrays, masked or
        Dask arrays where the inputs are), or the arrays of out.

    Examples
    --------
    >>> import numpy as np
    >>> from sorvanith import KramersBFESOpacity
    >>> from sorvanith.radiation.opacity import evaluator
    >>> kappa, dlnk_dlnrho, dlnk_dlnT = evaluator.evaluate(KramersBFESOpacity(0.7, 0.02), [1e-9, 1e-3], 1e6)
    >>> kappa, dlnk_dlnT.round(4)
    (array([0.34000148, 1.8156    ]), array([-0.    , -2.8446]))
    """
    return _call(_EVALUATE, obj, rho, T, out, threads)
