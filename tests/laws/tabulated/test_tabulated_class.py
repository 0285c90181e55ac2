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
from sorvanith.radiation.opacity import evaluator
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


# (rho, T) outside the table: above its temperatures, and beyond its densities.
OUTSIDE = [(1e-6, 1e9), (1e3, 1e4)]


@pytest.mark.parametrize("point", OUTSIDE)
def test_outside_the_table_the_methods_give_nan_with_numpys_invalid_value_handling(law, point):
    rho, T = point
    log_T, log_rho = math.log(T), math.log(rho)
    calls = [
        ("opacity", lambda: law.opacity(rho, T)),
        ("opacity", lambda: law.opacity(np.array([1e-6, rho]), np.array([1e5, T]))),
        ("log_opacity", lambda: law.log_opacity(log_rho=log_rho, log_T=log_T)),
        ("dlogkappa_dlogrho", lambda: law.dlogkappa_dlogrho(log_rho=log_rho, log_T=log_T)),
        ("dlogkappa_dlogT", lambda: law.dlogkappa_dlogT(log_rho=log_rho, log_T=log_T)),
        ("evaluate", lambda: law.evaluate(rho, T)),
    ]
    for name, call in calls:
        with pytest.warns(RuntimeWarning, match=f"invalid value encountered in {name}"):
            result = call()
        assert np.isnan(np.ravel(result)[-1])
        with np.errstate(invalid="raise"), pytest.raises(FloatingPointError):
            call()
        with np.errstate(invalid="ignore"), warnings.catch_warnings():
            warnings.simplefilter("error")
            call()
    assert not law.holds(rho, T)


def test_inside_the_table_nothing_is_said(law):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert np.all(np.isfinite(law.evaluate(np.array([1e-6, 1e-4]), np.array([1e5, 1e6]))))
        assert law.holds(1e-6, 1e5) is True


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
