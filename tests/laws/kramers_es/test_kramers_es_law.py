"""The four fast operations of C_KramersESOpacity, called through the vtable
as other extension modules call them, against the law's exact order of
operations evaluated with the platform's own log and exp (law_oracle)."""

import math

import law_oracle as oracle
import numpy as np
import pytest
from kramers_names import DLOGKAPPA_DLOGRHO_ENTRY, DLOGKAPPA_DLOGT_ENTRY, OPACITY_ENTRY
from law_oracle import DLOGKAPPA_DLOGRHO, DLOGKAPPA_DLOGT, ENTRIES, LOG_OPACITY, OPACITY

from _sorvanith_testing import _opacity_probe as probe
from sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es import C_KramersESOpacity

inf = math.inf
nan = math.nan
FAILING_SITES = {
    OPACITY: OPACITY_ENTRY,
    DLOGKAPPA_DLOGRHO: DLOGKAPPA_DLOGRHO_ENTRY,
    DLOGKAPPA_DLOGT: DLOGKAPPA_DLOGT_ENTRY,
}


call = oracle.entry_results
arguments = oracle.entry_arguments


def mismatches(expected, actual):
    """Indices where two arrays differ in bits (NaN matching any NaN)."""
    expected = np.asarray(expected, dtype=np.float64)
    nan_either = np.isnan(expected) | np.isnan(actual)
    equal = np.where(
        nan_either,
        np.isnan(expected) & np.isnan(actual),
        expected.view(np.uint64) == actual.view(np.uint64),
    )
    return np.flatnonzero(~equal)


def assert_same(expected, actual, what):
    assert oracle.same(expected, actual), f"{what}: expected {expected!r}, got {actual!r}"


def head_entry(exception):
    tb = exception.__traceback__
    return tb.tb_frame.f_code.co_name, tb.tb_frame.f_code.co_filename, tb.tb_lineno


# ---------------------------------------------------------------------------
# Edge cases of the law.  Each row: kappa0, kappa_es, rho, T, and what the
# law promises for (_opacity, _log_opacity, _dlogkappa_dlogrho,
# _dlogkappa_dlogT) where it promises an exact value (None: no such promise).

LOG_ES = oracle.log(0.34)
NAN4 = (nan, nan, nan, nan)


def log_kr(kappa0, rho, T):
    return oracle.log_kramers(oracle.log(kappa0), oracle.log(T), oracle.log(rho))


SCATTERING_ONLY = (oracle.exp(LOG_ES), LOG_ES, 0.0, -0.0)
INFINITE_OPACITY = (inf, inf, nan, nan)

EDGE_CASES = [
    pytest.param(1.0, 0.34, 0.34, 1.0, (None, oracle.log(2.0) + LOG_ES, None, None), id="equal-terms"),
    pytest.param(4e25, 0.34, 0.0, 1e4, SCATTERING_ONLY, id="zero-density"),
    pytest.param(4e25, 0.34, -0.0, 1e4, SCATTERING_ONLY, id="negative-zero-density"),
    pytest.param(4e25, 0.34, 1e-9, inf, SCATTERING_ONLY, id="infinite-temperature"),
    pytest.param(0.0, 0.34, 1e-9, 1e4, SCATTERING_ONLY, id="zero-kappa0"),
    pytest.param(4e25, 0.34, 1e-9, 0.0, INFINITE_OPACITY, id="zero-temperature"),
    pytest.param(4e25, 0.34, inf, 1e4, INFINITE_OPACITY, id="infinite-density"),
    pytest.param(4e25, 0.34, 0.0, 0.0, NAN4, id="zero-density-and-temperature"),
    pytest.param(4e25, 0.34, inf, inf, NAN4, id="infinite-density-and-temperature"),
    pytest.param(4e25, 0.34, -1e-9, 1e4, NAN4, id="negative-density"),
    pytest.param(4e25, 0.34, 1e-9, -1e4, NAN4, id="negative-temperature"),
    pytest.param(4e25, 0.34, nan, 1e4, NAN4, id="nan-density"),
    pytest.param(4e25, 0.34, 1e-9, nan, NAN4, id="nan-temperature"),
    pytest.param(4e25, 0.0, 1e-9, 1e4, (None, log_kr(4e25, 1e-9, 1e4), 1.0, -3.5), id="zero-kappa-es"),
    pytest.param(4e25, 0.0, 0.0, 1e4, NAN4, id="zero-kappa-es-and-density"),
    pytest.param(4e25, 0.34, 1.0, 100.0, (None, log_kr(4e25, 1.0, 100.0), 1.0, -3.5), id="kramers-dominant"),
    pytest.param(
        4e25,
        0.34,
        1e-20,
        1e7,
        (None, LOG_ES, oracle.exp(log_kr(4e25, 1e-20, 1e7) - LOG_ES), None),
        id="scattering-dominant",
    ),
    pytest.param(1.0, 0.34, 1.0, 1e-90, (inf, None, None, None), id="opacity-overflow"),
    pytest.param(-1.0, 0.34, 1e-9, 1e4, NAN4, id="negative-kappa0"),
    pytest.param(nan, 0.34, 1e-9, 1e4, NAN4, id="nan-kappa0"),
    pytest.param(4e25, -0.34, 1e-9, 1e4, NAN4, id="negative-kappa-es"),
    pytest.param(inf, 0.34, 1e-9, 1e4, (inf, inf, nan, nan), id="infinite-kappa0"),
    pytest.param(4e25, inf, 1e-9, 1e4, (inf, inf, 0.0, -0.0), id="infinite-kappa-es"),
]


