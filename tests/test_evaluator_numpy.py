"""The evaluator's NumPy layer: array-likes of mixed shapes and dtypes,
broadcast and converted, give float64 arrays equal bit for bit to per-point
calls; keyword names on every function; Ctrl-C answered within a few thousand
points, with the filled part of out as documented and nothing leaked."""

import array
import math
import re
import signal
import subprocess
import sys

import pytest
from kramers_class_support import assert_no_block_leak
from law_oracle import bit_array as bits
from law_oracle import per_point

from sorvanith import KramersBFESOpacity, KramersFFESOpacity
from sorvanith.radiation.opacity import _evaluator, evaluator

np = pytest.importorskip("numpy")

OPACITY = KramersBFESOpacity(0.7, 0.02)
SIGNAL_CHECK_INTERVAL = 4096  # points between two looks at the signal flag


def geometric(n, start=1e-12, stop=1.0):
    return np.geomspace(start, stop, n)


def fortran(shape):
    return np.asfortranarray(geometric(math.prod(shape), 1e3, 1e8).reshape(shape))


# id: (rho, T), each made afresh
MIXED = {
    "same shape": (lambda: geometric(12).reshape(3, 4), lambda: geometric(12, 1e3, 1e8).reshape(3, 4)),
    "row against column": (lambda: geometric(5).reshape(1, 5), lambda: geometric(4, 1e3, 1e8).reshape(4, 1)),
    "float against 2-d": (lambda: 1e-9, lambda: geometric(6, 1e3, 1e8).reshape(2, 3)),
    "0-d against 1-d": (lambda: np.array(1e-9), lambda: geometric(4, 1e3, 1e8)),
    "0-d against 0-d": (lambda: np.array(1e-9), lambda: np.array(1e5)),
    "lists": (lambda: [1e-9, 1e-6, 1e-3], lambda: [[1e4], [1e5]]),
    "ints against a list": (lambda: np.arange(1, 4), lambda: [1e4, 1e5, 1e6]),
    "float32 against int64": (lambda: geometric(3).astype(np.float32), lambda: np.array([10_000, 100_000, 10**7])),
    "uint16 against float16": (lambda: np.array([1, 2], np.uint16), lambda: np.array([1e4, 6e4], np.float16)),
    "strided against Fortran": (lambda: geometric(6)[::2], lambda: fortran((2, 3))),
    "big-endian": (lambda: geometric(3).astype(">f8"), lambda: np.array([1e4, 1e5, 1e6], ">f8")),
    "broadcast view": (lambda: np.broadcast_to(geometric(3), (2, 3)), lambda: 1e5),
    "array.array against memoryview": (lambda: array.array("d", [1e-9, 1e-3]), lambda: memoryview(array.array("d", [1e4]))),
    "float64 scalar against a list": (lambda: np.float64(1e-9), lambda: [1e4, 1e5]),
    "float32 scalars": (lambda: np.float32(1e-9), lambda: np.float32(1e4)),
    "one value against empty": (lambda: [1e-9], lambda: np.zeros((0, 3))),
    "edge values": (lambda: np.array([0.0, -0.0, 1e-300, np.inf, -1.0, np.nan]), lambda: np.array([[1e4], [0.0], [np.inf]])),
}  # fmt: skip


@pytest.mark.parametrize("case", MIXED)
def test_mixed_shapes_and_dtypes_broadcast_to_float64_arrays_equal_to_per_point_calls(case):
    make_rho, make_T = MIXED[case]
    rho, T = make_rho(), make_T()
    before = [np.array(v, copy=True) for v in (rho, T)]
    shape = np.broadcast_shapes(np.shape(rho), np.shape(T))
    results = evaluator.evaluate(OPACITY, rho, T)
    for result in results:
        if not shape:  # numbers, NumPy scalars and 0-d arrays alike give floats
            assert type(result) is float
            continue
        assert type(result) is np.ndarray and result.dtype == np.float64 and result.shape == shape
        assert result.flags.c_contiguous and result.flags.writeable
    points = [np.broadcast_to(np.asarray(v, dtype=np.float64), shape).ravel().tolist() for v in (rho, T)]
    for got, want in zip(results, per_point(OPACITY, *points), strict=True):
        assert np.array_equal(bits(got).ravel(), bits(want))
    # The inputs are read, never written.
    assert all(np.array_equal(bits(b), bits(v)) for b, v in zip(before, (rho, T)))


