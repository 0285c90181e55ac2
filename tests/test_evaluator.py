"""The evaluator's C layer: the package's own C-level caller of the four operations.

Its results must equal per-point calls of the entries bit for bit (compared as
bit patterns, so that signed zeros and NaNs count), on any opacity object,
through the object's own table; every bad input gets a clear error; an error
raised by an entry becomes the call's exception; nothing leaks.  This is the
public module's evaluate() where NumPy is missing; its NumPy layer is tried in
test_evaluator_numpy.py.
"""

import array
import math
import struct
import warnings

import pytest
from kramers_class_support import (
    Call,
    assert_no_block_leak,
    module_entries,
    traceback_entries,
)
from kramers_names import DLOGKAPPA_DLOGRHO_ENTRY, DLOGKAPPA_DLOGT_ENTRY, OPACITY_ENTRY
from law_oracle import bit_array as bits
from law_oracle import log as libm_log
from law_oracle import per_point

from sorvanith.radiation.opacity import _evaluator as evaluator
from sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es import C_KramersESOpacity
from sorvanith.radiation.opacity.opacity_base import C_GreyOpacityBase, C_OpacityBase

np = pytest.importorskip("numpy")

BOUND_FREE = 4.34e25 * 0.02 * 1.7  # X = 0.70, Z = 0.02, cm^5 g^-2 K^3.5


class Subclassed(C_KramersESOpacity):
    """A Python subclass: same record, same table."""


@pytest.fixture
def opacity():
    return C_KramersESOpacity(BOUND_FREE)


def assert_same_bits(results, expected):
    for got, want in zip(results, expected, strict=True):
        assert np.array_equal(bits(got).ravel(), bits(want).ravel())


# --- results -----------------------------------------------------------------


def test_a_million_points_equal_per_point_calls_bit_for_bit(opacity):
    log_rho = np.linspace(math.log(1e-14), math.log(1e4), 1000)
    log_T = np.linspace(math.log(10**2.5), math.log(1e9), 1000)
    rho, T = np.meshgrid(np.exp(log_rho), np.exp(log_T))
    results = evaluator.evaluate(opacity, rho, T)
    assert all(r.shape == rho.shape for r in results)
    assert_same_bits(results, per_point(opacity, rho.ravel().tolist(), T.ravel().tolist()))


EDGE_VALUES = [0.0, -0.0, 1e-300, 1e-9, 1.0, 1e4, 1e300, math.inf, -1.0, math.nan]


@pytest.mark.parametrize(
    "obj",
    [
        C_KramersESOpacity(BOUND_FREE),
        C_KramersESOpacity(1.0, 0.0),
        C_KramersESOpacity(0.0),
        Subclassed(3.68e22 * 1.666),
    ],
    ids=["bound-free", "no-scattering", "no-kramers", "python-subclass"],
)
def test_edge_values_equal_per_point_calls(obj):
    rho, T = (np.array(axis).ravel() for axis in np.meshgrid(EDGE_VALUES, EDGE_VALUES))
    expected = per_point(obj, rho.tolist(), T.tolist(), log=libm_log)
    assert_same_bits(evaluator.evaluate(obj, rho, T), expected)
    for point, (r, t) in enumerate(zip(rho.tolist(), T.tolist())):
        scalar = evaluator.evaluate(obj, r, t)
        assert all(isinstance(value, float) for value in scalar)
        assert bits(scalar).tolist() == [bits(column[point]) for column in expected]


def test_the_entries_take_their_arguments_in_their_own_order(opacity):
    # _opacity takes (rho, T), the other three (ln T, ln rho); the law ties
    # them together exactly: kappa = exp(ln kappa), dlnk/dlnT = -3.5 w.
    rho, T = 1e-9, 1e4
    log_kappa = evaluator.log_opacity(opacity, math.log(T), math.log(rho))
    assert evaluator.opacity(opacity, rho, T) == math.exp(log_kappa)
    w = evaluator.dlogkappa_dlogrho(opacity, math.log(T), math.log(rho))
    assert evaluator.dlogkappa_dlogT(opacity, math.log(T), math.log(rho)) == w * -3.5
    assert 0.0 < w < 1.0


def memoryview_of(values):
    return memoryview(array.array("d", values))


