"""The law of _power_law_es, kappa = kappa_es + kappa0 rho^a T^b, bit for bit.

Its four operations must give what its own order of operations gives with the
platform's log and exp (power_law_oracle), on a grid of ordinary points and on
the special values, with and without the interpreter lock; with a = 1 and
b = -3.5 they must give the Kramers law's bits; the derivatives are a w and
b w; a failing operation returns 0.0 with its own traceback entry.
"""

import math

import law_oracle
import numpy as np
import power_law_oracle as oracle
import pytest
from law_oracle import ENTRIES, ENTRY_NAMES, LOG_OPACITY, OPACITY
from power_law_names import DLOGKAPPA_DLOGRHO_ENTRY, DLOGKAPPA_DLOGT_ENTRY, OPACITY_ENTRY

from _sorvanith_testing import _opacity_probe as probe
from _sorvanith_testing import _stress_probe
from sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es import C_KramersESOpacity
from sorvanith.radiation.opacity.grey_opacity.rosseland._power_law_es import C_PowerLawESOpacity

inf = math.inf
nan = math.nan


call = law_oracle.entry_results
arguments = law_oracle.entry_arguments


def assert_matches_oracle(parameters, rho, T, release_gil=False):
    opacity = C_PowerLawESOpacity(*parameters)
    for entry in ENTRIES:
        first, second = arguments(entry, rho, T)
        out, errors = call(opacity, entry, first, second, release_gil)
        assert not errors.any(), f"{ENTRY_NAMES[entry]} set the error indicator"
        expected = [oracle.evaluate(entry, *parameters, a, b) for a, b in zip(first, second)]
        wrong = [i for i, (x, y) in enumerate(zip(expected, out)) if not law_oracle.same(x, y)]
        assert not wrong, (ENTRY_NAMES[entry], [(rho[i], T[i], expected[i], out[i]) for i in wrong[:5]])


# kappa0, a, b, kappa_es: laws of the textbooks and others.
LAWS = {
    "kramers": (3.68e22, 1.0, -3.5, 0.34),
    "H-minus": (2.5e-31 * 0.02 / 0.02, 0.5, 9.0, 0.34),
    "molecular": (1e-8, 2.0 / 3.0, 3.0, 0.2),
    "negative exponents": (1e10, -0.25, -1.5, 0.4),
    "no density dependence": (5e20, 0.0, -2.5, 0.34),
    "constant": (0.1, 0.0, 0.0, 0.34),
}
GRID_RHO = [10.0**e for e in np.linspace(-14, 4, 37)]
GRID_T = [10.0**e for e in np.linspace(2.5, 9, 27)]


@pytest.mark.parametrize("release_gil", [False, True], ids=["with-gil", "without-gil"])
@pytest.mark.parametrize("law", LAWS)
def test_a_grid_matches_the_oracle_bit_for_bit(law, release_gil):
    rho = [r for r in GRID_RHO for _ in GRID_T]
    T = [t for _ in GRID_RHO for t in GRID_T]
    assert_matches_oracle(LAWS[law], rho, T, release_gil)


SPECIAL = [0.0, -0.0, 1e-300, 1.0, 1e300, inf, -1.0, nan]
SPECIAL_LAWS = [
    (3.68e22, 1.0, -3.5, 0.34),
    (0.0, 2.0, -1.0, 0.34),
    (1.0, inf, 1.0, 0.34),
    (1.0, 1.0, -inf, 0.34),
    (1.0, nan, 0.5, 0.34),
    (1.0, 0.5, 0.5, 0.0),
    (1.0, 0.5, 0.5, inf),
    (-1.0, 0.5, 0.5, 0.34),
]


@pytest.mark.parametrize("parameters", SPECIAL_LAWS, ids=str)
def test_special_values_match_the_oracle(parameters):
    rho = [r for r in SPECIAL for _ in SPECIAL]
    T = [t for _ in SPECIAL for t in SPECIAL]
    assert_matches_oracle(parameters, rho, T)


