"""Differential fuzzing, with hypothesis, of the calls whose objects or array
types go their own ways: the ufuncs over object arrays whose entries run
Python code, the law objects' methods, masked arrays, xarray DataArrays and
Dask arrays, and astropy Quantities given as out=.

Object arrays: each point's object is a law (the fast path) or a
ReplacedLogOpacity (the test probe) whose _log_opacity calls Python code
first: it counts, re-enters the evaluator, replaces the array's references to
itself by a twin (so that the array no longer holds it while its span runs),
or raises at a given call.  Every call gives per-point results (a twin's are
its original's), or the raising entry's error after exactly that many calls
of it: each entry runs once a point.  Under the sanitizer build or the debug
allocator an object used after the array dropped it shows as a report or as
other values.

The array types: each result has the bits of the plain NumPy call on the same
values, with the mask, coordinates or laziness kept.  An out= Quantity in its
result's unit is filled with those bits and returned as itself; one in any
other unit is refused before anything is written.
"""

import math

import pytest
from hypothesis import HealthCheck, Phase, given, settings
from hypothesis import strategies as st
from reliability_support import CAMPAIGN, record_figures

from sorvanith import KramersBFESOpacity, KramersESOpacity, PowerLawESOpacity
from sorvanith.radiation.opacity import _evaluator, evaluator

np = pytest.importorskip("numpy")
hnp = pytest.importorskip("hypothesis.extra.numpy")
probe = pytest.importorskip("_sorvanith_testing._opacity_probe")
_ufuncs = pytest.importorskip("sorvanith.radiation.opacity._ufuncs")

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

EXAMPLES = 10_000 if CAMPAIGN else 100


def fuzz(examples):
    return settings(
        max_examples=examples,
        deadline=None,
        derandomize=not CAMPAIGN,
        database=None,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
        phases=[phase for phase in Phase if phase is not Phase.explain],  # as test_array_fuzz
    )


outcomes = {
    "object arrays": 0,
    "entry errors": 0,
    "methods": 0,
    "masked": 0,
    "xarray": 0,
    "dask": 0,
    "out quantities": 0,
    "out refusals": 0,
}

LAWS = [KramersBFESOpacity(0.7, 0.02), KramersESOpacity(4.34e25), PowerLawESOpacity(1e20, 1.0, -2.5)]
KAPPA0 = 3.68e22

# name: (its inputs are logarithms, the C layer's scalar calls giving its outputs)
UFUNCS = {
    "evaluate": (False, ("opacity", "dlogkappa_dlogrho", "dlogkappa_dlogT")),
    "opacity": (False, ("opacity",)),
    "log_opacity": (True, ("log_opacity",)),
    "dlogkappa_dlogrho": (True, ("dlogkappa_dlogrho",)),
    "dlogkappa_dlogT": (True, ("dlogkappa_dlogT",)),
}
BEHAVIOURS = ["plain", "counts", "re-enters", "drops", "raises"]  # of a ReplacedLogOpacity


def replaced(replacement):
    obj = probe.ReplacedLogOpacity(KAPPA0)
    obj.replacement = replacement
    return obj


class Slot:
    """One object of the array as drawn: what it is and what it does."""

    def __init__(self, behaviour, replacement, law):
        self.behaviour = behaviour
        self.obj = law if behaviour == "law" else replaced(replacement)
        self.twin = self.obj if behaviour == "law" else replaced(replacement)  # what gives its values
        self.raise_at = 0
        self.calls = [0]  # of its _log_opacity, counted by its callback


def arm(slot, objects):
    """Gives `slot`'s object its behaviour, over the array `objects`.  The
    callback holds no reference to the object itself: once the array lets it
    go, only the running call holds it."""
    if slot.behaviour in ("law", "plain"):
        return
    calls, target, twin = slot.calls, id(slot.obj), slot.twin

    def entry_code():
        calls[0] += 1
        if slot.behaviour == "re-enters":
            evaluator.log_opacity(LAWS[0], np.full(3, 9.0), -20.0)
        elif slot.behaviour == "drops":
            for index in np.ndindex(objects.shape):
                if id(objects[index]) == target:
                    objects[index] = twin
        elif slot.behaviour == "raises" and calls[0] == slot.raise_at:
            raise ValueError("the entry refuses")

    slot.obj.callback = entry_code