def test_two_plain_numbers_give_floats():
    results = evaluator.evaluate(OPACITY, 1e-9, 10_000)
    assert all(type(value) is float for value in results)
    assert (
        bits(results).tolist() == bits([column[0] for column in per_point(OPACITY, [1e-9], [1e4])]).tolist()
    )


def test_out_arrays_of_the_broadcast_shape_are_filled_and_returned():
    rho, T = geometric(3).reshape(1, 3), np.array([[1e4], [1e5]], np.float32)
    out = tuple(np.full((2, 3), -1.0) for _ in range(3))
    returned = evaluator.evaluate(OPACITY, rho, T, out=out)
    assert all(r is o for r, o in zip(returned, out, strict=True))
    for got, want in zip(out, evaluator.evaluate(OPACITY, rho, T)):
        assert np.array_equal(bits(got), bits(want))


def test_strided_and_fortran_ordered_out_arrays_are_filled_in_place():
    rho, T = geometric(6).reshape(2, 3), geometric(3, 1e3, 1e8)
    out = (np.full((2, 6), -1.0)[:, ::2], np.asfortranarray(np.zeros((2, 3))), np.zeros((3, 2)).T)
    returned = evaluator.evaluate(OPACITY, rho, T, out=out)
    assert all(r is o for r, o in zip(returned, out, strict=True))
    for got, want in zip(out, evaluator.evaluate(OPACITY, rho, T)):
        assert np.array_equal(bits(got), bits(want))


R23, T23 = geometric(6).reshape(2, 3), np.full((2, 3), 1e5)

BAD_CALLS = {
    "rho a str": (lambda: evaluator.evaluate(OPACITY, "1e-9", T23), TypeError, "rho must be a number or an array of real numbers, not str"),
    "T bytes": (lambda: evaluator.evaluate(OPACITY, R23, b"\0" * 48), TypeError, "T must be a number or an array of real numbers, not bytes"),
    "T None": (lambda: evaluator.evaluate(OPACITY, R23, None), TypeError, "T must be a number or an array of real numbers, not NoneType"),
    "rho complex": (lambda: evaluator.evaluate(OPACITY, R23 + 0j, T23), TypeError, "rho must be .* not an array of complex128"),
    "T bool": (lambda: evaluator.evaluate(OPACITY, R23, T23 > 0), TypeError, "T must be .* not an array of bool"),
    "rho with None": (lambda: evaluator.evaluate(OPACITY, [1e-9, None], 1e4), TypeError, "rho must be .* not list"),
    "shapes do not broadcast": (lambda: evaluator.evaluate(OPACITY, R23, np.zeros(2)), ValueError, r"rho with shape \(2, 3\) and T with shape \(2,\) do not broadcast"),
    "obj not an opacity": (lambda: evaluator.evaluate(3, R23, T23), TypeError, "expected an opacity object"),
    "out of another shape": (lambda: evaluator.evaluate(OPACITY, R23, 1e5, out=(np.zeros((2, 3)), np.zeros(6), np.zeros((2, 3)))), ValueError, r"out\[1\] has shape \(6,\), but the inputs have shape \(2, 3\)"),
    "out float32": (lambda: evaluator.evaluate(OPACITY, R23, T23, out=(np.zeros((2, 3), np.float32),) + (np.zeros((2, 3)),) * 2), TypeError, r"out\[0\] must hold C doubles"),
    "out is rho": (lambda: evaluator.evaluate(OPACITY, R23, T23, out=(np.zeros((2, 3)), R23, np.zeros((2, 3)))), ValueError, r"out\[1\] overlaps rho"),
    "out by position": (lambda: evaluator.evaluate(OPACITY, R23, T23, (np.zeros((2, 3)),) * 3), TypeError, "takes 3 positional arguments but 4 were given"),
}  # fmt: skip


@pytest.mark.parametrize("case", BAD_CALLS)
def test_bad_input_gets_a_clear_error(case):
    call, error, message = BAD_CALLS[case]
    with pytest.raises(error, match=message):
        call()


# --- keyword names ---------------------------------------------------------------

LOG_T, LOG_RHO = math.log(1e5), math.log(1e-9)

# function, parameter names after obj, values
BY_NAME = {
    "opacity": (evaluator.opacity, ("rho", "T"), (1e-9, 1e5)),
    "log_opacity": (evaluator.log_opacity, ("log_T", "log_rho"), (LOG_T, LOG_RHO)),
    "dlogkappa_dlogrho": (evaluator.dlogkappa_dlogrho, ("log_T", "log_rho"), (LOG_T, LOG_RHO)),
    "dlogkappa_dlogT": (evaluator.dlogkappa_dlogT, ("log_T", "log_rho"), (LOG_T, LOG_RHO)),
    "evaluate": (evaluator.evaluate, ("rho", "T"), (R23, 1e5)),
    "evaluate, C layer": (_evaluator.evaluate, ("rho", "T"), (R23, 1e5)),
}


