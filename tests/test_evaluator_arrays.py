"""The public evaluator's functions over every kind of input the ecosystem
passes: numbers of every kind, NumPy scalars and 0-d arrays, arrays and
buffers, astropy Quantities, xarray DataArrays, masked arrays, Dask arrays.

Each kind goes through every public function, and its outcome is the same
bits as per-point calls of the C layer, with the unit, mask, coordinates or
laziness kept, or the documented error.  Then the warnings for invalid
values, the outputs computed only where asked, a grid without full-shape
copies, and the threads= keyword."""

import array
import decimal
import fractions
import math
import subprocess
import sys
import tracemalloc
import warnings
from pathlib import Path

import pytest
from kramers_class_support import Call, assert_no_block_leak
from law_oracle import bit_array as bits

from sorvanith import KramersBFESOpacity
from sorvanith.radiation.opacity import _evaluator, evaluator
from sorvanith.radiation.opacity.opacity_base import C_GreyOpacityBase

np = pytest.importorskip("numpy")
_ufuncs = pytest.importorskip("sorvanith.radiation.opacity._ufuncs")

OBJ = KramersBFESOpacity(0.7, 0.02)

# name: (its two parameters, a point's first values, the second value)
FUNCTIONS = {
    "opacity": (("rho", "T"), [1, 2, 4], 100),
    "evaluate": (("rho", "T"), [1, 2, 4], 100),
    "log_opacity": (("log_T", "log_rho"), [8, 9, 10], -20),
    "dlogkappa_dlogrho": (("log_T", "log_rho"), [8, 9, 10], -20),
    "dlogkappa_dlogT": (("log_T", "log_rho"), [8, 9, 10], -20),
}
QUANTITY_FUNCTIONS = ["opacity", "evaluate"]


def reference(name, first, second):
    """The function's outputs at one point, by the C layer's scalar calls."""
    if name != "evaluate":
        return (getattr(_evaluator, name)(OBJ, first, second),)
    log_T, log_rho = math.log(second), math.log(first)
    return (
        _evaluator.opacity(OBJ, first, second),
        _evaluator.dlogkappa_dlogrho(OBJ, log_T, log_rho),
        _evaluator.dlogkappa_dlogT(OBJ, log_T, log_rho),
    )


def reference_columns(name, firsts, second):
    return [list(column) for column in zip(*(reference(name, float(f), float(second)) for f in firsts))]


def outputs(name, result):
    return result if name == "evaluate" else (result,)


def call(name, first, second=None, **options):
    _, _, default = FUNCTIONS[name]
    return getattr(evaluator, name)(OBJ, first, default if second is None else second, **options)


# --- numbers: every kind gives floats with the bits of the plain call --------------

NUMBER_KINDS = {
    "int": int,
    "float": float,
    "Fraction": fractions.Fraction,
    "Decimal": decimal.Decimal,
    **{dtype: getattr(np, dtype) for dtype in ("float16", "float32", "float64", "longdouble")},
    **{dtype: getattr(np, dtype) for dtype in ("int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64")},
    "0-d float64": lambda v: np.array(v, np.float64),
    "0-d int16": lambda v: np.array(v, np.int16),
    "0-d float32": lambda v: np.array(v, np.float32),
    "0-d object (Decimal)": lambda v: np.array(decimal.Decimal(v), dtype=object),
}  # fmt: skip


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("kind", NUMBER_KINDS)
def test_every_kind_of_number_gives_floats_with_the_bits_of_the_plain_call(name, kind):
    _, firsts, second = FUNCTIONS[name]
    make = NUMBER_KINDS[kind]
    result = outputs(name, call(name, make(firsts[1]), make(second) if second > 0 else second))
    assert all(type(value) is float for value in result)
    assert bits(result).tolist() == bits(reference(name, float(firsts[1]), float(second))).tolist()


# --- arrays and the ecosystem's array types ---------------------------------------


def astropy_units():
    return pytest.importorskip("astropy.units")


