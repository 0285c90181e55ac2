"""The public laws as objects: their methods give the evaluator's results,
their parameters cannot be changed, and holds() says where the law applies."""

import copy
import math
import pickle

import pytest
from kramers_class_support import stored_logs
from law_oracle import bit_list as bits

from sorvanith.radiation.opacity import evaluator
from sorvanith.radiation.opacity.grey_opacity.rosseland import (
    KramersBFESOpacity,
    KramersESOpacity,
    KramersFFBFESOpacity,
    KramersFFESOpacity,
    PowerLawESOpacity,
)

LAWS = {
    "es": KramersESOpacity(3.68e22, 0.34),
    "ff": KramersFFESOpacity(0.7, 0.02, gaunt_factor=0.9),
    "bf": KramersBFESOpacity(0.7, 0.02, guillotine_factor=2.0),
    "ffbf": KramersFFBFESOpacity(0.7, 0.02),
    "power law": PowerLawESOpacity(1e20, 1.0, -3.0),
}
POINTS = [
    (rho, T)
    for rho in (1e-12, 1e-9, 1e-3, 150.0, 0.0, -1.0, math.inf)
    for T in (1e3, 1e4, 1.57e7, 0.0, math.nan)
]


def logs(rho, T):
    return tuple(math.log(v) if v > 0 else (-math.inf if v == 0 else math.nan) for v in (rho, T))


@pytest.mark.parametrize("law", LAWS)
def test_methods_give_the_evaluators_results_bit_for_bit(law):
    o = LAWS[law]
    for rho, T in POINTS:
        log_rho, log_T = logs(rho, T)
        ours = [
            o.opacity(rho, T),
            o.log_opacity(log_rho=log_rho, log_T=log_T),
            o.dlogkappa_dlogrho(log_rho=log_rho, log_T=log_T),
            o.dlogkappa_dlogT(log_T=log_T, log_rho=log_rho),
            *o.evaluate(rho, T),
        ]
        theirs = [
            evaluator.opacity(o, rho, T),
            evaluator.log_opacity(o, log_T, log_rho),
            evaluator.dlogkappa_dlogrho(o, log_T, log_rho),
            evaluator.dlogkappa_dlogT(o, log_T, log_rho),
            *evaluator.evaluate(o, rho, T),
        ]
        assert bits(ours) == bits(theirs), (rho, T)


def test_the_logarithmic_forms_cannot_swap_density_and_temperature():
    bf = KramersBFESOpacity(0.7, 0.02)
    assert bf.log_opacity(log_rho=math.log(1e-3), log_T=math.log(1e6)) == math.log(bf.opacity(1e-3, 1e6))
    for method in (bf.log_opacity, bf.dlogkappa_dlogrho, bf.dlogkappa_dlogT):
        with pytest.raises(TypeError, match="positional argument"):
            method(math.log(1e-3), math.log(1e6))


def test_evaluate_takes_arrays_and_out():
    np = pytest.importorskip("numpy")
    o = LAWS["bf"]
    rho = np.geomspace(1e-9, 1e-3, 4)
    T = np.array([[1e4], [1e6]])
    kappa, by_rho, by_T = o.evaluate(rho, T)
    assert kappa.shape == (2, 4)
    expected = [evaluator.evaluate(o, r, t) for t in T[:, 0] for r in rho]
    assert bits(np.stack([kappa, by_rho, by_T], axis=-1).reshape(-1)) == bits(np.ravel(expected))
    out = tuple(np.empty((2, 4)) for _ in range(3))
    assert o.evaluate(rho, T, out=out, threads=2) is out and bits(out[0].ravel()) == bits(kappa.ravel())
    log_rho, log_T = np.log(rho), np.log(T)
    assert bits(o.opacity(rho, T).ravel()) == bits(kappa.ravel())
    assert bits(o.dlogkappa_dlogT(log_rho=log_rho, log_T=log_T).ravel()) == bits(by_T.ravel())
    assert bits(o.log_opacity(log_rho=log_rho, log_T=log_T, threads=1).ravel()) == bits(
        evaluator.log_opacity(o, log_T, log_rho).ravel()
    )


# --- immutability ---------------------------------------------------------------------

TRICKS = {
    "private attribute": lambda o: setattr(o, "_kappa0", -1.0),
    "the state slot": lambda o: setattr(o, "_state", (1.0, 1.0, 1.0, 1.0)),
    "the power law's slot": lambda o: object.__setattr__(o, "_parameters", (1.0, 1.0, 1.0, 1.0)),
    "a parameter": lambda o: setattr(o, "kappa0", 1.0),
    "a composition": lambda o: setattr(o, "X", 0.1),
    "deleting": lambda o: delattr(o, "kappa_es"),
    "object.__setattr__ on the slot": lambda o: object.__setattr__(o, "_state", (1.0, 1.0, 1.0, 1.0)),
    "object.__delattr__ on the slot": lambda o: object.__delattr__(o, "_state"),
    "object.__setattr__ on a layout slot": lambda o: object.__setattr__(o, "_bound_free", 1),
    "__class__ to another law": lambda o: object.__setattr__(o, "__class__", KramersFFESOpacity),
    "__class__ by assignment": lambda o: setattr(o, "__class__", KramersFFBFESOpacity),
    "__init__ again": lambda o: o.__init__(0.1, 0.1),
    "the extension type's __setstate__": lambda o: o.__setstate__((1.0,)),
}