@pytest.mark.parametrize("name", BY_NAME)
def test_every_function_takes_its_arguments_by_name(name):
    function, (first, second), (x, y) = BY_NAME[name]
    expected = bits(function(OPACITY, x, y))
    assert np.array_equal(bits(function(obj=OPACITY, **{second: y, first: x})), expected)
    assert np.array_equal(bits(function(OPACITY, x, **{second: y})), expected)
    with pytest.raises(TypeError, match=f"'{first}'|takes at most 3 arguments"):
        function(OPACITY, x, **{first: x, second: y})


def test_a_swapped_pair_by_name_is_no_swap():
    # ln T first by position; by name the order of the keywords is irrelevant.
    by_name = evaluator.log_opacity(OPACITY, log_rho=LOG_RHO, log_T=LOG_T)
    assert (
        by_name
        == evaluator.log_opacity(OPACITY, LOG_T, LOG_RHO)
        != evaluator.log_opacity(OPACITY, LOG_RHO, LOG_T)
    )


# --- Ctrl-C ----------------------------------------------------------------------


@pytest.fixture
def replaced():
    probe = pytest.importorskip("_sorvanith_testing._opacity_probe")
    obj = probe.ReplacedLogOpacity(KramersFFESOpacity(0.7, 0.02).kappa0)
    obj.replacement = 1.5
    return obj


@pytest.fixture
def default_sigint():
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


CALLS_PER_POINT = 3  # kappa and both derivatives each call _log_opacity once


def interrupt_during_point(obj, point):
    """Makes SIGINT pending during the first entry call of `point` (from 0)."""
    obj.interrupt_at = obj.calls + CALLS_PER_POINT * point + 1


def test_ctrl_c_stops_a_long_call_within_a_few_thousand_points(replaced, default_sigint):
    count = 10**7
    rho = np.full(count, 1e-9)
    out = tuple(np.full(count, -7.0) for _ in range(3))
    pressed = 3_000_123
    interrupt_during_point(replaced, pressed)
    with pytest.raises(KeyboardInterrupt) as raised:
        evaluator.evaluate(replaced, rho, 1e5, out=out)
    assert replaced.calls % CALLS_PER_POINT == 0
    done = replaced.calls // CALLS_PER_POINT
    assert pressed < done <= pressed + SIGNAL_CHECK_INTERVAL
    assert raised.value.__notes__ == [
        f"interrupted before point {done} of {count}: points 0 to {done - 1} (C order) are written"
    ]
    # The filled part is the points before `done`; the rest is untouched.
    replaced.interrupt_at = 0
    for filled, column in zip(out, evaluator.evaluate(replaced, rho[:done], 1e5)):
        assert np.array_equal(bits(filled[:done]), bits(column))
        assert (filled[done:] == -7.0).all()


def test_the_same_holds_with_new_outputs_of_several_axes(replaced, default_sigint):
    interrupt_during_point(replaced, 5)
    with pytest.raises(KeyboardInterrupt) as raised:
        evaluator.evaluate(replaced, np.full((100, 100), 1e-9), [1e4] * 100)
    # NumPy hands the loop a row of 100 points at a time here; signals are
    # looked at once a signal-check interval of points is written.
    [(done, last)] = re.findall(
        r"^interrupted before point (\d+) of 10000: points 0 to (\d+) \(C order\) are written$",
        raised.value.__notes__[0],
    )
    assert 5 < int(done) <= SIGNAL_CHECK_INTERVAL + 100 and int(last) == int(done) - 1
    assert replaced.calls == CALLS_PER_POINT * int(done)


NOTE = re.compile(r"^interrupted before point (\d+) of (\d+): points 0 to (-?\d+) \(C order\) are written$")


def written_points(note, count):
    """The point a true note says the call stopped before."""
    done, of, last = map(int, NOTE.match(note).groups())
    assert (of, last) == (count, done - 1)
    return done