def xarray():
    return pytest.importorskip("xarray")


def dask_array():
    return pytest.importorskip("dask.array")


def plain_array(result):
    assert type(result) is np.ndarray and result.dtype == np.float64
    return result


def quantity(result):
    u = astropy_units()
    return (
        plain_array(result.to_value(u.cm**2 / u.g)) if isinstance(result, u.Quantity) else plain_array(result)
    )


RESULT_NAMES = {"kappa", "log_kappa", "dlnkappa_dlnrho", "dlnkappa_dlnT"}


def data_array(result):
    assert isinstance(result, xarray().DataArray)
    assert result.dims == ("x",) and result.coords["x"].values.tolist() == [10, 20, 30]
    # The inputs' attributes describe the inputs; a result is labelled by what it is.
    assert result.name in RESULT_NAMES and set(result.attrs) == {"units", "long_name"}
    return result.values


def masked(result):
    assert isinstance(result, np.ma.MaskedArray) and result.mask.tolist() == [False, True, False]
    return result.data


def lazy(result):
    assert isinstance(result, dask_array().Array) and result.chunks == ((2, 1),)
    return result.compute()


# kind: (make the first argument from its values, check and unwrap a result)
ARRAY_KINDS = {
    "float64 array": (lambda v: np.array(v, np.float64), plain_array),
    "float32 array": (lambda v: np.array(v, np.float32), plain_array),
    "int64 array": (lambda v: np.array(v, np.int64), plain_array),
    "uint8 array": (lambda v: np.array(v, np.uint8), plain_array),
    "big-endian": (lambda v: np.array(v, ">f8"), plain_array),
    "strided": (lambda v: np.repeat(np.array(v, float), 2)[::2], plain_array),
    "list": (list, plain_array),
    "list of Decimals": (lambda v: [decimal.Decimal(x) for x in v], plain_array),
    "list of Fractions": (lambda v: [fractions.Fraction(x) for x in v], plain_array),
    "array.array": (lambda v: array.array("d", v), plain_array),
    "memoryview": (lambda v: memoryview(array.array("i", v)), plain_array),
    "DataArray": (lambda v: xarray().DataArray(v, dims="x", coords={"x": [10, 20, 30]}, attrs={"source": "a model"}), data_array),
    "masked array": (lambda v: np.ma.masked_array(v, mask=[False, True, False], dtype=float), masked),
    "Dask array": (lambda v: dask_array().from_array(np.array(v, float), chunks=2), lazy),
}  # fmt: skip


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("kind", ARRAY_KINDS)
def test_every_kind_of_array_gives_the_bits_of_per_point_calls_in_its_own_kind(name, kind):
    _, firsts, second = FUNCTIONS[name]
    make, unwrap = ARRAY_KINDS[kind]
    results = [unwrap(r) for r in outputs(name, call(name, make(firsts)))]
    expected = reference_columns(name, firsts, second)
    for got, want in zip(results, expected, strict=True):
        if kind == "masked array":  # masked points are not evaluated
            got, want = got[[0, 2]], [want[0], want[2]]
        assert bits(got).tolist() == bits(want).tolist()


# --- units -------------------------------------------------------------------------


def test_quantities_are_converted_and_kappa_comes_back_in_cm2_per_g():
    u = astropy_units()
    kappa, by_rho, by_T = evaluator.evaluate(OBJ, np.array([1e-6]) * u.kg / u.m**3, np.array([1e4]) * u.K)
    assert kappa.unit == u.cm**2 / u.g and kappa.value[0] == pytest.approx(15.096)
    assert type(by_rho) is np.ndarray and type(by_T) is np.ndarray
    rho = np.geomspace(1e-6, 1e3, 4) * u.kg / u.m**3
    T = (np.array([1e4, 1e5]) * u.K).to(u.deg_C, equivalencies=u.temperature())
    got = evaluator.opacity(OBJ, rho[:, None], T)
    want = evaluator.opacity(
        OBJ, rho.to_value(u.g / u.cm**3)[:, None], T.to_value(u.K, equivalencies=u.temperature())
    )
    assert got.unit == u.cm**2 / u.g and bits(got.value).tolist() == bits(want).tolist()
    assert evaluator.opacity(OBJ, 1e-9 * u.g / u.cm**3, 1e4).unit == u.cm**2 / u.g