INPUT_KINDS = {
    "numpy-1d": (lambda: np.geomspace(1e-12, 1.0, 7), lambda: np.geomspace(1e3, 1e8, 7)),
    "numpy-2d": (
        lambda: np.geomspace(1e-12, 1.0, 12).reshape(3, 4),
        lambda: np.geomspace(1e3, 1e8, 12).reshape(3, 4),
    ),
    "numpy-0d": (lambda: np.array(1e-9), lambda: np.array(1e4)),
    "array.array": (
        lambda: array.array("d", [1e-10, 1e-5, 1.0]),
        lambda: array.array("d", [1e4, 1e6, 1e7]),
    ),
    "memoryview": (lambda: memoryview_of([1e-10, 1e-5]), lambda: memoryview_of([1e4, 1e6])),
    "scalar-rho": (lambda: 1e-9, lambda: np.geomspace(1e3, 1e8, 5)),
    "scalar-T": (lambda: array.array("d", [1e-10, 1e-5, 1.0]), lambda: 1e5),
    "int-scalar": (lambda: 1, lambda: array.array("d", [1e4, 1e6])),
    "numpy-float64-scalar": (lambda: np.float64(1e-9), lambda: np.array([1e4, 1e5])),
    "empty": (lambda: array.array("d"), lambda: array.array("d")),
    "empty-2d": (lambda: np.zeros((0, 3)), lambda: np.zeros((0, 3))),
}


def input_shape(rho, T):
    for value in (rho, T):
        if not isinstance(value, (int, float)):
            return memoryview(value).shape
    return ()


@pytest.mark.parametrize("kind", INPUT_KINDS)
def test_new_outputs_are_double_memoryviews_shaped_like_the_input(opacity, kind):
    rho, T = (make() for make in INPUT_KINDS[kind])
    shape = input_shape(rho, T)
    count = math.prod(shape)
    results = evaluator.evaluate(opacity, rho, T)
    for result in results:
        assert isinstance(result, memoryview)
        assert result.format == "d" and not result.readonly
        # memoryview cannot shape an empty view of several axes: it stays flat.
        assert result.shape == (shape if count or len(shape) == 1 else (0,))
    points = [np.broadcast_to(np.asarray(v, dtype=float), shape).ravel().tolist() for v in (rho, T)]
    assert_same_bits(results, per_point(opacity, *points))


OUT_KINDS = {
    "numpy": lambda n: np.full(n, -1.0),
    "array.array": lambda n: array.array("d", [-1.0] * n),
    "bytearray": lambda n: memoryview(bytearray(8 * n)).cast("d"),
}


@pytest.mark.parametrize("kind", OUT_KINDS)
def test_out_buffers_are_filled_and_returned(opacity, kind):
    rho, T = np.geomspace(1e-12, 1.0, 9), np.geomspace(1e3, 1e8, 9)
    out = tuple(OUT_KINDS[kind](9) for _ in range(3))
    returned = evaluator.evaluate(opacity, rho, T, out=out)
    assert all(r is o for r, o in zip(returned, out, strict=True))
    assert_same_bits(out, evaluator.evaluate(opacity, rho, T))


def test_out_may_be_adjacent_parts_of_one_buffer(opacity):
    rho, T = np.geomspace(1e-12, 1.0, 4), np.full(4, 1e5)
    storage = np.zeros(12)
    evaluator.evaluate(opacity, rho, T, out=(storage[0:4], storage[4:8], storage[8:12]))
    assert_same_bits(np.split(storage, 3), evaluator.evaluate(opacity, rho, T))


def test_rho_and_T_may_share_their_buffer(opacity):
    values = np.geomspace(1e-3, 1e6, 8)
    assert_same_bits(
        evaluator.evaluate(opacity, values, values),
        per_point(opacity, values.tolist(), values.tolist()),
    )


# --- bad input ---------------------------------------------------------------


def readonly_doubles(n):
    values = np.zeros(n)
    values.flags.writeable = False
    return values


OBJ = C_KramersESOpacity(BOUND_FREE)
R3, T3 = np.full(3, 1e-9), np.full(3, 1e5)
SHARED = np.zeros(9)


class WithUnit(np.ndarray):
    """Doubles with a unit on their type, as astropy's Quantity has: their
    buffer holds numbers in that unit."""

    unit = "kg / m3"


