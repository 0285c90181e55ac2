"""TabulatedOpacity as Python users meet it: construction and its checks,
immutability, equality, hashing and pickling by its table, the methods with
NumPy's invalid-value handling where the table says nothing, holds(), the
arrays the evaluator takes, and two tables blended into one."""

import copy
import math
import pickle
import warnings

import numpy as np
import pytest
from tabulated_support import LN10, logs_of, one_sided_limits, rough_table, values_at

import sorvanith
from sorvanith.radiation.opacity import _evaluator, _ufuncs, evaluator
from sorvanith.radiation.opacity.grey_opacity import rosseland
from sorvanith.radiation.opacity.grey_opacity.rosseland import TabulatedOpacity
from sorvanith.radiation.opacity.grey_opacity.rosseland._tabulated import C_TabulatedOpacity

LOG10_T = np.linspace(3.0, 8.0, 11)
LOG10_R = np.linspace(-8.0, 1.0, 19)
TABLE = rough_table(LOG10_T, LOG10_R)
TABLE[0, :2] = np.nan


@pytest.fixture
def law():
    return TabulatedOpacity.from_grid(LOG10_T, LOG10_R, TABLE)


def test_the_public_class_is_exported_and_has_the_extension_types_results(law):
    assert sorvanith.TabulatedOpacity is rosseland.TabulatedOpacity is TabulatedOpacity
    assert isinstance(law, C_TabulatedOpacity)
    assert TabulatedOpacity.__module__ == "sorvanith.radiation.opacity.grey_opacity.rosseland"
    plain = C_TabulatedOpacity(LOG10_T, LOG10_R, TABLE)
    for function in (evaluator.log_opacity, evaluator.dlogkappa_dlogrho, evaluator.dlogkappa_dlogT):
        assert function(law, 5.1 * LN10, -4.0) == function(plain, 5.1 * LN10, -4.0)
    np.testing.assert_array_equal(law.log10_kappa, TABLE)


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        (
            (LOG10_T[::-1], LOG10_R, TABLE),
            ValueError,
            "log10_T must be finite and strictly increasing; node 1",
        ),
        ((LOG10_T, [1.0], TABLE[:, :1]), ValueError, "log10_R needs at least two nodes, got 1"),
        ((LOG10_T, LOG10_R, TABLE.T), ValueError, r"log10_kappa must have the shape \(11, 19\)"),
        ((LOG10_T, LOG10_R, np.where(TABLE > 1.0, np.inf, TABLE)), ValueError, "infinite at"),
        ((LOG10_T, LOG10_R, np.full(TABLE.shape, np.nan)), ValueError, "no cell without a blank corner"),
        ((LOG10_T, LOG10_R, TABLE[0]), ValueError, "log10_kappa must have 2 dimensions, got 1"),
        ((LOG10_T, LOG10_R, "table"), TypeError, "log10_kappa must be a number or an array of real numbers"),
        ((LOG10_T.astype(complex), LOG10_R, TABLE), TypeError, "log10_T must be"),
    ],
)
def test_bad_tables_are_refused_with_clear_messages(arguments, error, message):
    with pytest.raises(error, match=message):
        TabulatedOpacity(*arguments)


def test_the_object_is_immutable_and_keeps_a_copy_of_its_table(law):
    given = TABLE.copy()
    made = TabulatedOpacity(LOG10_T, LOG10_R, given)
    given[3, 3] = 99.0
    assert made == law
    with pytest.raises(ValueError, match="read-only"):
        made.log10_kappa[3, 3] = 99.0
    for action in (lambda: setattr(made, "log10_T", LOG10_T), lambda: object.__setattr__(made, "_table", ())):
        with pytest.raises(AttributeError):
            action()


def test_equality_hashing_and_pickling_go_by_the_table(law):
    same = TabulatedOpacity(list(LOG10_T), LOG10_R, np.where(TABLE == 0.0, -0.0, TABLE))
    other = TabulatedOpacity(LOG10_T, LOG10_R, TABLE + 0.001)
    assert law == same and hash(law) == hash(same) and law != other
    for copied in (pickle.loads(pickle.dumps(law)), copy.deepcopy(law), copy.copy(law)):
        assert copied == law and type(copied) is TabulatedOpacity
        assert evaluator.evaluate(copied, 1e-6, 1e5) == evaluator.evaluate(law, 1e-6, 1e5)
    assert "11 x 19 nodes" in repr(law) and "2 blank" in repr(law)


def test_the_extension_type_itself_refuses_pickling():
    with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
        pickle.dumps(C_TabulatedOpacity(LOG10_T, LOG10_R, TABLE))


