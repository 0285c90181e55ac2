"""Entries that run Python code or fail, through the public functions and the
ufuncs: each entry runs once a point, its own error keeps the note naming
the point, and an object of an object-array operand lives as long as it is
used, whatever the entry's Python code does to the array.

The entries are those of ReplacedLogOpacity (the test probe): a subclass of
C_KramersESOpacity whose _log_opacity counts its calls, may call a Python
callable first, and may raise ValueError.
"""

import collections
import itertools
import math
import sys
import warnings

import pytest
from loading_support import run_in_fresh_interpreter

from sorvanith.radiation.opacity import _evaluator, evaluator

np = pytest.importorskip("numpy")
probe = pytest.importorskip("_sorvanith_testing._opacity_probe")
_ufuncs = pytest.importorskip("sorvanith.radiation.opacity._ufuncs")

KAPPA0 = 3.68e22


def replaced(**attributes):
    obj = probe.ReplacedLogOpacity(KAPPA0)
    obj.replacement = 1.5
    for name, value in attributes.items():
        setattr(obj, name, value)
    return obj


def failing_at(obj, call):
    """Makes `obj`'s _log_opacity raise its own ValueError at its call-th call."""

    def entry_code():
        if obj.calls == call:
            raise ValueError("the entry's own error")

    obj.callback = entry_code


SIX = np.full(6, 1e-9), np.full(6, 1e4)
LOG_SIX = np.full(6, 9.0), np.full(6, -20.0)

# id: a call of six valid points, its function's entry calls per point (each
# output calls _log_opacity once), and the note of a failure at point 1
CALLS = {
    "small call": (lambda obj: evaluator.log_opacity(obj, *LOG_SIX), 1, "(log_T=9.0, log_rho=-20.0)"),
    "small call, three outputs": (lambda obj: evaluator.evaluate(obj, *SIX), 3, "(rho=1e-09, T=10000.0)"),
    "ufunc path": (lambda obj: evaluator.evaluate(obj, *SIX, threads=1), 3, "(rho=1e-09, T=10000.0)"),
    "ufunc path, two axes": (
        lambda obj: evaluator.opacity(obj, np.full((2, 3), 1e-9), [1e4] * 3),
        1,
        "(rho=1e-09, T=10000.0)",
    ),
    "C layer": (lambda obj: _evaluator.evaluate(obj, *SIX), 3, "(rho=1e-09, T=10000.0)"),
}


@pytest.mark.parametrize("case", CALLS)
def test_an_entrys_own_value_error_keeps_its_point_note_and_each_entry_runs_once(case):
    call, per_point, shown = CALLS[case]
    obj = replaced()
    failing_at(obj, per_point + 1)  # point 1's first entry call
    with pytest.raises(ValueError, match="^the entry's own error") as raised:
        call(obj)
    assert raised.value.__notes__ == [f"while evaluating point 1 {shown}"]
    assert obj.calls == per_point + 1  # never run again


@pytest.mark.parametrize(
    "call",
    [
        lambda obj: evaluator.log_opacity(obj, 9.0, -20.0),
        lambda obj: evaluator.log_opacity(obj, np.array([9.0]), np.array([-20.0])),
    ],
    ids=["two numbers", "small call"],
)
def test_a_nan_an_entry_gives_for_valid_inputs_is_its_result_silently_and_the_entry_runs_once(call):
    # Only a law's kernel tells where the law has no value; an object of
    # entries is not asked again, and its NaN is no invalid value.
    obj = replaced(replacement=math.nan)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert math.isnan(float(np.ravel(call(obj))[0]))
    assert obj.calls == 1


def test_a_failing_small_call_is_not_run_again_on_the_ufunc_path():
    obj = replaced(raises=True)
    with pytest.raises(ValueError) as raised:
        _ufuncs._small_call(0, obj, np.full(6, 1e-9), np.full(6, 1e4))
    assert (raised.value.__notes__, obj.calls) == (["while evaluating point 0 (rho=1e-09, T=10000.0)"], 1)


def test_re_entrant_calls_of_a_failing_entry_grow_linearly():
    # Each entry call evaluates the object again, ten frames deep, before the
    # innermost call fails: one entry call per frame, not a doubling per frame.
    obj = replaced()
    depth = []

    def again():
        if len(depth) == 10:
            raise ValueError("deep enough")
        depth.append(None)
        evaluator.opacity(obj, np.full(6, 1e-9), np.full(6, 1e4))

    obj.callback = again
    with pytest.raises(ValueError, match="^deep enough"):
        evaluator.opacity(obj, np.full(6, 1e-9), np.full(6, 1e4))
    assert obj.calls == 11


DROPPING_ENTRY = """
import numpy as np
from _sorvanith_testing import _opacity_probe as probe
from sorvanith.radiation.opacity import _ufuncs

results = {}
for name, ufunc, first, second in [
    ("log_opacity", _ufuncs.log_opacity, 9.0, -20.0),
    ("evaluate", _ufuncs.evaluate, 1e-9, 1e4),
]:
    obj = probe.ReplacedLogOpacity(3.68e22)
    obj.replacement = 2.5
    objects = np.empty(6, object)
    objects[:] = obj

    def drop(objects=objects):
        objects[:] = None  # the array's references go: the span's object with them

    obj.callback = drop
    del obj
    outputs = ufunc(objects, np.full(6, first), np.full(6, second), 1)
    results[name] = [o.tolist() for o in (outputs if isinstance(outputs, tuple) else (outputs,))]
report(**results)
"""