class WithUnit:
    """Not astropy's, but carrying a unit all the same."""

    unit = "g / cm3"

    def __float__(self):
        return 1e-9


def unit_refusals():
    u = astropy_units()
    return {
        "rho in kelvin": (lambda: evaluator.opacity(OBJ, 1.0 * u.K, 1e4), r"^rho must be a density, not a Quantity in K$"),
        "T in metres": (lambda: evaluator.evaluate(OBJ, 1e-9, [1.0] * u.m), r"^T must be a temperature, not a Quantity in m$"),
        "a logarithm with a unit": (lambda: evaluator.log_opacity(OBJ, 9.0 * u.K, -20.0), r"^log_T must be a plain number or array \(a logarithm has no unit\), not a Quantity with unit K$"),
        "another library's unit": (lambda: evaluator.opacity(OBJ, WithUnit(), 1e4), r"^rho must be an astropy Quantity, not a WithUnit with unit g / cm3$"),
    }  # fmt: skip


@pytest.mark.parametrize(
    "case", ["rho in kelvin", "T in metres", "a logarithm with a unit", "another library's unit"]
)
def test_a_unit_that_cannot_be_converted_is_refused_naming_the_argument(case):
    call_it, message = unit_refusals()[case]
    with pytest.raises(TypeError, match=message):
        call_it()


# --- xarray, masks, Dask -----------------------------------------------------------


def test_data_arrays_broadcast_by_dimension_name_and_keep_their_coordinates():
    xr = xarray()
    rho = xr.DataArray([1e-9, 1e-6, 1e-3], dims="rho", coords={"rho": [1e-9, 1e-6, 1e-3]})
    T = xr.DataArray([1e4, 1e6], dims="T", coords={"T": [1e4, 1e6]})
    kappa, by_rho, _ = evaluator.evaluate(OBJ, rho, T)
    assert kappa.dims == ("rho", "T") and kappa.shape == (3, 2)
    assert kappa.coords["T"].values.tolist() == [1e4, 1e6]
    want = evaluator.evaluate(OBJ, rho.values[:, None], T.values)
    assert bits(kappa.values).tolist() == bits(want[0]).tolist()
    assert bits(by_rho.values).tolist() == bits(want[1]).tolist()
    chunked = evaluator.opacity(OBJ, rho.chunk({"rho": 2}), T)
    assert chunked.chunks is not None
    assert bits(chunked.compute().values).tolist() == bits(want[0]).tolist()


def test_masked_points_are_not_evaluated():
    rho = np.ma.masked_array([1e-9, -1.0, 1e-3], mask=[False, True, False])
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # -1.0 would warn, were it evaluated
        kappa = evaluator.opacity(OBJ, rho, np.ma.masked_array([1e4], mask=[False]))
    assert kappa.mask.tolist() == [False, True, False]


def test_dask_arrays_stay_lazy_until_computed(replaced):
    da = dask_array()
    rho = da.from_array(np.full(8, 1e-9), chunks=4)
    results = evaluator.evaluate(replaced, rho, 1e4)
    assert replaced.calls == 0
    assert all(isinstance(r, da.Array) and r.chunks == ((4, 4),) for r in results)
    computed = da.compute(*results)
    assert replaced.calls == 3 * 8
    want = evaluator.evaluate(replaced, np.full(8, 1e-9), 1e4)
    assert [bits(c).tolist() for c in computed] == [bits(w).tolist() for w in want]


# --- bad input ---------------------------------------------------------------------