# (rho, T) where the table has no value: above its temperatures, beyond its
# densities, in a cell with a blank corner (log10 T 3.1, log10 R -7.9).
NO_VALUE = {
    "above its temperatures": (1e-6, 1e9),
    "beyond its densities": (1e3, 1e4),
    "in a blank cell": (10.0 ** (-7.9 + 3.0 * 3.1 - 18.0), 10.0**3.1),
}
INSIDE = (1e-6, 1e5)


def logs(rho, T):
    return math.log(T), math.log(rho)


def after_inside(value, inside, count=1):
    """`count` points at the inside value, then `value`: the last point is the one looked at."""
    return np.append(np.full(count, inside), value)


def dask_chunk(function, law, rho, T):
    da = pytest.importorskip("dask.array")
    lazy = function(law, da.from_array(after_inside(rho, INSIDE[0]), chunks=2), after_inside(T, INSIDE[1]))
    return lazy.compute(scheduler="synchronous")


def data_array(value):
    return pytest.importorskip("xarray").DataArray(value, dims="zone")


# id: (the function NumPy's message names, or None for the silent C layer;
# a call of `law` at (rho, T), whose result's last point is (rho, T))
CALLS = {
    "evaluator, two numbers": ("opacity", lambda law, rho, T: evaluator.opacity(law, rho, T)),
    "evaluator, logarithms": ("log_opacity", lambda law, rho, T: evaluator.log_opacity(law, *logs(rho, T))),
    "evaluator, by ln rho": (
        "dlogkappa_dlogrho",
        lambda law, rho, T: evaluator.dlogkappa_dlogrho(law, *logs(rho, T)),
    ),
    "evaluator, by ln T": (
        "dlogkappa_dlogT",
        lambda law, rho, T: evaluator.dlogkappa_dlogT(law, *logs(rho, T)),
    ),
    "evaluator, evaluate": ("evaluate", lambda law, rho, T: evaluator.evaluate(law, rho, T)),
    "small call": (
        "opacity",
        lambda law, rho, T: evaluator.opacity(law, after_inside(rho, INSIDE[0]), after_inside(T, INSIDE[1])),
    ),
    "array call, threads": (
        "evaluate",
        lambda law, rho, T: evaluator.evaluate(
            law, after_inside(rho, INSIDE[0], 5000), after_inside(T, INSIDE[1], 5000), threads=2
        ),
    ),
    "array call, grid": (
        "log_opacity",
        lambda law, rho, T: evaluator.log_opacity(
            law, np.log(after_inside(T, INSIDE[1]))[:, None], np.log(after_inside(rho, INSIDE[0], 599))
        ),
    ),
    "ufunc path": (  # byte-swapped inputs: NumPy casts them in its buffers
        "opacity",
        lambda law, rho, T: evaluator.opacity(
            law, after_inside(rho, INSIDE[0]).astype(">f8"), after_inside(T, INSIDE[1]).astype(">f8")
        ),
    ),
    "the ufunc itself": (
        "dlogkappa_dlogT",
        lambda law, rho, T: _ufuncs.dlogkappa_dlogT(
            _ufuncs._object_operand(law),
            np.log(after_inside(T, INSIDE[1])),
            np.log(after_inside(rho, INSIDE[0])),
            1,
        ),
    ),
    "masked array": (
        "opacity",
        lambda law, rho, T: evaluator.opacity(
            law, np.ma.masked_array(after_inside(rho, INSIDE[0]), [True, False]), T
        ),
    ),
    "Dask chunk": ("opacity", lambda law, rho, T: dask_chunk(evaluator.opacity, law, rho, T)),
    "xarray": ("evaluate", lambda law, rho, T: law.evaluate(data_array([rho]), data_array([T]))),
    "method, opacity": ("opacity", lambda law, rho, T: law.opacity(rho, T)),
    "method, log_opacity": (
        "log_opacity",
        lambda law, rho, T: law.log_opacity(log_rho=math.log(rho), log_T=math.log(T)),
    ),
    "method, by ln rho": (
        "dlogkappa_dlogrho",
        lambda law, rho, T: law.dlogkappa_dlogrho(log_rho=math.log(rho), log_T=math.log(T)),
    ),
    "method, by ln T": (
        "dlogkappa_dlogT",
        lambda law, rho, T: law.dlogkappa_dlogT(log_rho=math.log(rho), log_T=math.log(T)),
    ),
    "method, evaluate": ("evaluate", lambda law, rho, T: law.evaluate(after_inside(rho, INSIDE[0]), T)),
    "C layer": (None, lambda law, rho, T: _evaluator.evaluate(law, rho, T)),
}


def last_point(result):
    first = result[0] if isinstance(result, tuple) else result
    return np.ravel(np.asarray(first))[-1]