@st.composite
def object_calls(draw):
    shape = draw(hnp.array_shapes(min_dims=1, max_dims=2, min_side=1, max_side=6))
    kinds = st.sampled_from(["law", *BEHAVIOURS])
    slots = [
        Slot(draw(kinds), draw(st.sampled_from([-3.0, 0.5, 2.0])), draw(st.sampled_from(LAWS)))
        for _ in range(draw(st.integers(1, 4)))
    ]
    choice = draw(hnp.arrays(np.int64, shape, elements=st.integers(0, len(slots) - 1)))
    name = draw(st.sampled_from(sorted(UFUNCS)))
    logarithmic = UFUNCS[name][0]
    values = st.floats(-25.0, 20.0) if logarithmic else st.floats(1e-12, 1e9)
    first = draw(hnp.arrays(np.float64, draw(st.sampled_from([shape, shape[-1:], ()])), elements=values))
    second = draw(hnp.arrays(np.float64, draw(st.sampled_from([shape, ()])), elements=values))
    for slot in slots:
        if slot.behaviour == "raises":
            slot.raise_at = draw(st.integers(1, 2 * int(np.prod(shape))))
    return name, slots, choice, first, second, draw(st.sampled_from([0, 1, 3]))


def expected_outputs(name, slots, choice, first, second):
    """Per point, by the C layer's scalar calls on each point's twin."""
    shape = choice.shape
    first, second = np.broadcast_to(first, shape), np.broadcast_to(second, shape)
    columns = UFUNCS[name][1]
    results = np.empty((len(columns), *shape))
    for index in np.ndindex(*shape):
        obj = slots[choice[index]].twin
        x, y = float(first[index]), float(second[index])
        for column, scalar in enumerate(columns):
            if scalar in ("opacity", "log_opacity") or UFUNCS[name][0]:
                results[(column, *index)] = getattr(_evaluator, scalar)(obj, x, y)
            else:  # evaluate's derivatives from ln T, ln rho
                results[(column, *index)] = getattr(_evaluator, scalar)(obj, math.log(y), math.log(x))
    return results


@fuzz(EXAMPLES)
@given(object_calls())
def test_object_arrays_whose_entries_run_python_give_per_point_results(call):
    name, slots, choice, first, second, threads = call
    expected = expected_outputs(name, slots, choice, first, second)  # before any object is armed
    objects = np.empty(choice.shape, object)
    for index in np.ndindex(*choice.shape):
        objects[index] = slots[choice[index]].obj
    for slot in slots:
        arm(slot, objects)
        slot.obj = None  # from here the array holds them
    raising = [slot for slot in slots if slot.behaviour == "raises"]
    try:
        got = getattr(_ufuncs, name)(objects, first, second, threads)
    except ValueError as error:
        assert str(error) == "the entry refuses"
        assert [slot for slot in raising if slot.calls[0] == slot.raise_at], "no entry raised"
        outcomes["entry errors"] += 1
        return
    assert all(slot.calls[0] < slot.raise_at for slot in raising), "an entry ran again after raising"
    # Each entry once a point (evaluate's three outputs each call _log_opacity
    # once); a dropped object's later points are its twin's.
    per_point = 3 if name == "evaluate" else 1
    for number, slot in enumerate(slots):
        if slot.behaviour in ("counts", "re-enters", "raises"):
            assert slot.calls[0] == per_point * int(np.count_nonzero(choice == number)), slot.behaviour
    got = got if isinstance(got, tuple) else (got,)
    for column, values in enumerate(got):
        assert np.array_equal(values.view(np.uint64), expected[column].view(np.uint64)), (name, column)
    outcomes["object arrays"] += 1


# --- the methods and the array types ------------------------------------------------

FUNCTIONS = {
    "evaluate": False,
    "opacity": False,
    "log_opacity": True,
    "dlogkappa_dlogrho": True,
    "dlogkappa_dlogT": True,
}


@st.composite
def grids(draw, max_dims=2):
    """(law, function name, first, second): float64 arrays that broadcast."""
    shapes = draw(hnp.mutually_broadcastable_shapes(num_shapes=2, min_dims=1, max_dims=max_dims, max_side=4))
    name = draw(st.sampled_from(sorted(FUNCTIONS)))
    special = st.sampled_from([0.0, -1.0, math.inf, math.nan])
    ordinary = st.floats(-25.0, 20.0) if FUNCTIONS[name] else st.floats(1e-12, 1e9)
    values = st.one_of(ordinary, ordinary, ordinary, special)
    first, second = (draw(hnp.arrays(np.float64, shape, elements=values)) for shape in shapes.input_shapes)
    return draw(st.sampled_from(LAWS)), name, first, second


def plain(law, name, first, second):
    """The results of the public function on plain NumPy arrays, as a tuple."""
    results = getattr(evaluator, name)(law, first, second)
    return results if isinstance(results, tuple) else (results,)


def same(got, want):
    got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
    return got.shape == want.shape and np.array_equal(got.view(np.uint64), want.view(np.uint64))