@pytest.mark.parametrize("release_gil", [False, True], ids=["with-gil", "without-gil"])
@pytest.mark.parametrize("kappa0, kappa_es, rho, T, promised", EDGE_CASES)
def test_edge_case_matches_oracle(kappa0, kappa_es, rho, T, promised, release_gil):
    opacity = C_KramersESOpacity(kappa0, kappa_es)
    for entry in ENTRIES:
        first, second = arguments(entry, [rho], [T])
        out, errors = call(opacity, entry, first, second, release_gil)
        name = oracle.ENTRY_NAMES[entry]
        assert not errors.any(), f"{name} set the error indicator"
        assert_same(oracle.evaluate(entry, kappa0, kappa_es, first[0], second[0]), out[0], name)


@pytest.mark.parametrize("kappa0, kappa_es, rho, T, promised", EDGE_CASES)
def test_edge_case_keeps_the_laws_promise(kappa0, kappa_es, rho, T, promised):
    opacity = C_KramersESOpacity(kappa0, kappa_es)
    for entry, expected in zip(ENTRIES, promised):
        if expected is None:
            continue
        first, second = arguments(entry, [rho], [T])
        out, _ = call(opacity, entry, first, second)
        assert_same(expected, out[0], oracle.ENTRY_NAMES[entry])


def test_dominant_scattering_leaves_a_small_positive_weight():
    opacity = C_KramersESOpacity(4e25, 0.34)
    out, _ = call(opacity, DLOGKAPPA_DLOGRHO, *arguments(DLOGKAPPA_DLOGRHO, [1e-20], [1e7]))
    assert 0.0 < out[0] < 2.0**-53


def test_log_opacity_stays_finite_where_opacity_overflows():
    opacity = C_KramersESOpacity(1.0, 0.34)
    log_kappa, _ = call(opacity, LOG_OPACITY, *arguments(LOG_OPACITY, [1.0], [1e-90]))
    assert 709.79 < log_kappa[0] < inf


@pytest.mark.parametrize("entry", ENTRIES, ids=oracle.ENTRY_NAMES)
def test_successful_call_allocates_nothing(entry):
    opacity = C_KramersESOpacity(4e25, 0.34)
    typical = (1e-9, 1e4) if entry == OPACITY else (oracle.log(1e4), oracle.log(1e-9))
    for first, second in (typical, (0.0, 0.0), (nan, -1.0), (inf, 1e-300)):
        result, allocations = probe.count_allocations(opacity, entry, first, second)
        assert allocations == 0
        assert_same(oracle.evaluate(entry, 4e25, 0.34, first, second), result, oracle.ENTRY_NAMES[entry])