# Layouts NumPy writes through buffers of its own, in chunks, when the
# iteration is in C order.
LAYOUTS = {
    "Fortran-ordered": lambda shape: np.asfortranarray(np.full(shape, -7.0)),
    "every other column": lambda shape: np.full((shape[0], 2 * shape[1]), -7.0)[:, ::2],
    "transposed": lambda shape: np.full(shape[::-1], -7.0).T,
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_the_interrupt_note_is_true_for_an_out_that_numpy_buffers(replaced, default_sigint, layout):
    shape = (300, 300)
    out = tuple(LAYOUTS[layout](shape) for _ in range(3))
    interrupt_during_point(replaced, 40_000)
    with pytest.raises(KeyboardInterrupt) as raised:
        evaluator.evaluate(replaced, np.full(shape, 1e-9), 1e5, out=out)
    done = written_points(raised.value.__notes__[0], 90_000)
    replaced.interrupt_at = 0
    for filled, column in zip(out, evaluator.evaluate(replaced, np.full(done, 1e-9), 1e5)):
        in_c_order = filled.ravel(order="C")
        assert np.array_equal(bits(in_c_order[:done]), bits(column))
        assert (in_c_order[done:] == -7.0).all()


def test_a_second_ctrl_c_while_the_note_is_written_keeps_the_note(replaced):
    # Python code looks at signals on entering a Python function and after a
    # C function returns.  The profile hook raises a second KeyboardInterrupt
    # at the first such place in the evaluator after the first one stopped
    # the call, as a second Ctrl-C at the worst moment would.
    def pressed_again(frame, event, arg):
        if event in ("call", "c_return") and frame.f_code.co_filename == evaluator.__file__:
            sys.setprofile(None)
            raise KeyboardInterrupt("pressed again")

    def pressed(signum, frame):
        sys.setprofile(pressed_again)
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, pressed)
    try:
        interrupt_during_point(replaced, 10)
        with pytest.raises(KeyboardInterrupt, match="^pressed again$") as raised:
            evaluator.evaluate(replaced, np.full(3 * SIGNAL_CHECK_INTERVAL, 1e-9), 1e5)
    finally:
        sys.setprofile(None)
        signal.signal(signal.SIGINT, previous)
    first = raised.value.__context__
    assert type(first) is KeyboardInterrupt and len(first.__notes__) == 1
    assert 0 < written_points(first.__notes__[0], 3 * SIGNAL_CHECK_INTERVAL) <= SIGNAL_CHECK_INTERVAL


class InterruptedCall:
    """An evaluation stopped by Ctrl-C, for assert_no_block_leak."""

    def __init__(self, obj):
        self.obj = obj
        self.rho = np.full(2 * SIGNAL_CHECK_INTERVAL, 1e-9)

    def run_quietly(self):
        interrupt_during_point(self.obj, 3)
        try:
            evaluator.evaluate(self.obj, self.rho, 1e5)
        except KeyboardInterrupt:
            pass
        else:
            raise AssertionError("not interrupted")


def test_an_interrupted_call_leaks_nothing(replaced, default_sigint):
    call = InterruptedCall(replaced)
    # Shorter rounds, as each call evaluates two signal-check intervals, and
    # more of them: on a loaded machine this path's block count wanders by a
    # few dozen blocks in some rounds (the interpreter's own bookkeeping of
    # the interrupt; one Python thread only), never in all of them.
    assert_no_block_leak(call, warmup=500, length=1000, rounds=8)


# --- without NumPy -----------------------------------------------------------------

WITHOUT_NUMPY = """
import array, sys
sys.modules["numpy"] = None  # every import of numpy fails
from sorvanith.radiation.opacity import _evaluator, evaluator
from sorvanith import KramersBFESOpacity
assert evaluator.opacity(KramersBFESOpacity(0.7, 0.02), 1e-9, 1e4) == _evaluator.opacity(KramersBFESOpacity(0.7, 0.02), 1e-9, 1e4)
kappa, by_rho, by_T = evaluator.evaluate(KramersBFESOpacity(0.7, 0.02), array.array("d", [1e-9, 1e-3]), 1e4)
print(type(kappa).__name__, *[v.hex() for column in (kappa, by_rho, by_T) for v in column])
"""


def test_without_numpy_buffers_and_floats_work_as_before():
    result = subprocess.run(
        [sys.executable, "-c", WITHOUT_NUMPY], capture_output=True, text=True, check=False
    )
    assert result.returncode == 0, result.stderr
    kind, *values = result.stdout.split()
    assert kind == "memoryview"
    here = evaluator.evaluate(OPACITY, np.array([1e-9, 1e-3]), 1e4)
    assert values == [value.hex() for column in here for value in column.tolist()]