class RefusingBuffer:
    def __buffer__(self, flags):
        raise BufferError("this exporter's own refusal")


BAD_CALLS = {
    "bool": (lambda: evaluator.opacity(OBJ, True, 1e4), TypeError, "^rho must be a real number, not bool$"),
    "str": (lambda: evaluator.log_opacity(OBJ, "9", -20.0), TypeError, "^log_T must be a number or an array of real numbers, not str$"),
    "complex": (lambda: evaluator.evaluate(OBJ, 1e-9, 1e4 + 0j), TypeError, "^T must be a number or an array of real numbers, not complex"),
    "bool array": (lambda: evaluator.dlogkappa_dlogT(OBJ, np.ones(2, bool), -20.0), TypeError, "^log_T must be .* not an array of bool$"),
    "None in a list": (lambda: evaluator.opacity(OBJ, [1e-9, None], 1e4), TypeError, r"^rho must be .* not list \(its items include NoneType\)$"),
    "huge int": (lambda: evaluator.opacity(OBJ, 10**400, 1e4), OverflowError, "^rho is too large to convert to a float"),
    "buffer export error": (lambda: evaluator.evaluate(OBJ, RefusingBuffer(), 1e4), BufferError, "^this exporter's own refusal$"),
    "not an opacity object": (lambda: evaluator.log_opacity(3, [9.0], -20.0), TypeError, "^expected an opacity object .* not int$"),
    "shapes": (lambda: evaluator.dlogkappa_dlogrho(OBJ, np.zeros(2), np.zeros(3)), ValueError, r"^log_T with shape \(2,\) and log_rho with shape \(3,\) do not broadcast$"),
    "threads negative": (lambda: evaluator.opacity(OBJ, [1e-9], 1e4, threads=-1), ValueError, "^threads must be 0 .* got -1$"),
    "threads a float": (lambda: evaluator.evaluate(OBJ, [1e-9], 1e4, threads=2.0), TypeError, "^threads must be an int or None, not float$"),
    "out of another shape": (lambda: evaluator.opacity(OBJ, [1e-9, 1e-3], 1e4, out=np.zeros(3)), ValueError, r"^out has shape \(3,\), but the inputs have shape \(2,\)$"),
    "out float32": (lambda: evaluator.log_opacity(OBJ, [9.0], -20.0, out=np.zeros(1, np.float32)), TypeError, r"^out must hold C doubles \(format 'd'\), not float32$"),
    "out over an input": (lambda: (lambda rho: evaluator.opacity(OBJ, rho, 1e4, out=rho))(np.full(2, 1e-9)), ValueError, "^out overlaps rho$"),
    "out for a Dask input": (lambda: evaluator.opacity(OBJ, dask_array().ones(2), 1e4, out=np.zeros(2)), TypeError, "^out= takes NumPy arrays, not results for dask inputs$"),
}  # fmt: skip


@pytest.mark.parametrize("case", BAD_CALLS)
def test_bad_input_gets_the_documented_error(case):
    call_it, error, message = BAD_CALLS[case]
    with pytest.raises(error, match=message):
        call_it()


# --- invalid values: NumPy's convention --------------------------------------------


# name: an invalid point of each function, as numbers
INVALID = {
    "opacity": (-1.0, 1e4),
    "evaluate": (1e-9, 0.0),
    "log_opacity": (math.inf, -20.0),
    "dlogkappa_dlogrho": (9.0, math.nan),
    "dlogkappa_dlogT": (-math.inf, -20.0),
}
SHAPES = {"numbers": lambda v: v, "arrays": lambda v: np.array([v, v])}


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("name", INVALID)
def test_an_invalid_value_warns_as_numpy_does_and_errstate_or_filters_silence_it(name, shape):
    first, second = (SHAPES[shape](v) for v in INVALID[name])
    function = getattr(evaluator, name)
    with pytest.warns(RuntimeWarning, match=f"^invalid value encountered in {name}$"):
        warned = function(OBJ, first, second)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with np.errstate(invalid="ignore"):
            silent = function(OBJ, first, second)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            filtered = function(OBJ, first, second)
        # The C layer stays silent, and valid points give no warning.
        getattr(_evaluator, name)(OBJ, float(INVALID[name][0]), float(INVALID[name][1]))
        function(OBJ, *FUNCTIONS[name][1][:1], FUNCTIONS[name][2])
    assert bits(warned).tolist() == bits(silent).tolist() == bits(filtered).tolist()
    with (
        np.errstate(invalid="raise"),
        pytest.raises(FloatingPointError, match=f"invalid value encountered in {name}"),
    ):
        function(OBJ, first, second)