# Every pair of these doubles, on objects made from every pair of parameters
# below, through all four entries: no crash, no error, the oracle's bits.
SPECIAL_DOUBLES = [
    0.0,
    -0.0,
    5e-324,
    -5e-324,
    2.2250738585072014e-308,
    1e-300,
    1.0,
    -1.0,
    1e300,
    1.7976931348623157e308,
    inf,
    -inf,
    nan,
    -nan,
]
SPECIAL_KAPPA0 = [4e25, 0.0, -1.0, 5e-324, inf, nan]
SPECIAL_KAPPA_ES = [0.34, 0.0, -0.34, inf, nan]


@pytest.mark.parametrize("release_gil", [False, True], ids=["with-gil", "without-gil"])
def test_no_double_input_raises_and_all_match_the_oracle(release_gil):
    first = np.repeat(SPECIAL_DOUBLES, len(SPECIAL_DOUBLES))
    second = np.tile(SPECIAL_DOUBLES, len(SPECIAL_DOUBLES))
    for kappa0 in SPECIAL_KAPPA0:
        for kappa_es in SPECIAL_KAPPA_ES:
            opacity = C_KramersESOpacity(kappa0, kappa_es)
            for entry in ENTRIES:
                out, errors = call(opacity, entry, first, second, release_gil)
                assert not errors.any()
                expected = [
                    oracle.evaluate(entry, kappa0, kappa_es, a, b)
                    for a, b in zip(first.tolist(), second.tolist())
                ]
                bad = mismatches(expected, out)
                assert bad.size == 0, (
                    f"{oracle.ENTRY_NAMES[entry]} kappa0={kappa0} kappa_es={kappa_es}: "
                    f"first={first[bad[0]]!r} second={second[bad[0]]!r} "
                    f"expected {expected[bad[0]]!r} got {out[bad[0]]!r}"
                )


# ---------------------------------------------------------------------------
# A deterministic sweep over many decades of rho, T, kappa0 and kappa_es.

SWEEP_OBJECTS = 250
SWEEP_POINTS_PER_OBJECT = 400  # 100,000 points in all


def sweep_inputs(seed=20261222, objects=SWEEP_OBJECTS, points=SWEEP_POINTS_PER_OBJECT):
    """(kappa0, kappa_es, rho, T) groups: two thirds of the points spread over
    wide ranges, one third placed near the crossover of the two terms, where
    the log-sum-exp correction matters most."""
    rng = np.random.default_rng(seed)
    groups = []
    for _ in range(objects):
        kappa0 = 10.0 ** rng.uniform(-10.0, 30.0)
        kappa_es = 10.0 ** rng.uniform(-6.0, 3.0)
        rho = 10.0 ** rng.uniform(-30.0, 12.0, points)
        T = 10.0 ** rng.uniform(-3.0, 12.0, points)
        near = rng.random(points) < 1.0 / 3.0
        gap = rng.uniform(-45.0, 45.0, points)  # ln kappa_KR - ln kappa_es
        log_T_near = (np.log(rho) + math.log(kappa0) - math.log(kappa_es) - gap) / 3.5
        with np.errstate(over="ignore"):
            T = np.where(near, np.exp(log_T_near), T)
        groups.append((kappa0, kappa_es, rho, T))
    return groups


@pytest.fixture(scope="module")
def sweep():
    """Each group with its object and, per entry, the arguments and the
    oracle's results."""
    cases = []
    for kappa0, kappa_es, rho, T in sweep_inputs():
        log_kappa0, log_kappa_es = oracle.parameters(kappa0, kappa_es)
        log_T, log_rho = np.log(T), np.log(rho)
        expected = {entry: np.empty(rho.size) for entry in ENTRIES}
        for i, (r, t, lt, lr) in enumerate(zip(rho.tolist(), T.tolist(), log_T.tolist(), log_rho.tolist())):
            expected[OPACITY][i] = oracle.opacity(log_kappa0, log_kappa_es, r, t)
            log_kr = oracle.log_kramers(log_kappa0, lt, lr)
            log_kappa = oracle.log_opacity(log_kappa0, log_kappa_es, lt, lr)
            w = oracle.exp(log_kr - log_kappa)
            expected[LOG_OPACITY][i] = log_kappa
            expected[DLOGKAPPA_DLOGRHO][i] = w
            expected[DLOGKAPPA_DLOGT][i] = w * (-3.5)
        arguments_by_entry = {
            entry: ((rho, T) if entry == OPACITY else (log_T, log_rho)) for entry in ENTRIES
        }
        cases.append((C_KramersESOpacity(kappa0, kappa_es), kappa0, kappa_es, arguments_by_entry, expected))
    return cases


