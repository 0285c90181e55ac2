"""Entries that run Python code or fail, through the public functions and the
ufuncs: each entry runs once a point, its own error keeps the note naming
the point, and an object of an object-array operand lives as long as it is
used, whatever the entry's Python code does to the array.

The entries are those of ReplacedLogOpacity (the test probe): a subclass of
C_KramersESOpacity whose _log_opacity counts its calls, may call a Python
callable first, and may raise ValueError.
"""

import math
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


@pytest.mark.parametrize("ufunc", [_ufuncs.log_opacity, _ufuncs.evaluate])
def test_a_failing_span_stops_the_ufunc_midway_and_raises(ufunc):
    # float32 inputs make NumPy cast them in buffered chunks, one inner loop
    # call each: the chunk whose span fails must end the ufunc, not only its
    # own loop.
    obj = replaced()
    per_point = ufunc.nout
    failing_at(obj, 10_000 * per_point + 1)  # point 10000, past the first chunk
    first, second = (np.full(30_000, v, np.float32) for v in (1e-9, 1e4))
    objects = np.empty(30_000, object)
    objects[:] = obj
    with pytest.raises(ValueError, match="^the entry's own error"):
        ufunc(objects, first, second, 1)
    assert obj.calls == 10_000 * per_point + 1