# The kernel takes eight points at a time, then the rest one by one, and
# tells whether an input of them lay outside the domain: one such value at
# each end of a block and of the rest, in either input; the values at the
# domain's edges that lie inside it give no warning.
EDGE_VALUES = [0.0, -0.0, -1.0, 5e-324, 1.7976931348623157e308, math.inf, -math.inf, math.nan]
# name: a valid point, and whether a value lies outside the domain
DOMAINS = {
    "evaluate": ((1e-6, 1e5), lambda v: not 0.0 < v < math.inf),
    "log_opacity": ((9.0, -20.0), lambda v: not math.isfinite(v)),
}


@pytest.mark.parametrize("which", [0, 1])
@pytest.mark.parametrize("place", [0, 7, 8, 15, 16])
@pytest.mark.parametrize("value", EDGE_VALUES)
@pytest.mark.parametrize("name", DOMAINS)
def test_an_input_outside_the_domain_is_reported_wherever_it_lies_and_only_then(name, value, place, which):
    point, outside = DOMAINS[name]
    inputs = [np.full(17, v) for v in point]
    inputs[which][place] = value
    function = getattr(evaluator, name)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with np.errstate(invalid="raise"):
            if outside(value):
                with pytest.raises(FloatingPointError, match=f"invalid value encountered in {name}"):
                    function(OBJ, *inputs)
            else:
                function(OBJ, *inputs)


# --- only what is asked; grids; threads --------------------------------------------


@pytest.fixture
def replaced():
    probe = pytest.importorskip("_sorvanith_testing._opacity_probe")
    return probe.ReplacedLogOpacity(OBJ.kappa0)


@pytest.mark.parametrize(
    "name, calls_per_point",
    [("opacity", 1), ("log_opacity", 1), ("dlogkappa_dlogrho", 1), ("dlogkappa_dlogT", 1), ("evaluate", 3)],
)
def test_each_function_computes_only_its_own_outputs(replaced, name, calls_per_point):
    # Every entry of the replaced table calls its _log_opacity once.
    getattr(evaluator, name)(replaced, np.full(100, 1.5), np.full(100, 2.5))
    assert replaced.calls == calls_per_point * 100


def test_a_column_against_a_row_is_evaluated_without_full_shape_copies():
    rho = np.geomspace(1e-12, 1.0, 1000, dtype=np.float32)[:, None]  # cast too, in passing
    T = np.geomspace(1e3, 1e8, 1000)[None, :]
    out = tuple(np.empty((1000, 1000)) for _ in range(3))
    tracemalloc.start()
    try:
        evaluator.evaluate(OBJ, rho, T, out=out)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 4_000_000  # one full-shape copy of an input would be 8 MB
    want = evaluator.evaluate(OBJ, np.broadcast_to(rho.astype(float), (1000, 1000)).copy(), T)
    assert all(bits(o).tolist() == bits(w).tolist() for o, w in zip(out, want))


@pytest.mark.parametrize("name", FUNCTIONS)
def test_a_call_on_arrays_is_one_bulk_evaluation_on_the_fast_path(name):
    _, firsts, second = FUNCTIONS[name]
    rho_or_log_T = np.repeat(np.array(firsts, float), 100)
    before = _evaluator._fast_path_calls()
    call(name, rho_or_log_T, second, threads=2)
    assert _evaluator._fast_path_calls() == before + 1