BAD_CALLS = {
    "obj is an int": (lambda: evaluator.evaluate(3, 1.0, 1.0), TypeError, "expected an opacity object .* not int"),
    "obj is None": (lambda: evaluator.opacity(None, 1.0, 1.0), TypeError, "expected an opacity object"),
    "obj is the class": (
        lambda: evaluator.dlogkappa_dlogT(C_KramersESOpacity, 1.0, 1.0),
        TypeError,
        "expected an opacity object .* not type",
    ),
    "scalar not a number": (lambda: evaluator.log_opacity(OBJ, "1", 1.0), TypeError, "must be real number"),
    "missing argument": (lambda: evaluator.opacity(OBJ, 1.0), TypeError, r"opacity\(\) missing required argument 'T' \(pos 3\)"),
    "rho a str": (lambda: evaluator.evaluate(OBJ, "1e-9", 1e4), TypeError, "rho must be a float or a buffer of C doubles, not str"),
    "T a list": (lambda: evaluator.evaluate(OBJ, 1e-9, [1e4]), TypeError, "T must be a float or a buffer of C doubles, not list"),
    "rho float32": (lambda: evaluator.evaluate(OBJ, np.zeros(3, np.float32), T3), TypeError, r"rho must hold C doubles \(format 'd'\), not format 'f'"),
    "T int64": (lambda: evaluator.evaluate(OBJ, R3, np.zeros(3, np.int64)), TypeError, "T must hold C doubles .* format 'l'"),
    "T bytes": (lambda: evaluator.evaluate(OBJ, R3, b"\0" * 24), TypeError, "T must hold C doubles .* format 'B'"),
    "rho big-endian": (lambda: evaluator.evaluate(OBJ, np.zeros(3, ">f8"), T3), TypeError, "rho must hold C doubles .* format '>d'"),
    "shapes differ": (lambda: evaluator.evaluate(OBJ, R3, np.zeros(4)), ValueError, r"T has shape \(4,\), but rho has shape \(3,\)"),
    "axes differ": (lambda: evaluator.evaluate(OBJ, np.zeros((2, 3)), np.zeros(6)), ValueError, r"T has shape \(6,\), but rho has shape \(2, 3\)"),
    "rho strided": (lambda: evaluator.evaluate(OBJ, np.zeros(6)[::2], T3), ValueError, "rho must be C-contiguous"),
    "T Fortran order": (lambda: evaluator.evaluate(OBJ, np.zeros((2, 3)), np.zeros((2, 3), order="F")), ValueError, "T must be C-contiguous"),
    "out a list": (lambda: evaluator.evaluate(OBJ, R3, T3, out=[np.zeros(3)] * 3), TypeError, "out must be a tuple of three writable buffers, not list"),
    "out of two": (lambda: evaluator.evaluate(OBJ, R3, T3, out=(np.zeros(3), np.zeros(3))), TypeError, "out must be a tuple of three"),
    "out of four": (lambda: evaluator.evaluate(OBJ, R3, T3, out=(np.zeros(3),) * 4), TypeError, "out must be a tuple of three"),
    "out item a float": (lambda: evaluator.evaluate(OBJ, R3, T3, out=(np.zeros(3), 1.0, np.zeros(3))), TypeError, r"out\[1\] must be a writable buffer of C doubles, not float"),
    "out read-only array": (lambda: evaluator.evaluate(OBJ, R3, T3, out=(np.zeros(3), np.zeros(3), readonly_doubles(3))), ValueError, r"out\[2\] is read-only"),
    "out read-only bytes": (lambda: evaluator.evaluate(OBJ, R3, T3, out=(memoryview(bytes(24)).cast("d"), np.zeros(3), np.zeros(3))), ValueError, r"out\[0\] is read-only"),
    "out float32": (lambda: evaluator.evaluate(OBJ, R3, T3, out=(np.zeros(3, np.float32), np.zeros(3), np.zeros(3))), TypeError, r"out\[0\] must hold C doubles"),
    "out wrong shape": (lambda: evaluator.evaluate(OBJ, R3, T3, out=(np.zeros(3), np.zeros(4), np.zeros(3))), ValueError, r"out\[1\] has shape \(4,\), but the inputs have shape \(3,\)"),
    "out flat for 2-d input": (lambda: evaluator.evaluate(OBJ, np.zeros((1, 3)), 1e5, out=(np.zeros(3),) * 3), ValueError, r"out\[0\] has shape \(3,\), but the inputs have shape \(1, 3\)"),
    "out strided": (lambda: evaluator.evaluate(OBJ, R3, T3, out=(np.zeros(3), np.zeros(6)[::2], np.zeros(3))), ValueError, r"out\[1\] must be C-contiguous"),
    "out is rho": (lambda: evaluator.evaluate(OBJ, R3, T3, out=(R3, np.zeros(3), np.zeros(3))), ValueError, r"out\[0\] overlaps rho"),
    "out inside T": (lambda: evaluator.evaluate(OBJ, 1e-9, SHARED[3:6], out=(np.zeros(3), np.zeros(3), SHARED[4:7])), ValueError, r"out\[2\] overlaps T"),
    "out twice the same": (lambda: evaluator.evaluate(OBJ, R3, T3, out=(SHARED[:3], SHARED[:3], np.zeros(3))), ValueError, r"out\[1\] overlaps out\[0\]"),
    "outs overlap by one": (lambda: evaluator.evaluate(OBJ, R3, T3, out=(SHARED[:3], np.zeros(3), SHARED[2:5])), ValueError, r"out\[2\] overlaps out\[0\]"),
    "out with two floats": (lambda: evaluator.evaluate(OBJ, 1e-9, 1e4, out=(np.zeros(1),) * 3), TypeError, "out= needs rho or T to be a buffer"),
    "rho with a unit": (lambda: evaluator.evaluate(OBJ, R3.view(WithUnit), T3), TypeError, "^rho must be a buffer of C doubles without a unit, not test_evaluator.WithUnit$"),
    "T with a unit, rho a float": (lambda: evaluator.evaluate(OBJ, 1e-9, T3.view(WithUnit)), TypeError, "^T must be a buffer of C doubles without a unit"),
    "out with a unit": (lambda: evaluator.evaluate(OBJ, R3, T3, out=(np.zeros(3).view(WithUnit), np.zeros(3), np.zeros(3))), TypeError, r"^out\[0\] must be a buffer of C doubles without a unit, not test_evaluator.WithUnit$"),
    "out by position": (lambda: evaluator.evaluate(OBJ, R3, T3, (np.zeros(3),) * 3), TypeError, "at most 3 positional arguments"),
}  # fmt: skip