@pytest.mark.parametrize("where", [*NO_VALUE, "inside"])
@pytest.mark.parametrize("case", CALLS)
def test_where_the_table_has_no_value_every_path_gives_nan_with_numpys_invalid_value_handling_once(
    law, case, where
):
    name, call = CALLS[case]
    rho, T = NO_VALUE.get(where, INSIDE)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call(law, rho, T)
    said = [str(warning.message) for warning in caught]
    if where == "inside":
        assert said == [] and np.isfinite(last_point(result))
        return
    assert np.isnan(last_point(result))
    if name is None:
        assert said == []
        return
    assert said == [f"invalid value encountered in {name}"]
    with np.errstate(invalid="raise"), pytest.raises(FloatingPointError):
        call(law, rho, T)
    with np.errstate(invalid="ignore"), warnings.catch_warnings():
        warnings.simplefilter("error")
        call(law, rho, T)
    assert not law.holds(rho, T)


def test_holds_is_false_outside_the_table_in_blank_cells_and_for_invalid_inputs(law):
    log_T, log_rho = logs_of([5.0, 3.1, 5.0, 9.0], [-3.0, -7.9, -3.0, -3.0])
    rho, T = np.exp(log_rho), np.exp(log_T)
    rho[2] = -1.0
    np.testing.assert_array_equal(law.holds(rho, T), [True, False, False, False])


def test_arrays_of_the_other_laws_kinds_pass_through(law):
    xarray = pytest.importorskip("xarray")
    rho = xarray.DataArray([1e-6, 1e-4], dims="zone")
    T = xarray.DataArray([1e5, 2e5], dims="zone")
    kappa = law.opacity(rho, T)
    assert isinstance(kappa, xarray.DataArray) and kappa.dims == ("zone",)
    np.testing.assert_array_equal(kappa.values, law.opacity(rho.values, T.values))
    da = pytest.importorskip("dask.array")
    lazy = law.opacity(da.from_array(rho.values, chunks=1), da.from_array(T.values, chunks=1))
    np.testing.assert_array_equal(lazy.compute(), kappa.values)


def test_a_blend_is_one_table_with_continuous_derivatives():
    low_T, high_T = np.linspace(2.7, 4.5, 37), np.linspace(3.75, 8.7, 100)
    low = TabulatedOpacity(low_T, LOG10_R, rough_table(low_T, LOG10_R, seed=1) + 0.3)
    high = TabulatedOpacity(high_T, LOG10_R, rough_table(high_T, LOG10_R, seed=2))
    blend = TabulatedOpacity.blend(low, high, (3.8, 3.9))
    assert blend.log10_T[0] == 2.7 and blend.log10_T[-1] == 8.7
    # Each table's values at the nodes outside the range; its derivatives too
    # far from it (the splines through the nodes feel the other table nearby).
    for log10_T, source in ((3.0, low), (3.75, low), (3.95, high), (6.0, high)):
        assert abs(values_at(blend, log10_T, -3.0)[0] - values_at(source, log10_T, -3.0)[0]) <= 1e-12
    for log10_T, source in ((3.0, low), (6.0, high)):
        np.testing.assert_allclose(
            values_at(blend, log10_T, -3.0), values_at(source, log10_T, -3.0), atol=1e-6
        )
    # Within the range, between the two, and smooth across every line there.
    inside = values_at(blend, 3.85, -3.0)[0]
    assert min(values_at(low, 3.85, -3.0)[0], values_at(high, 3.85, -3.0)[0]) <= inside
    assert inside <= max(values_at(low, 3.85, -3.0)[0], values_at(high, 3.85, -3.0)[0])
    for line in blend.log10_T[(blend.log10_T > 3.7) & (blend.log10_T < 4.0)]:
        for output in (1, 2):
            below, above = one_sided_limits(lambda x: values_at(blend, x, -2.7)[output], line)
            assert abs(above - below) <= 1e-9


@pytest.mark.parametrize(
    ("log10_T_range", "message"),
    [((3.9, 3.8), "must rise"), ((3.0, 3.9), "where both tables have rows"), ((3.8, math.nan), "two finite")],
)
def test_a_blend_range_outside_both_tables_is_refused(law, log10_T_range, message):
    low = TabulatedOpacity(
        np.linspace(2.7, 4.5, 10), LOG10_R, rough_table(np.linspace(2.7, 4.5, 10), LOG10_R)
    )
    high = TabulatedOpacity(
        np.linspace(3.75, 8.0, 10), LOG10_R, rough_table(np.linspace(3.75, 8.0, 10), LOG10_R)
    )
    with pytest.raises(ValueError, match=message):
        TabulatedOpacity.blend(low, high, log10_T_range)
    with pytest.raises(TypeError, match="high must be a TabulatedOpacity"):
        TabulatedOpacity.blend(low, "table")