def test_a_large_grid_on_several_threads_is_handed_over_in_large_chunks():
    # NumPy's chunks of 8192 points would be too short to share among threads.
    rho, T = np.geomspace(1e-12, 1.0, 1000)[:, None], np.geomspace(1e3, 1e8, 1000)
    before = _evaluator._fast_path_calls()
    kappa = evaluator.opacity(OBJ, rho, T, threads=2)
    assert _evaluator._fast_path_calls() - before <= 17 and np.getbufsize() == 8192
    assert bits(kappa).tolist() == bits(evaluator.opacity(OBJ, rho, T, threads=1)).tolist()


@pytest.mark.parametrize("threads", [None, 0, 1, 2, 4, np.int64(3)])
def test_every_thread_count_gives_the_same_bits(threads):
    rho, T = np.geomspace(1e-12, 1.0, 30_000), np.geomspace(1e3, 1e8, 30_000)
    want = evaluator.evaluate(OBJ, rho, T)
    for name in ("opacity", "evaluate"):
        got = getattr(evaluator, name)(OBJ, rho, T, threads=threads)
        expected = want[0] if name == "opacity" else want
        assert bits(got).tolist() == bits(expected).tolist()


# --- small calls: without the ufunc's fixed cost, the same results -----------------

SMALL = {
    "one point": lambda a, b: (np.array([a]), np.array([b])),
    "0-d arrays": lambda a, b: (np.array(a), np.array(b)),
    "0-d array and float": lambda a, b: (np.array(a), float(b)),
    "empty": lambda a, b: (np.zeros(0), np.zeros(0)),
    "empty 2-D": lambda a, b: (np.zeros((2, 0)), np.zeros((2, 0))),
    "2-D": lambda a, b: (np.full((3, 4), a) * np.arange(1, 13).reshape(3, 4), np.full((3, 4), b)),
    "float and array": lambda a, b: (float(a), np.linspace(b, 2 * b, 5)),
    "array and float": lambda a, b: (np.linspace(a, 2 * a, 5), float(b)),
    "4095 points": lambda a, b: (np.geomspace(a, 4 * a, 4095), np.full(4095, b)),
}
# Inputs the small call leaves to the ufunc: other shapes, dtypes, layouts, sizes.
UFUNC_ONLY = {
    "broadcast": lambda a, b: (np.full((3, 1), a), np.full(4, b)),
    "float32": lambda a, b: (np.array([a], np.float32), np.array([b])),
    "strided": lambda a, b: (np.full(10, a)[::2], np.full(5, b)),
    "4096 points": lambda a, b: (np.full(4096, a), np.full(4096, b)),
    "list": lambda a, b: ([a], np.array([b])),
}


def function_index(name):
    return ["evaluate", "opacity", "log_opacity", "dlogkappa_dlogrho", "dlogkappa_dlogT"].index(name)


def same_results(got, want):
    assert type(got) is type(want)
    for g, w in zip(outputs_of(got), outputs_of(want)):
        assert type(g) is type(w)
        if type(w) is np.ndarray:
            assert (g.shape, g.dtype, g.flags.c_contiguous, g.flags.writeable, g.flags.owndata) == (
                w.shape,
                w.dtype,
                True,
                True,
                True,
            )
        assert bits(np.asarray(g)).tolist() == bits(np.asarray(w)).tolist()


def outputs_of(result):
    return result if isinstance(result, tuple) else (result,)


@pytest.mark.parametrize("case", [*SMALL, *UFUNC_ONLY])
@pytest.mark.parametrize("name", FUNCTIONS)
def test_a_small_call_gives_what_the_ufunc_path_gives(name, case):
    _, firsts, second = FUNCTIONS[name]
    first, second = {**SMALL, **UFUNC_ONLY}[case](float(firsts[1]), float(second))
    small = _ufuncs._small_call(function_index(name), OBJ, first, second)
    assert (small is NotImplemented) == (case in UFUNC_ONLY)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # valid points: no warning either way
        got = getattr(evaluator, name)(OBJ, first, second)
        # threads= takes the ufunc path; the count never changes the results.
        want = getattr(evaluator, name)(OBJ, first, second, threads=0)
    same_results(got, want)
    if small is not NotImplemented:
        same_results(small, want)