def as_tuple(results):
    return results if isinstance(results, tuple) else (results,)


@fuzz(EXAMPLES)
@given(grids())
def test_the_methods_give_the_functions_bits(grid):
    law, name, first, second = grid
    method = getattr(law, name)
    # The methods take the logarithms by keyword, the functions (ln T, ln rho).
    got = as_tuple(method(log_T=first, log_rho=second) if FUNCTIONS[name] else method(first, second))
    assert all(same(g, w) for g, w in zip(got, plain(law, name, first, second), strict=True))
    outcomes["methods"] += 1


@fuzz(EXAMPLES)
@given(grids(), st.data())
def test_masked_points_are_left_out_and_the_rest_are_the_plain_bits(grid, data):
    law, name, first, second = grid
    masks = [data.draw(hnp.arrays(bool, a.shape)) for a in (first, second)]
    got = as_tuple(
        getattr(evaluator, name)(
            law, np.ma.masked_array(first, masks[0]), np.ma.masked_array(second, masks[1])
        )
    )
    shape = np.broadcast_shapes(first.shape, second.shape)
    mask = np.broadcast_to(masks[0], shape) | np.broadcast_to(masks[1], shape)
    for g, w in zip(got, plain(law, name, first, second), strict=True):
        assert isinstance(g, np.ma.MaskedArray) and np.array_equal(np.ma.getmaskarray(g), mask)
        assert same(np.where(mask, 0.0, np.ma.getdata(g)), np.where(mask, 0.0, w))
    outcomes["masked"] += 1


@fuzz(max(EXAMPLES // 10, 20))
@given(grids())
def test_data_arrays_and_dask_arrays_give_the_plain_bits(grid):
    law, name, first, second = grid
    xarray = pytest.importorskip("xarray")
    dask_array = pytest.importorskip("dask.array")
    shape = np.broadcast_shapes(first.shape, second.shape)
    dims = [f"axis{k}" for k in range(len(shape))]
    wide = [np.broadcast_to(v, shape) for v in (first, second)]
    want = plain(law, name, first, second)
    labelled = as_tuple(getattr(evaluator, name)(law, *(xarray.DataArray(v, dims=dims) for v in wide)))
    assert all(same(g.values, w) and list(g.dims) == dims for g, w in zip(labelled, want, strict=True))
    outcomes["xarray"] += 1
    lazy = as_tuple(getattr(evaluator, name)(law, *(dask_array.from_array(v, chunks=2) for v in wide)))
    assert all(same(g.compute(scheduler="synchronous"), w) for g, w in zip(lazy, want, strict=True))
    outcomes["dask"] += 1


@fuzz(max(EXAMPLES // 10, 20))
@given(grids(), st.data())
def test_out_quantities_are_filled_in_their_results_unit_or_refused_untouched(grid, data):
    law, name, first, second = grid
    u = pytest.importorskip("astropy.units")
    result_units = [
        u.cm**2 / u.g if output == "opacity" else u.dimensionless_unscaled for output in UFUNCS[name][1]
    ]
    others = [u.m**2 / u.kg, u.percent, u.K]
    units = [data.draw(st.sampled_from([unit, unit, *others])) for unit in result_units]
    shape = np.broadcast_shapes(first.shape, second.shape)
    outs = tuple(np.full(shape, -7.0) * unit for unit in units)
    given_inputs = (first, second)
    want_inputs = (first, second)
    if not FUNCTIONS[name] and data.draw(st.booleans()):
        # Quantity inputs in other units: converted first, as the plain call takes them.
        given_inputs = (first * (u.kg / u.m**3), second * u.K)
        want_inputs = (given_inputs[0].to_value(u.g / u.cm**3), second)
    call = getattr(evaluator, name)
    if all(unit == right for unit, right in zip(units, result_units, strict=True)):
        got = as_tuple(call(law, *given_inputs, out=outs if len(outs) > 1 else outs[0]))
        assert all(g is o for g, o in zip(got, outs, strict=True))
        want = plain(law, name, *want_inputs)
        assert all(same(o.value, w) and o.unit == unit for o, w, unit in zip(outs, want, units, strict=True))
        outcomes["out quantities"] += 1
    else:
        with pytest.raises(TypeError, match="must be a Quantity in"):
            call(law, *given_inputs, out=outs if len(outs) > 1 else outs[0])
        assert all(np.all(o.value == -7.0) for o in outs)
        outcomes["out refusals"] += 1


def test_the_campaign_met_every_kind_of_call():
    """Runs after the fuzz: every kind of call was tried, errors included."""
    record_figures("object_fuzz", {"examples": EXAMPLES, **outcomes})
    assert all(count > 0 for count in outcomes.values()), outcomes