@pytest.mark.parametrize("case", BAD_CALLS)
def test_bad_input_gets_a_clear_error(case):
    call, error, message = BAD_CALLS[case]
    with pytest.raises(error, match=message):
        call()


def test_a_rejected_out_is_left_untouched():
    out = (np.full(3, 7.0), np.full(3, 7.0), R3)
    with pytest.raises(ValueError, match="overlaps"):
        evaluator.evaluate(OBJ, R3, T3, out=out)
    assert all((o == 7.0).all() for o in out[:2])


# --- errors raised by the entries ----------------------------------------------


SCALAR_FUNCTIONS = {
    "opacity": (evaluator.opacity, "_opacity"),
    "log_opacity": (evaluator.log_opacity, "_log_opacity"),
    "dlogkappa_dlogrho": (evaluator.dlogkappa_dlogrho, "_dlogkappa_dlogrho"),
    "dlogkappa_dlogT": (evaluator.dlogkappa_dlogT, "_dlogkappa_dlogT"),
}


@pytest.mark.parametrize("base", [C_OpacityBase, C_GreyOpacityBase])
@pytest.mark.parametrize("function", SCALAR_FUNCTIONS)
def test_an_abstract_entry_raises_through_the_scalar_functions(base, function):
    call, entry = SCALAR_FUNCTIONS[function]
    with pytest.raises(NotImplementedError, match=f"^{entry}\\(\\)"):
        call(base(), 1.0, 1.0)


@pytest.mark.parametrize("base", [C_OpacityBase, C_GreyOpacityBase])
def test_an_abstract_entry_raises_through_evaluate_with_the_failing_point(base):
    with pytest.raises(NotImplementedError, match=r"^_opacity\(\)") as raised:
        evaluator.evaluate(base(), np.full(3, 1e-9), 1e4)
    assert raised.value.__notes__ == ["while evaluating point 0 (rho=1e-09, T=10000.0)"]
    with pytest.raises(NotImplementedError, match=r"^_opacity\(\)") as raised:
        evaluator.evaluate(base(), 1e-9, 1e4)
    assert not hasattr(raised.value, "__notes__")