@pytest.mark.parametrize("kappa0, kappa_es", [(3.68e22, 0.34), (4.34e25 * 0.034, 0.2), (1.0, 0.0)])
def test_with_a_1_and_b_minus_3_5_it_is_the_kramers_law_bit_for_bit(kappa0, kappa_es):
    power, kramers = C_PowerLawESOpacity(kappa0, 1.0, -3.5, kappa_es), C_KramersESOpacity(kappa0, kappa_es)
    rho = [r for r in GRID_RHO + SPECIAL for _ in GRID_T + SPECIAL]
    T = [t for _ in GRID_RHO + SPECIAL for t in GRID_T + SPECIAL]
    for entry in ENTRIES:
        first, second = arguments(entry, rho, T)
        got, _ = call(power, entry, first, second)
        want, _ = call(kramers, entry, first, second)
        assert [law_oracle.same(x, y) for x, y in zip(got, want)] == [True] * len(rho), ENTRY_NAMES[entry]


def test_the_derivatives_are_the_exponents_times_the_weight():
    a, b = 0.75, -2.25
    opacity = C_PowerLawESOpacity(1e12, a, b, 0.34)
    log_T, log_rho = law_oracle.log(1e5), law_oracle.log(1e-6)
    by_rho = _stress_probe.call(opacity, 2, log_T, log_rho)
    by_T = _stress_probe.call(opacity, 3, log_T, log_rho)
    w = oracle.weight(law_oracle.log(1e12), law_oracle.log(0.34), a, b, log_T, log_rho)
    assert 0.0 < w < 1.0
    assert (by_rho, by_T) == (w * a, w * b)
    # Scattering dominant: w tiny; power law dominant: w exactly 1.
    assert _stress_probe.call(opacity, 2, law_oracle.log(1e9), law_oracle.log(1e-14)) < 1e-10
    assert _stress_probe.call(opacity, 3, law_oracle.log(1e3), law_oracle.log(1e20)) == b


def test_log_opacity_stays_finite_where_opacity_overflows():
    opacity = C_PowerLawESOpacity(1.0, 1.0, -3.5, 0.34)
    (log_kappa,), _ = call(opacity, LOG_OPACITY, *arguments(LOG_OPACITY, [1.0], [1e-90]))
    (kappa,), errors = call(opacity, OPACITY, [1.0], [1e-90])
    assert 709.79 < log_kappa < inf and kappa == inf and not errors.any()


@pytest.mark.parametrize("entry", ENTRIES, ids=ENTRY_NAMES)
def test_a_successful_call_allocates_nothing(entry):
    opacity = C_PowerLawESOpacity(1e12, 0.5, -2.0, 0.34)
    for first, second in ((1e-9, 1e4), (0.0, 0.0), (nan, -1.0), (inf, 1e-300)):
        result, allocations = probe.count_allocations(opacity, entry, first, second)
        assert allocations == 0
        assert law_oracle.same(result, oracle.evaluate(entry, 1e12, 0.5, -2.0, 0.34, first, second))


@pytest.mark.parametrize(
    "index, entry",
    [(0, OPACITY_ENTRY), (2, DLOGKAPPA_DLOGRHO_ENTRY), (3, DLOGKAPPA_DLOGT_ENTRY)],
    ids=["_opacity", "_dlogkappa_dlogrho", "_dlogkappa_dlogT"],
)
def test_an_error_left_pending_returns_zero_with_the_operations_own_entry(index, entry):
    # Negative exponents: a product with a failure's 0.0 would give -0.0.
    opacity = C_PowerLawESOpacity(1e12, -0.5, -2.0, 0.34)
    pending = ValueError("left pending by the caller")
    with pytest.raises(ValueError) as raised:
        _stress_probe.call_with_pending(opacity, index, 9.2, -20.7, pending)
    assert raised.value is pending
    tb = raised.value.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    code = tb.tb_frame.f_code
    assert (code.co_name, code.co_filename, tb.tb_lineno) == entry