@pytest.mark.parametrize(
    "obj, first, second",
    [
        (OBJ, np.array([1e-9, -1.0]), np.array([1e4, 1e4])),  # invalid: NumPy's error state
        (object(), np.full(3, 1e-9), np.full(3, 1e4)),
    ],
)
def test_a_small_call_leaves_invalid_points_and_other_objects_to_the_ufunc(obj, first, second):
    assert _ufuncs._small_call(function_index("evaluate"), obj, first, second) is NotImplemented


def small_outputs(name, shape):
    count = 3 if name == "evaluate" else 1
    return tuple(np.full(shape, -7.25) for _ in range(count))


@pytest.mark.parametrize("name", FUNCTIONS)
def test_a_small_call_fills_out_as_the_ufunc_path_does(name):
    _, firsts, second = FUNCTIONS[name]
    first = np.full(5, float(firsts[1]))
    out, want = small_outputs(name, 5), small_outputs(name, 5)
    given = out if name == "evaluate" else out[0]
    small = _ufuncs._small_call(function_index(name), OBJ, first, float(second), given)
    assert small is given
    getattr(evaluator, name)(
        OBJ, first, float(second), out=want if name == "evaluate" else want[0], threads=0
    )
    for got, expected in zip(out, want):
        assert bits(got).tolist() == bits(expected).tolist()


# out= arrays the small call leaves to the ufunc path's checks and messages.
UNPLAIN_OUTPUTS = {
    "strided": lambda: np.full(10, -7.25)[::2],
    "float32": lambda: np.full(5, -7.25, np.float32),
    "read-only": lambda: np.require(np.full(5, -7.25), requirements="C").view(),
    "other shape": lambda: np.full(4, -7.25),
    "the input": None,
}


@pytest.mark.parametrize("case", UNPLAIN_OUTPUTS)
def test_a_small_call_leaves_other_outputs_to_the_ufunc(case):
    rho = np.full(5, 1e-9)
    out = rho if UNPLAIN_OUTPUTS[case] is None else UNPLAIN_OUTPUTS[case]()
    if case == "read-only":
        out.flags.writeable = False
    assert _ufuncs._small_call(function_index("opacity"), OBJ, rho, 1e4, out) is NotImplemented
    assert (
        _ufuncs._small_call(function_index("evaluate"), OBJ, rho, 1e4, (np.empty(5), np.empty(5)))
        is NotImplemented
    )


def test_a_small_call_whose_entry_fails_raises_with_the_point_noted():
    with pytest.raises(NotImplementedError, match=r"^_opacity\(\)") as raised:
        _ufuncs._small_call(
            function_index("evaluate"), C_GreyOpacityBase(), np.full(3, 1e-9), np.full(3, 1e4)
        )
    assert raised.value.__notes__ == ["while evaluating point 0 (rho=1e-09, T=10000.0)"]


def test_output_names_that_are_not_text_are_refused_before_any_is_read():
    inputs, input_names = (np.ones(3), 1e4), ("rho", "T")
    for output_names, names in [((7,), input_names), (("out",), (b"rho", "T"))]:
        with pytest.raises(TypeError, match="the names str"):
            _ufuncs._check_outputs((object(),), output_names, inputs, names)


# --- out= beside an input ----------------------------------------------------------


def beside(order):
    """rho and out side by side in one buffer, sharing no byte: (rho, out)."""
    storage = np.full(8, 1e-9)
    halves = (storage[:4], storage[4:])
    return halves if order == "rho first" else halves[::-1]