@pytest.fixture
def replaced():
    probe = pytest.importorskip("_sorvanith_testing._opacity_probe")
    return probe.ReplacedLogOpacity(BOUND_FREE)


def test_a_replaced_entry_is_called_for_every_point(replaced):
    # kappa and both derivatives each call _log_opacity once per point
    # through the object's own table.
    replaced.replacement = 2.5
    rho, T = np.geomspace(1e-12, 1.0, 5), np.geomspace(1e3, 1e8, 5)
    results = evaluator.evaluate(replaced, rho, T)
    assert replaced.calls == 3 * 5
    assert replaced.last_log_T == math.log(T[-1]) and replaced.last_log_rho == math.log(rho[-1])
    assert (np.asarray(results[0]) == math.exp(2.5)).all()
    calls = replaced.calls
    assert_same_bits(results, per_point(replaced, rho.tolist(), T.tolist()))
    assert replaced.calls == 2 * calls


@pytest.mark.parametrize(
    "call, entry",
    [
        (lambda o: evaluator.evaluate(o, np.full(4, 1e-9), 1e4), OPACITY_ENTRY),
        (lambda o: evaluator.evaluate(o, 1e-9, 1e4), OPACITY_ENTRY),
        (lambda o: evaluator.dlogkappa_dlogrho(o, 9.0, -20.0), DLOGKAPPA_DLOGRHO_ENTRY),
        (lambda o: evaluator.dlogkappa_dlogT(o, 9.0, -20.0), DLOGKAPPA_DLOGT_ENTRY),
    ],
    ids=["evaluate-array", "evaluate-scalars", "dlogkappa_dlogrho", "dlogkappa_dlogT"],
)
def test_an_entry_error_is_the_exception_of_the_call_with_its_traceback_entry(replaced, call, entry):
    replaced.raises = True
    with pytest.raises(ValueError, match="replaced _log_opacity refuses") as raised:
        call(replaced)
    assert module_entries(raised.value) == [entry]
    assert traceback_entries(raised.value)[-1][0] == entry.name
    replaced.raises = False
    replaced.replacement = 0.0
    assert evaluator.opacity(replaced, 1e-9, 1e4) == 1.0


# --- leaks ---------------------------------------------------------------------


LEAK_CALLS = {
    "scalars": Call(evaluator.evaluate, (OBJ, 1e-9, 1e4), {}),
    "scalar function": Call(evaluator.dlogkappa_dlogT, (OBJ, 9.0, -20.0), {}),
    "new 2-d outputs": Call(evaluator.evaluate, (OBJ, np.full((2, 3), 1e-9), 1e4), {}),
    "new 1-d outputs": Call(evaluator.evaluate, (OBJ, array.array("d", [1e-9] * 4), 1e4), {}),
    "out": Call(evaluator.evaluate, (OBJ, R3, T3), {"out": (np.zeros(3), np.zeros(3), np.zeros(3))}),
    "bad dtype": Call(evaluator.evaluate, (OBJ, R3, np.zeros(3, np.float32)), {}),
    "shape mismatch": Call(evaluator.evaluate, (OBJ, R3, np.zeros(4)), {}),
    "read-only out": Call(evaluator.evaluate, (OBJ, R3, T3), {"out": (np.zeros(3), np.zeros(3), readonly_doubles(3))}),
    "overlapping out": Call(evaluator.evaluate, (OBJ, R3, T3), {"out": (np.zeros(3), R3, np.zeros(3))}),
    "abstract entry": Call(evaluator.evaluate, (C_GreyOpacityBase(), R3, T3), {}),
    "abstract scalar": Call(evaluator.log_opacity, (C_OpacityBase(), 1.0, 1.0), {}),
}  # fmt: skip


# The exceptions of the failing calls carry notes, floats and tuples that go
# through the interpreter's free lists, which settle in a round or two: a leak
# is growth in every round (leak_rounds).
@pytest.mark.parametrize("case", LEAK_CALLS)
def test_no_leaks(case):
    assert_no_block_leak(LEAK_CALLS[case])


