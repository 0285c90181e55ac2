"""The tabulated law on the bulk call's fast path: the bits of its own
entries called point by point, at every thread count, for every input form
and set of outputs, and taken by the ufuncs and the public functions."""

import numpy as np
import pytest
from bulk_support import SPECIALS, logs, per_point, random_points, same_bits
from consumer_support import C_COMPILER, REPOSITORY, build
from tabulated_support import OPAL_LOG10_R, OPAL_LOG10_T, logs_of, rough_table

from sorvanith.radiation.opacity import _evaluator, evaluator
from sorvanith.radiation.opacity.grey_opacity.rosseland import TabulatedOpacity
from sorvanith.radiation.opacity.grey_opacity.rosseland._tabulated import C_TabulatedOpacity

probe = pytest.importorskip("_sorvanith_testing._opacity_probe")

RANDOM_POINTS = 340_000  # beyond ten slices, so that eight threads all take some


def table():
    log10_kappa = rough_table(OPAL_LOG10_T, OPAL_LOG10_R)
    log10_kappa[:4, :3] = np.nan  # OPAL's blank corners
    log10_kappa[-8:, -2:] = np.nan
    return OPAL_LOG10_T, OPAL_LOG10_R, log10_kappa


OBJECTS = [("class", C_TabulatedOpacity(*table())), ("public class", TabulatedOpacity(*table()))]


@pytest.fixture(scope="module")
def consumer(tmp_path_factory):
    source = REPOSITORY / "tests" / "bulk_call" / "bulk_consumer.c"
    return build("bulk_consumer", source, C_COMPILER, tmp_path_factory.mktemp("bulk"), flags=["-pthread"])


def inputs():
    """(rho, T, ln rho, ln T): every pair of specials, the nodes of the table
    and points on its edges, then random points, in and outside it."""
    grid_T, grid_R = np.meshgrid(OPAL_LOG10_T, OPAL_LOG10_R, indexing="ij")
    node_log_T, node_log_rho = logs_of(grid_T.ravel(), grid_R.ravel())
    rho = np.concatenate([[r for r in SPECIALS for _ in SPECIALS], np.exp(node_log_rho)])
    T = np.concatenate([[t for _ in SPECIALS for t in SPECIALS], np.exp(node_log_T)])
    random_rho, random_T, random_log_rho, random_log_T = random_points(RANDOM_POINTS)
    return (
        np.concatenate([rho, random_rho]),
        np.concatenate([T, random_T]),
        np.concatenate([logs(rho), random_log_rho]),
        np.concatenate([logs(T), random_log_T]),
    )


@pytest.fixture(scope="module", params=OBJECTS, ids=[name for name, _ in OBJECTS])
def case(request):
    obj = request.param[1]
    points = inputs()
    return obj, points, per_point(probe, obj, *points)


def fresh_outputs(count, asked=(True, True, True, True)):
    return tuple(np.full(count, 7.25) if wanted else None for wanted in asked)


@pytest.mark.parametrize("threads", [1, 2, 3, 8])
def test_the_fast_path_gives_the_bits_of_the_entries(consumer, case, threads):
    obj, (rho, T, _, _), reference = case
    outputs = fresh_outputs(len(rho))
    before = _evaluator._fast_path_calls()
    assert consumer.evaluate_many(obj, rho, T, outputs, threads=threads) == (0, len(rho), None)
    assert _evaluator._fast_path_calls() == before + 1
    for got, expected in zip(outputs, reference):
        assert same_bits(got, expected)
    assert np.isnan(reference[0]).any() and np.isfinite(reference[0]).any()  # both kinds of point


@pytest.mark.parametrize("threads", [1, 3])
def test_logarithmic_inputs_give_the_bits_of_the_entries(consumer, case, threads):
    obj, (_, _, log_rho, log_T), reference = case
    outputs = fresh_outputs(len(log_rho), (False, True, True, True))
    result = consumer.evaluate_many(obj, log_rho, log_T, outputs, logarithmic=True, threads=threads)
    assert result == (0, len(log_rho), None)
    for got, expected in zip(outputs[1:], reference[1:]):
        assert same_bits(got, expected)


@pytest.mark.parametrize(
    "asked", [(True, False, False, False), (False, True, False, False), (False, False, True, True)]
)
def test_only_the_outputs_asked_for_are_computed(consumer, case, asked):
    obj, (rho, T, _, _), reference = case
    outputs = fresh_outputs(len(rho), asked)
    assert consumer.evaluate_many(obj, rho, T, outputs)[0] == 0
    for got, expected in zip(outputs, reference):
        assert got is None or same_bits(got, expected)


def test_the_public_functions_and_methods_give_the_bits_of_the_entries(case):
    obj, (rho, T, log_rho, log_T), reference = case
    count = 50_000
    with np.errstate(invalid="ignore"):
        kappa, by_rho, by_T = evaluator.evaluate(obj, rho[:count], T[:count], threads=4)
        log_kappa = evaluator.log_opacity(obj, log_T[:count], log_rho[:count])
    for got, expected in zip((kappa, log_kappa, by_rho, by_T), reference):
        assert same_bits(got, expected[:count])