@pytest.mark.parametrize("order", ["rho first", "out first"])
def test_an_out_right_beside_rho_in_one_buffer_is_no_overlap(order):
    rho, out = beside(order)
    assert evaluator.opacity(OBJ, rho, 1e4, out=out) is out
    assert bits(out).tolist() == bits(evaluator.opacity(OBJ, rho.copy(), 1e4)).tolist()
    rho, out = beside(order)
    outputs = (memoryview(out), memoryview(np.zeros(4)), memoryview(np.zeros(4)))
    _evaluator.evaluate(OBJ, memoryview(rho), 1e4, out=outputs)
    assert bits(out).tolist() == bits(evaluator.opacity(OBJ, rho.copy(), 1e4)).tolist()


@pytest.mark.parametrize("function", [evaluator.evaluate, _evaluator.evaluate], ids=["public", "C layer"])
def test_outputs_side_by_side_in_one_buffer_are_no_overlap(function):
    storage = np.zeros(12)
    out = (storage[8:], storage[4:8], storage[:4])
    function(OBJ, np.full(4, 1e-9), 1e4, out=out)
    assert all(
        bits(o).tolist() == bits(w).tolist()
        for o, w in zip(out, evaluator.evaluate(OBJ, np.full(4, 1e-9), 1e4))
    )


# --- leaks -------------------------------------------------------------------------


def leak_calls():
    R, T = np.full(4, 1e-9), np.full(4, 1e4)
    return {
        "number": Call(evaluator.opacity, (OBJ, 1e-9, 1e4), {}),
        "NumPy scalars": Call(evaluator.evaluate, (OBJ, np.float32(1e-9), np.int64(10_000)), {}),
        "invalid number": Call(evaluator.log_opacity, (OBJ, math.nan, -20.0), {}),
        "arrays": Call(evaluator.evaluate, (OBJ, R, T), {}),
        "invalid arrays": Call(evaluator.opacity, (OBJ, -R, T), {}),
        "out": Call(evaluator.opacity, (OBJ, R, T), {"out": np.zeros(4)}),
        "refused out": Call(evaluator.evaluate, (OBJ, R, T), {"out": (np.zeros(4), R, np.zeros(4))}),
        "list of Decimals": Call(evaluator.opacity, (OBJ, [decimal.Decimal(1)], 1e4), {}),
        "masked": Call(evaluator.opacity, (OBJ, np.ma.masked_array(R, mask=[0, 1, 0, 0]), 1e4), {}),
        "entry error": Call(evaluator.evaluate, (C_GreyOpacityBase(), R, T), {}),
    }


# A masked result is made of views whose small blocks NumPy keeps in an
# allocation cache of its own; the cache fills over some ten thousand calls
# (the growth per round falls to zero), later still after a long session of
# other tests.  That case warms up longer, in a child interpreter of its own,
# where nothing else fills or drains the cache meanwhile, and is judged over
# more rounds: a settling cache grows by less in some round, a leak in all.
IN_A_CHILD = {"masked": {"warmup": 30_000, "rounds": 12}}


@pytest.mark.parametrize(
    "case",
    [
        "number",
        "NumPy scalars",
        "invalid number",
        "arrays",
        "invalid arrays",
        "out",
        "refused out",
        "list of Decimals",
        "masked",
        "entry error",
    ],
)
def test_no_leaks(case):
    if case in IN_A_CHILD:
        child = (
            f"import sys, warnings; sys.path[:0] = [{str(Path(__file__).resolve().parent)!r}]\n"
            "from kramers_class_support import assert_no_block_leak\n"
            "from test_evaluator_arrays import leak_calls\n"
            "warnings.simplefilter('ignore', RuntimeWarning)\n"
            f"assert_no_block_leak(leak_calls()[{case!r}], **{IN_A_CHILD[case]!r})\n"
        )
        ran = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=600)
        assert ran.returncode == 0, ran.stderr
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert_no_block_leak(leak_calls()[case])