def test_an_entry_that_drops_the_arrays_last_reference_to_its_object():
    # The debug allocator (or ASan) fills freed memory: an object used after
    # the entry freed it would give other values, or crash.
    results = run_in_fresh_interpreter(DROPPING_ENTRY, debug_allocator=True)
    assert results["log_opacity"] == [[2.5] * 6]
    kappa = math.exp(2.5)
    assert results["evaluate"][0] == [kappa] * 6


def test_each_object_of_an_object_array_is_evaluated_by_its_own_entries():
    objects = np.array([replaced(replacement=float(k % 3)) for k in range(9)], dtype=object)
    shared = replaced(replacement=7.0)
    objects[3:6] = shared  # one run of equal objects
    values = _ufuncs.log_opacity(objects, np.full(9, 9.0), np.full(9, -20.0), 1)
    assert values.tolist() == [0.0, 1.0, 2.0, 7.0, 7.0, 7.0, 0.0, 1.0, 2.0]
    assert shared.calls == 3 and all(o.calls == 1 for o in objects[[0, 1, 2, 6, 7, 8]])


FAILING_POINT = 10_000  # past the first of NumPy's buffered chunks


def entry_raising(error, *arguments):
    """Makes the entry raise error(*arguments) at point FAILING_POINT's first call."""

    def arrange(obj, objects, threads, per_point):
        def entry_code():
            if obj.calls == FAILING_POINT * per_point + 1:
                raise error(*arguments)

        obj.callback = entry_code
        return FAILING_POINT * per_point + 1

    return arrange


def no_opacity_object(obj, objects, threads, per_point):
    objects[FAILING_POINT] = "no opacity object"
    return FAILING_POINT * per_point


def negative_thread_count(obj, objects, threads, per_point):
    threads[FAILING_POINT] = -1
    return FAILING_POINT * per_point


# id: (what makes the span of point FAILING_POINT fail, answering how many
# entry calls precede the failure; the exception and its message)
SPAN_FAILURES = {
    "the entry's own error": (
        entry_raising(ValueError, "the entry's own error"),
        ValueError,
        "^the entry's own",
    ),
    "the entry's failed allocation": (entry_raising(MemoryError), MemoryError, "^$"),
    "no opacity object": (no_opacity_object, TypeError, "^expected an opacity object"),
    "a negative thread count": (negative_thread_count, ValueError, "^threads must be"),
}


@pytest.mark.parametrize("failure", SPAN_FAILURES)
@pytest.mark.parametrize("ufunc", [_ufuncs.log_opacity, _ufuncs.evaluate])
def test_a_failing_span_stops_the_ufunc_midway_and_raises(ufunc, failure):
    # float32 inputs make NumPy cast them in buffered chunks, one inner loop
    # call each: the chunk whose span fails must end the ufunc, not only its
    # own loop, with the span's exception.
    arrange, error, message = SPAN_FAILURES[failure]
    obj = replaced()
    first, second = (np.full(30_000, v, np.float32) for v in (1e-9, 1e4))
    objects = np.empty(30_000, object)
    objects[:] = obj
    threads = np.ones(30_000, np.long)
    calls = arrange(obj, objects, threads, ufunc.nout)
    with pytest.raises(error, match=message):
        ufunc(objects, first, second, threads)
    assert obj.calls == calls  # never run again


def test_a_failed_allocation_anywhere_in_a_ufunc_call_raises_memory_error_never_a_result():
    # Allocation k fails (only it, or every one from it on) in a call whose
    # entry allocates at every point: each run ends with the full result or
    # MemoryError, never a result with an error set or a lost exception.  A
    # ufunc of one output: NumPy's own ufuncs of two (np.divmod) lose the
    # MemoryError of their second allocation ("returned NULL without setting
    # an exception"), before any loop runs.
    _testcapi = pytest.importorskip("_testcapi")
    call_dict = pytest.importorskip("_sorvanith_testing._stress_probe").call_dict
    obj = replaced()
    obj.callback = lambda: [0.0] * 64
    objects = np.empty(6, object)
    objects[:] = obj
    arguments = (objects, np.full(6, 1e-9), np.full(6, 1e4), np.array(1, np.long))
    clean = _ufuncs.log_opacity(*arguments)
    outcomes = collections.Counter()
    last = None  # the onwards run's fault points: a clean call allocates fewer
    for onwards in (True, False):
        for k in itertools.count(1):
            sys._getframe()  # this frame exists before the faults start
            _testcapi.set_nomemory(k - 1, 0 if onwards else k)
            try:
                result = call_dict(_ufuncs.log_opacity, arguments, {})
            except BaseException as exc:
                result = exc
            finally:
                _testcapi.remove_mem_hooks()
            if isinstance(result, BaseException):
                assert isinstance(result, MemoryError), repr(result)
                outcomes["memory"] += 1
            else:
                assert np.array_equal(result, clean)
                outcomes["success"] += 1
            if onwards and not isinstance(result, BaseException):
                last = k
                break
            if not onwards and k >= last:
                break
    assert outcomes["memory"] >= 2 * (last - 1)