def test_sweep_spans_both_branches_and_the_crossover(sweep):
    gaps = np.concatenate(
        [
            oracle.log(kappa0) + args[LOG_OPACITY][1] - 3.5 * args[LOG_OPACITY][0] - oracle.log(kappa_es)
            for _, kappa0, kappa_es, args, _ in sweep
        ]
    )
    assert gaps.size >= 100_000
    assert (gaps > 40).sum() > 1000 and (gaps < -40).sum() > 1000
    assert (abs(gaps) < 1).sum() > 500


@pytest.mark.parametrize("release_gil", [False, True], ids=["with-gil", "without-gil"])
@pytest.mark.parametrize("entry", ENTRIES, ids=oracle.ENTRY_NAMES)
def test_sweep_matches_oracle(sweep, entry, release_gil):
    for opacity, kappa0, kappa_es, args, expected in sweep:
        out, errors = call(opacity, entry, *args[entry], release_gil)
        assert not errors.any()
        bad = mismatches(expected[entry], out)
        assert bad.size == 0, (
            f"kappa0={kappa0!r} kappa_es={kappa_es!r} first={args[entry][0][bad[0]]!r} "
            f"second={args[entry][1][bad[0]]!r}: expected {expected[entry][bad[0]]!r}, "
            f"got {out[bad[0]]!r} ({bad.size} mismatches)"
        )


def test_sweep_weights_lie_in_their_bounds(sweep):
    for opacity, _, _, args, expected in sweep:
        w, _ = call(opacity, DLOGKAPPA_DLOGRHO, *args[DLOGKAPPA_DLOGRHO])
        d_log_T, _ = call(opacity, DLOGKAPPA_DLOGT, *args[DLOGKAPPA_DLOGT])
        finite = np.isfinite(expected[LOG_OPACITY])
        assert ((0.0 <= w[finite]) & (w[finite] <= 1.0)).all()
        assert ((-3.5 <= d_log_T[finite]) & (d_log_T[finite] <= 0.0)).all()


# ---------------------------------------------------------------------------
# Threads.

THREADS = 8


@pytest.mark.parametrize("attach", [False, True], ids=["no-thread-state", "released-thread-state"])
@pytest.mark.parametrize("entry", ENTRIES, ids=oracle.ENTRY_NAMES)
def test_eight_threads_without_the_lock_match_one_thread(sweep, entry, attach):
    for opacity, _, _, args, _ in sweep[:10]:
        first, second = (np.ascontiguousarray(a) for a in args[entry])
        alone, _ = call(opacity, entry, first, second)
        together = np.empty(THREADS * first.size)
        pending = probe.call_threads(opacity, entry, first, second, together, THREADS, attach)
        assert pending == [False] * THREADS
        rows = together.reshape(THREADS, first.size)
        for row in rows:
            assert np.array_equal(row.view(np.uint64), alone.view(np.uint64))


def test_log_opacity_needs_neither_the_lock_nor_a_thread_state():
    opacity = C_KramersESOpacity(4e25, 0.34)
    log_T, log_rho = oracle.log(1e4), oracle.log(1e-9)
    result = probe.log_opacity_from_foreign_thread(opacity, log_T, log_rho)
    assert_same(oracle.evaluate(LOG_OPACITY, 4e25, 0.34, log_T, log_rho), result, "_log_opacity")


# ---------------------------------------------------------------------------
# Failure: an error already pending, and a subclass replacing _log_opacity.