def test_no_buffer_stays_exported_after_any_call():
    # An array.array cannot grow while a buffer of it is exported.
    rho, T = array.array("d", [1e-9] * 3), array.array("d", [1e4] * 3)
    out = tuple(array.array("d", [0.0] * 3) for _ in range(3))
    evaluator.evaluate(OBJ, rho, T, out=out)
    with pytest.raises(ValueError):
        evaluator.evaluate(OBJ, rho, T, out=(out[0], out[1], rho))
    with pytest.raises(TypeError):
        evaluator.evaluate(OBJ, rho, array.array("f", [1.0] * 3))
    for buffer in (rho, T, *out):
        buffer.append(0.0)


class _NoOpacity:
    pass


@pytest.mark.parametrize("obj", [3, None, array.array("d", [1.0]), _NoOpacity()], ids=repr)
def test_every_layer_refuses_what_is_no_opacity_object_in_one_wording(obj):
    expected = (
        "expected an opacity object (an instance of "
        f"sorvanith.radiation.opacity.opacity_base.C_OpacityBase), not {type(obj).__name__}"
    )
    from sorvanith.radiation.opacity import evaluator as public

    for call in (public.opacity, evaluator.opacity, public.evaluate, evaluator.evaluate):
        with pytest.raises(TypeError) as raised:
            call(obj, 1.0, 1.0)
        assert str(raised.value) == expected


NOT_A_COUNT = [
    (-1, ValueError, "threads must be 0 (the default count) or positive, got -1"),
    (-(10**30), ValueError, f"threads must be 0 (the default count) or positive, got {-(10**30)}"),
    (True, TypeError, "threads must be an int or None, not bool"),
    (2.0, TypeError, "threads must be an int or None, not float"),
    ("2", TypeError, "threads must be an int or None, not str"),
]


@pytest.mark.parametrize("threads, error, expected", NOT_A_COUNT, ids=lambda case: repr(case)[:20])
def test_every_layer_refuses_what_is_no_thread_count_in_one_wording(threads, error, expected):
    np = pytest.importorskip("numpy")
    from sorvanith.radiation.opacity import _ufuncs
    from sorvanith.radiation.opacity import evaluator as public

    obj = C_KramersESOpacity(3.68e22)
    calls = [
        lambda: public.opacity(obj, 1.0, 1.0, threads=threads),  # two numbers
        lambda: public.evaluate(obj, np.ones(3), 1.0, threads=threads),  # NumPy arrays
        lambda: public.log_opacity(obj, [9.0], [-20.0], threads=threads),  # sequences
        lambda: evaluator.evaluate(obj, array.array("d", [1.0]), 1.0, threads=threads),  # the C layer
        lambda: evaluator._thread_count(threads),
    ]
    if isinstance(threads, int) and not isinstance(threads, bool) and threads >= -1:
        calls.append(lambda: _ufuncs.opacity(obj, 1.0, 1.0, threads))  # NumPy casts the operand
    for call in calls:
        with pytest.raises(error) as raised:
            call()
        assert str(raised.value) == expected


@pytest.mark.parametrize("threads, count", [(None, 0), (0, 0), (3, 3), (10**30, 2**31 - 1)])
def test_a_thread_count_is_none_or_an_int_the_calls_cap(threads, count):
    assert evaluator._thread_count(threads) == count
    kappa = evaluator.evaluate(C_KramersESOpacity(3.68e22), array.array("d", [1.0]), 1.0, threads=threads)[0]
    assert kappa[0] == evaluator.opacity(C_KramersESOpacity(3.68e22), 1.0, 1.0)


@pytest.mark.parametrize(
    "obj", [C_KramersESOpacity(math.nan), C_KramersESOpacity(3.68e22, math.nan)], ids=["kappa0", "kappa_es"]
)
def test_a_nan_parameters_nan_of_two_numbers_is_silent_with_the_c_layers_bits(obj):
    # The law's arithmetic on a NaN parameter, not a point where the law has
    # no value: no warning through the public functions, and the C layer's bits.
    pytest.importorskip("numpy")
    from sorvanith.radiation.opacity import evaluator as public

    def bits_of(result):
        return [struct.pack("<d", value) for value in (result if isinstance(result, tuple) else (result,))]

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for name, inputs in (
            ("opacity", (1e-3, 1e6)),
            ("log_opacity", (13.8, -6.9)),
            ("dlogkappa_dlogT", (13.8, -6.9)),
            ("evaluate", (1e-3, 1e6)),
        ):
            assert bits_of(getattr(public, name)(obj, *inputs)) == bits_of(
                getattr(evaluator, name)(obj, *inputs)
            )
