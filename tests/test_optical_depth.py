"""The worked solver of examples/optical_depth: tau = integral of kappa rho dr.

It is built as a user builds it, against the installed header, and evaluates
kappa with one bulk call on several threads.  Its tau must equal, bit for
bit, the same trapezoid sums over kappa taken through the evaluator, whatever
the number of threads; on a power-law atmosphere with pure scattering or a
pure Kramers opacity it must approach the closed form.
"""

import array

import pytest
from consumer_support import C_COMPILER, EXAMPLES, bits, build
from kramers_class_support import module_entries
from kramers_names import OPACITY_ENTRY

from sorvanith.radiation.opacity import evaluator
from sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es import C_KramersESOpacity
from sorvanith.radiation.opacity.opacity_base import C_OpacityBase


@pytest.fixture(scope="module")
def solver(tmp_path_factory):
    source = EXAMPLES / "optical_depth" / "optical_depth.c"
    return build("optical_depth", source, C_COMPILER, tmp_path_factory.mktemp("solver"))


def doubles(values):
    return array.array("d", values)


# A power-law atmosphere: rho = RHO0 (r/R)^-A, T = T0 (r/R)^-B, for R <= r <= 1.5 R.
R, RHO0, T0, A, B = 7.0e10, 1.0e-7, 2.0e4, 6.0, 1.5
POINTS = 4001


def atmosphere(points=POINTS):
    r = [R * (1.0 + 0.5 * i / (points - 1)) for i in range(points)]
    rho = [RHO0 * (x / R) ** -A for x in r]
    T = [T0 * (x / R) ** -B for x in r]
    return doubles(r), doubles(rho), doubles(T)


def trapezoids_through_the_evaluator(opacity, r, rho, T):
    kappa, _, _ = evaluator.evaluate(opacity, rho, T)
    integrand = [k * d for k, d in zip(kappa, rho)]
    tau = [0.0] * len(r)
    for i in range(len(r) - 2, -1, -1):
        tau[i] = tau[i + 1] + 0.5 * (integrand[i] + integrand[i + 1]) * (r[i + 1] - r[i])
    return tau


FREE_FREE = 3.68e22 * 0.98 * 1.7
OPACITIES = {
    "free-free": C_KramersESOpacity(FREE_FREE),
    "bound-free": C_KramersESOpacity(4.34e25 * 0.02 * 1.7),
    "scattering": C_KramersESOpacity(0.0, 0.34),
}


@pytest.mark.parametrize("name", OPACITIES)
@pytest.mark.parametrize("threads", [1, 2, 4, 7])
def test_tau_is_the_evaluators_integral_bit_for_bit(solver, name, threads):
    r, rho, T = atmosphere()
    tau = solver.optical_depth(OPACITIES[name], r, rho, T, threads=threads)
    assert bits(tau) == bits(trapezoids_through_the_evaluator(OPACITIES[name], r, rho, T))


def power_law_depth(coefficient, exponent, r, outer):
    """integral from r to outer of coefficient (x/R)^exponent dx."""
    return (
        coefficient * R / (exponent + 1.0) * ((outer / R) ** (exponent + 1.0) - (r / R) ** (exponent + 1.0))
    )


# kappa rho as coefficient (r/R)^exponent:
#   scattering    kappa_es RHO0 (r/R)^-A
#   pure Kramers  kappa0 RHO0^2 T0^-3.5 (r/R)^(-2A + 3.5B)
ANALYTIC = {
    "scattering": (C_KramersESOpacity(0.0, 0.34), 0.34 * RHO0, -A),
    "pure Kramers": (C_KramersESOpacity(FREE_FREE, 0.0), FREE_FREE * RHO0**2 * T0**-3.5, -2 * A + 3.5 * B),
}