@pytest.mark.parametrize("entry", sorted(FAILING_SITES), ids=lambda e: oracle.ENTRY_NAMES[e])
def test_error_left_pending_gives_zero_and_a_traceback_entry(entry):
    opacity = C_KramersESOpacity(4e25, 0.34)
    left_over = RuntimeError("left over by the caller")
    result, pending = probe.call_one(opacity, entry, 2.0, 3.0, left_over)
    assert_same(0.0, result, oracle.ENTRY_NAMES[entry])
    assert pending is left_over
    assert head_entry(pending) == FAILING_SITES[entry]
    assert pending.__traceback__.tb_next is None


def test_log_opacity_ignores_an_error_left_pending():
    opacity = C_KramersESOpacity(4e25, 0.34)
    left_over = RuntimeError("left over by the caller")
    result, pending = probe.call_one(opacity, LOG_OPACITY, 2.0, 3.0, left_over)
    assert_same(oracle.evaluate(LOG_OPACITY, 4e25, 0.34, 2.0, 3.0), result, "_log_opacity")
    assert pending is left_over
    assert pending.__traceback__ is None


@pytest.fixture
def replaced():
    """A C_KramersESOpacity subclass whose own table replaces _log_opacity
    with one that returns `replacement` (or raises ValueError)."""
    opacity = probe.ReplacedLogOpacity(4e25, 0.5)
    opacity.replacement = 3.25
    return opacity


def test_replacement_is_a_kramers_subclass_with_its_own_table(replaced):
    assert isinstance(replaced, C_KramersESOpacity)
    result, pending = probe.call_one(replaced, LOG_OPACITY, 1.0, 2.0)
    assert (result, pending) == (3.25, None)
    assert (replaced.calls, replaced.last_log_T, replaced.last_log_rho) == (1, 1.0, 2.0)


def test_opacity_calls_the_replacement_with_log_T_first(replaced):
    rho, T = 1e-9, 1e4
    result, pending = probe.call_one(replaced, OPACITY, rho, T)
    assert pending is None
    assert_same(oracle.exp(3.25), result, "_opacity")
    assert replaced.calls == 1
    assert_same(oracle.log(T), replaced.last_log_T, "log_T passed on")
    assert_same(oracle.log(rho), replaced.last_log_rho, "log_rho passed on")


@pytest.mark.parametrize(
    "entry, factor",
    [(DLOGKAPPA_DLOGRHO, 1.0), (DLOGKAPPA_DLOGT, -3.5)],
    ids=["_dlogkappa_dlogrho", "_dlogkappa_dlogT"],
)
def test_derivatives_take_ln_kappa_from_the_replacement_and_the_kramers_term_from_the_law(
    replaced, entry, factor
):
    log_T, log_rho = 9.0, -20.0
    result, pending = probe.call_one(replaced, entry, log_T, log_rho)
    assert pending is None
    log_kr = oracle.log_kramers(oracle.log(4e25), log_T, log_rho)
    expected = oracle.exp(log_kr - 3.25)
    if factor != 1.0:
        expected = expected * factor
    assert_same(expected, result, oracle.ENTRY_NAMES[entry])
    assert (replaced.calls, replaced.last_log_T, replaced.last_log_rho) == (1, log_T, log_rho)


@pytest.mark.parametrize("entry", sorted(FAILING_SITES), ids=lambda e: oracle.ENTRY_NAMES[e])
def test_failing_replacement_gives_zero_and_the_operations_traceback_entry(replaced, entry):
    replaced.raises = True
    result, pending = probe.call_one(replaced, entry, 1.0, 2.0)
    assert_same(0.0, result, oracle.ENTRY_NAMES[entry])
    assert isinstance(pending, ValueError)
    assert str(pending) == "replaced _log_opacity refuses"
    assert head_entry(pending) == FAILING_SITES[entry]
    assert pending.__traceback__.tb_next is None
    assert replaced.calls == 1


@pytest.mark.parametrize("entry", sorted(FAILING_SITES), ids=lambda e: oracle.ENTRY_NAMES[e])
def test_failing_replacement_is_reported_without_the_lock_too(replaced, entry):
    replaced.raises = True
    out, errors = call(replaced, entry, np.ones(5), np.ones(5), release_gil=True)
    assert errors.tolist() == [1] * 5
    assert out.view(np.uint64).tolist() == [0] * 5
    assert replaced.calls == 5