IMMUTABLE = {
    "bf": lambda: KramersBFESOpacity(0.7, 0.02, 0.8, 10.0),
    "power law": lambda: PowerLawESOpacity(1e20, 1.0, -3.0),
}


@pytest.mark.parametrize("law", IMMUTABLE)
@pytest.mark.parametrize("trick", TRICKS)
def test_no_assignment_changes_what_an_object_reports(trick, law):
    o = IMMUTABLE[law]()

    def report():
        return (repr(o), o.kappa0, o.kappa_es, hash(o), stored_logs(o), o.opacity(1e-3, 1e6))

    before = report()
    try:
        TRICKS[trick](o)
    except (AttributeError, TypeError):
        pass
    assert type(o) is type(IMMUTABLE[law]()) and report() == before
    assert pickle.loads(pickle.dumps(o)) == o == copy.copy(o) == IMMUTABLE[law]()


def test_pickles_leave_out_trailing_default_factors():
    assert KramersFFBFESOpacity(0.7, 0.02).__reduce__()[1] == (0.7, 0.02)
    assert KramersBFESOpacity(0.7, 0.02, guillotine_factor=2.0).__reduce__()[1] == (0.7, 0.02, 1.0, 2.0)


# --- where the laws hold ----------------------------------------------------------------

SUN = KramersBFESOpacity(0.7, 0.02)
# X = 0: one electron per two atomic mass units, for which Carroll and Ostlie's
# degeneracy boundary reads T = 1.261e5 K (rho / g cm^-3)^(2/3).
METALS = KramersFFESOpacity(0.0, 0.02)

# law, rho (g cm^-3), T (K), holds
RANGE = {
    "photosphere-like, H ionised, He not": (SUN, 1e-9, 1e4, False),
    "just fully ionised": (SUN, 1e-9, 1e5, True),
    "envelope": (SUN, 1e-3, 1e6, True),
    "solar centre": (SUN, 150.0, 1.57e7, True),
    "cold": (SUN, 1e-9, 10.0, False),
    "white-dwarf matter": (SUN, 1e6, 1e7, False),
    "just above the degeneracy line": (METALS, 1e3, 1.27e7, True),
    "just below the degeneracy line": (METALS, 1e3, 1.25e7, False),
    "the same T, more electrons per gram": (SUN, 1e3, 1.27e7, False),
    "zero density": (SUN, 0.0, 1e6, False),
    "negative density": (SUN, -1.0, 1e6, False),
    "zero temperature": (SUN, 1e-3, 0.0, False),
    "negative temperature": (SUN, 1e-3, -1e6, False),
    "infinite density": (SUN, math.inf, 1e7, False),
    "infinite temperature": (SUN, 1e-3, math.inf, False),
    "nan": (SUN, math.nan, 1e6, False),
    "ints": (SUN, 1, 10**7, True),
    "an int beyond floats": (SUN, 1, 10**400, False),
}


@pytest.mark.parametrize("case", RANGE)
def test_holds_on_a_table_of_points(case):
    law, rho, T, expected = RANGE[case]
    assert law.holds(rho, T) is expected


def test_holds_is_vectorised_and_agrees_point_by_point():
    np = pytest.importorskip("numpy")
    points = list(RANGE.values())[:-2]
    for law in (SUN, METALS):
        rho = np.array([p[1] for p in points])
        T = np.array([p[2] for p in points])
        with np.errstate(all="raise"):  # no warning for the invalid points either
            answer = law.holds(rho, T)
        assert answer.dtype == np.bool_ and answer.tolist() == [law.holds(r, t) for r, t in zip(rho, T)]
    grid = SUN.holds(np.geomspace(1e-9, 1e6, 4), [[1e4], [1e6], [1e8]])
    assert grid.tolist() == [[False] * 4, [True, True, True, False], [True, True, True, False]]
    masked = SUN.holds(np.ma.masked_array([1e-3, 1e6], mask=[True, False]), 1e7)
    assert masked.mask.tolist() == [True, False] and masked[1] == False  # noqa: E712


def test_holds_keeps_coordinates():
    xr = pytest.importorskip("xarray")
    rho = xr.DataArray([1e-3, 1e6], dims="rho", coords={"rho": [1e-3, 1e6]})
    T = xr.DataArray([1e4, 1e7], dims="T", coords={"T": [1e4, 1e7]})
    answer = SUN.holds(rho, T)
    assert answer.dims == ("rho", "T") and answer.values.tolist() == [[False, True], [False, False]]


def test_holds_converts_quantities():
    u = pytest.importorskip("astropy.units")
    # 150 and 1000 g cm^-3: read as numbers of g cm^-3, both would be degenerate.
    assert SUN.holds(150e3 * u.kg / u.m**3, 1.57e7 * u.K) is True
    assert SUN.holds(1e6 * u.kg / u.m**3, 1e7 * u.K) is False
    assert SUN.holds([1e-3, 1e6] * u.kg / u.m**3, 1e7 * u.K).tolist() == [True, False]
    # In the evaluator's words: one wording for each refusal.
    with pytest.raises(TypeError, match="^T must be a temperature, not a Quantity in m$"):
        SUN.holds(1.0, 1.0 * u.m)


@pytest.mark.parametrize("bad", ["1e6", None, 1j, True])
def test_holds_refuses_what_is_not_a_real_number(bad):
    # bool as every function refuses it; the rest in the words of the array rule.
    with pytest.raises(
        TypeError, match="^T must be a (real number|number or an array of real numbers), not "
    ):
        SUN.holds(1.0, bad)