@pytest.mark.parametrize("name", ANALYTIC)
def test_tau_through_a_power_law_atmosphere_approaches_the_closed_form(solver, name):
    opacity, coefficient, exponent = ANALYTIC[name]
    errors = []
    for points in (POINTS // 4, POINTS):
        r, rho, T = atmosphere(points)
        tau = solver.optical_depth(opacity, r, rho, T)
        exact = [power_law_depth(coefficient, exponent, x, r[-1]) for x in r]
        assert tau[-1] == 0.0 and exact[0] > 1.0
        errors.append(max(abs(t - e) / exact[0] for t, e in zip(tau, exact)))
    coarse, fine = errors
    # The trapezoid rule's error falls as the square of the step.
    assert fine < 1e-6 and 12 < coarse / fine < 20


def test_an_entrys_error_from_a_worker_thread_reaches_the_caller(solver):
    r, rho, T = atmosphere(64)
    with pytest.raises(NotImplementedError, match=r"^_opacity\(\) is abstract"):
        solver.optical_depth(C_OpacityBase(), r, rho, T)


def test_the_error_of_a_replaced_entry_keeps_its_traceback_entry(solver):
    probe = pytest.importorskip("_sorvanith_testing._opacity_probe")
    refusing = probe.ReplacedLogOpacity(FREE_FREE)
    refusing.raises = True
    r, rho, T = atmosphere(64)
    with pytest.raises(ValueError, match="replaced _log_opacity refuses") as raised:
        solver.optical_depth(refusing, r, rho, T, threads=3)
    assert module_entries(raised.value) == [OPACITY_ENTRY]


def bad_calls():
    opacity = C_KramersESOpacity(1.0)
    r, rho, T = atmosphere(8)
    return [
        ((None, r, rho, T), TypeError, "expected an opacity object"),
        ((opacity, r, rho, doubles(T[:-1])), ValueError, "same number of points"),
        ((opacity, array.array("f", r), rho, T), TypeError, "r must be a one-dimensional buffer of doubles"),
        ((opacity, r, memoryview(rho).cast("B").cast("d", (2, 4)), T), TypeError, "rho must be a one-dim"),
        ((opacity, r, rho, [1.0] * 8), TypeError, "bytes-like object"),
        ((opacity, r[:1], rho[:1], T[:1]), ValueError, "two at least"),
    ]


@pytest.mark.parametrize("index", range(len(bad_calls())))
def test_bad_arguments_are_refused(solver, index):
    arguments, error, message = bad_calls()[index]
    with pytest.raises(error, match=message):
        solver.optical_depth(*arguments)


def test_a_negative_thread_count_is_refused(solver):
    with pytest.raises(ValueError, match=r"^threads must be 0 \(the default count\) or positive, got -1$"):
        solver.optical_depth(C_KramersESOpacity(1.0), *atmosphere(8), threads=-1)


def test_tau_is_the_same_bits_on_every_thread_count(solver):
    # Ten slices of points and more, so that every thread count splits them.
    r, rho, T = atmosphere(400_001)
    opacity = OPACITIES["free-free"]
    one = bits(solver.optical_depth(opacity, r, rho, T, threads=1))
    for threads in (2, 3, 8, 0):
        assert bits(solver.optical_depth(opacity, r, rho, T, threads=threads)) == one


def test_more_threads_than_points_is_fine(solver):
    r, rho, T = atmosphere(3)
    opacity = OPACITIES["free-free"]
    assert bits(solver.optical_depth(opacity, r, rho, T, threads=64)) == bits(
        trapezoids_through_the_evaluator(opacity, r, rho, T)
    )


def test_the_docstring_example(solver):
    tau = solver.optical_depth(
        C_KramersESOpacity(0.0, 0.34),
        doubles([7.0e10, 7.1e10, 7.2e10]),
        doubles([1e-8] * 3),
        doubles([1e4] * 3),
    )
    assert tau == [6.800000000000002, 3.400000000000001, 0.0]


class DensityWithUnit(array.array):
    """Doubles that carry a unit on their type, as an astropy Quantity does."""

    unit = "kg / m3"


def test_a_value_with_a_unit_is_refused_not_read_in_the_wrong_unit(solver):
    r, rho, T = atmosphere(8)
    with pytest.raises(
        TypeError,
        match="^rho must be a buffer of doubles in cgs units, not test_optical_depth.DensityWithUnit, which carries a unit: convert it first$",
    ):
        solver.optical_depth(OPACITIES["free-free"], r, DensityWithUnit("d", rho), T)
