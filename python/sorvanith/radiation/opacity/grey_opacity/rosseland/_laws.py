"""The Kramers plus electron-scattering laws as public classes.

Each class is a subclass of ``C_KramersESOpacity`` that only chooses and checks
the two parameters the extension type stores, so every C caller, the header's
helpers and the evaluator take it unchanged, and its results are bit-identical
to those of ``C_KramersESOpacity(kappa0, kappa_es)`` with the same doubles.

The extension type stores only ln kappa0 and ln kappa_es and refuses to be
pickled; these classes keep their parameters, show them, compare by them and
travel by them (pickle, copy, multiprocessing, distributed engines).  The
parameters live in one slot whose descriptor is taken off the class once it is
made, so that neither ``o._state = ...`` nor ``object.__setattr__`` reaches it,
and each concrete class adds a slot of its own, so that their layouts differ
and ``__class__`` cannot be switched from one law to another.

Coefficients (cgs), as B. W. Carroll and D. A. Ostlie, *An Introduction to
Modern Astrophysics*, 2nd ed. (2007), section 9.2 (in SI there), and C. J.
Hansen, S. D. Kawaler and V. Trimble, *Stellar Interiors*, 2nd ed. (2004),
chapter 4, give them:

    free-free            kappa0 = 3.68e22 g_ff (1 - Z) (1 + X)        cm^5 g^-2 K^3.5
    bound-free           kappa0 = 4.34e25 (g_bf / t) Z (1 + X)        cm^5 g^-2 K^3.5
    electron scattering  kappa_es = 0.2 (1 + X)                       cm^2 g^-1

with the Gaunt factors g_ff and g_bf (quantum-mechanical corrections, close
to 1) and the guillotine factor t (the cut-off of the bound-free cross
sections at the ionisation edges, between about 1 and 100), all 1 by default.
"""

import math
from typing import TYPE_CHECKING, Any, overload

from ..._inputs import check_not_table, plain, real_array, real_number
from ..._units import DENSITY, TEMPERATURE, is_data_array, to_law_unit
from ._kramers_es import C_KramersESOpacity
from ._law_construction import install
from ._law_objects import (
    PARAMETER_SECTION,
    PublicLaw,
    document_derivatives,
    finite,
    first_run_classes,
    parameter,
    positive,
    seal_slot,
)

if TYPE_CHECKING:
    import numpy as np
    from numpy.typing import ArrayLike, NDArray

__all__ = ["KramersBFESOpacity", "KramersESOpacity", "KramersFFBFESOpacity", "KramersFFESOpacity"]

# Where users import the classes from; pickles name them there too.
PUBLIC_MODULE = "sorvanith.radiation.opacity.grey_opacity.rosseland"

FREE_FREE_COEFFICIENT = 3.68e22  # cm^5 g^-2 K^3.5
BOUND_FREE_COEFFICIENT = 4.34e25  # cm^5 g^-2 K^3.5
THOMSON_COEFFICIENT = 0.2  # cm^2 g^-1
DEFAULT_KAPPA_ES = 0.34  # cm^2 g^-1: 0.2 (1 + X) for X = 0.7
DEFAULT_FACTOR = 1.0  # Gaunt and guillotine factors

# Where the laws hold (see _KramersLaw.holds).  Full ionisation: hydrogen is
# ionised above about 1e4 K, helium fully above about 1e5 K.
FULL_IONISATION_TEMPERATURE = 1e5  # K
# Non-degenerate electrons: (3/2) k T > E_F = hbar^2 (3 pi^2 n_e)^(2/3) / (2 m_e),
# with n_e = rho (1 + X) / (2 m_u) = rho kappa_es / (0.4 m_u) for fully ionised
# matter; that is T^1.5 > DEGENERACY_COEFFICIENT * rho * kappa_es.  CODATA 2018, cgs.
_HBAR = 1.054571817e-27  # erg s
_ELECTRON_MASS = 9.1093837015e-28  # g
_BOLTZMANN = 1.380649e-16  # erg K^-1
_ATOMIC_MASS_UNIT = 1.66053906660e-24  # g
DEGENERACY_COEFFICIENT = (
    3.0
    * math.pi**2
    * (_HBAR**2 / (3.0 * _ELECTRON_MASS * _BOLTZMANN)) ** 1.5
    / (2.0 * THOMSON_COEFFICIENT * _ATOMIC_MASS_UNIT)
)  # K^1.5 g cm^-5 (about 2.26e8)

# A reload keeps the classes of the first run (see the end of this module).
_FIRST_RUN = first_run_classes(globals(), ("_KramersLaw", "_CompositionLaw", *__all__))

_INF = math.inf


# --- the parameters' checks --------------------------------------------------------


def _mass_fraction(name: str, value: object) -> float:
    number = finite(name, value)
    if not 0.0 <= number <= 1.0:
        raise ValueError(f"{name} must lie in [0, 1], got {plain(value)}")
    return number


def _sum_at_most_one(checked: list[float]) -> None:
    """After Z: X + Z at most 1."""
    hydrogen, metals = checked[0], checked[1]
    if hydrogen + metals > 1.0:
        raise ValueError(f"X + Z must not exceed 1, got X={plain(hydrogen)}, Z={plain(metals)}")


def _factor(summary: str, doc: str) -> Any:
    """A Gaunt or guillotine factor: finite and positive, 1 by default, left
    out of repr and pickles at 1."""
    return parameter(positive, doc, summary=summary, default=DEFAULT_FACTOR, shown_at_default=False)


# --- the inputs of holds() -----------------------------------------------------------


def _point_values(name: str, value: object, unit: str) -> Any:
    """`value` for holds(): a float, or an array-like that NumPy's operators
    take as it is (ndarray, masked array, xarray, Dask); a value with a unit is
    converted to `unit`, never stripped."""
    if type(value) is float:
        return value
    value, _ = to_law_unit(name, value, unit)
    check_not_table(name, value)
    dtype = getattr(value, "dtype", None)
    if dtype is not None and getattr(value, "ndim", 0) != 0:
        if dtype.kind not in "iuf":
            raise TypeError(f"{name} must be a number or an array of real numbers, not an array of {dtype}")
        return value
    if dtype is None and (isinstance(value, (list, tuple)) or hasattr(type(value), "__buffer__")):
        return real_array(name, value)
    try:
        return real_number(name, value)
    except OverflowError:  # an int beyond floats
        return _INF if value > 0 else -_INF  # type: ignore[operator]
    except TypeError:
        if isinstance(value, bool):
            raise
        # Refused as the evaluator refuses it: holds() takes arrays too.
        real_array(name, value)
        raise


# --- the classes -----------------------------------------------------------------------


class _KramersLaw(PublicLaw, C_KramersESOpacity):
    """What the Kramers laws share: kappa0 and kappa_es kept beside the
    arguments, and where the laws hold."""

    # (kappa0, kappa_es, *arguments): the arguments in the order declared,
    # defaults included.  The descriptor is removed below.
    __slots__ = ("_state",)

    @property
    def kappa0(self) -> float:
        """Kramers normalisation kappa0, cm^5 g^-2 K^3.5."""
        return _state_of(self)[0]  # type: ignore[no-any-return]

    @property
    def kappa_es(self) -> float:
        """Electron-scattering opacity kappa_es, cm^2 g^-1."""
        return _state_of(self)[1]  # type: ignore[no-any-return]

    def _arguments(self) -> tuple[float, ...]:
        return _state_of(self)[2:]  # type: ignore[no-any-return]

    # --- the laws' range ---------------------------------------------------------------

    @overload
    def holds(self, rho: float, T: float) -> bool: ...
    @overload
    def holds(self, rho: "ArrayLike", T: "ArrayLike") -> "NDArray[np.bool_]": ...
    def holds(self, rho: Any, T: Any) -> Any:
        """Where the law holds: True at each point of rho and T where its
        assumptions are met, False elsewhere.

        The Kramers laws and Thomson scattering with kappa_es = 0.2 (1 + X)
        assume fully ionised matter whose electrons are not degenerate
        (Carroll and Ostlie, 2nd ed., sections 9.2 and 16.3; Hansen, Kawaler
        and Trimble, 2nd ed., chapters 3 and 4).  A point passes when

        - rho and T are positive and finite;
        - full ionisation: T >= 1e5 K (``FULL_IONISATION_TEMPERATURE``).
          Hydrogen is ionised above about 1e4 K, helium fully only above
          about 1e5 K; below, bound electrons and H- absorption dominate the
          opacity and the free electrons are fewer than kappa_es counts;
        - non-degenerate electrons: (3/2) k T > E_F, the Fermi energy
          hbar^2 (3 pi^2 n_e)^(2/3) / (2 m_e) of the electron density
          n_e = rho (1 + X) / (2 m_u) = rho kappa_es / (0.4 m_u), that is
          T^1.5 > 2.26e8 rho kappa_es (``DEGENERACY_COEFFICIENT``, from the
          CODATA constants).  For X = 0 this is Carroll and Ostlie's
          T / rho^(2/3) > D = 1261 K m^2 kg^(-2/3), 1.26e5 K cm^2 g^(-2/3).

        Neither the onset of pressure ionisation nor the Compton and
        relativistic corrections of very hot matter (above about 1e8 K) is
        judged.

        Parameters
        ----------
        rho : float or array_like
            Density, g cm^-3 (a Quantity is converted).
        T : float or array_like
            Temperature, K (a Quantity is converted); broadcast against `rho`.

        Returns
        -------
        bool or ndarray of bool
            A bool for two numbers, else a boolean array of the broadcast
            shape (masked arrays, xarray DataArrays, pandas Series and Dask
            arrays stay what they are, with their masks, coordinates, index
            and chunks).

        Examples
        --------
        >>> from sorvanith import KramersBFESOpacity
        >>> sun = KramersBFESOpacity(0.7, 0.02)
        >>> sun.holds(150.0, 1.57e7), sun.holds(1e-9, 1e4), sun.holds(1e6, 1e7)
        (True, False, False)
        >>> sun.holds([1e-3, 1e6], 1e7)
        array([ True, False])
        """
        rho = _point_values("rho", rho, DENSITY)
        T = _point_values("T", T, TEMPERATURE)
        scattering = _state_of(self)[1] * DEGENERACY_COEFFICIENT
        # NaN fails every comparison; abs() keeps a negative T (refused
        # already) from raising NumPy's invalid-power warning.
        positive = (rho > 0.0) & (rho < _INF)
        ionised = (T >= FULL_IONISATION_TEMPERATURE) & (T < _INF)
        answer = positive & ionised & (scattering * rho < abs(T) ** 1.5)
        if is_data_array(answer):
            # Labelled as the evaluator labels its results.
            answer.name = "holds"
            answer.attrs.update(long_name="where the law holds")
        return answer


document_derivatives(
    _KramersLaw,
    "KramersBFESOpacity(0.7, 0.02)",
    by_rho=(
        "w = kappa_KR / kappa, the Kramers term's share of kappa: between 0 and 1.",
        "0.8127340823970037",
    ),
    by_T=("-3.5 w, with w = kappa_KR / kappa: between -3.5 and 0.", "-2.844569288389513"),
)


class KramersESOpacity(_KramersLaw, public=True):
    """Kramers plus electron-scattering opacity with a given normalisation.

    kappa(rho, T) = kappa_es + kappa0 rho T^-3.5

    <parameters>

    Raises
    ------
    TypeError
        For a parameter that is not a real number.
    ValueError
        For one that is not finite or not positive.

    Notes
    -----
    The object is immutable, compares and hashes by its class and
    parameters, and pickles by them.  Its results are bit-identical to those
    of C_KramersESOpacity(kappa0, kappa_es).

    Examples
    --------
    >>> from sorvanith import KramersESOpacity
    >>> law = KramersESOpacity(1e24)
    >>> law
    KramersESOpacity(kappa0=1e+24, kappa_es=0.34)
    >>> law.opacity(1e-3, 1e6)
    1.34
    """

    __slots__ = ("_given_normalisation",)
    kappa0: float = parameter(
        positive,
        "Kramers normalisation, cm^5 g^-2 K^3.5 (rho in g cm^-3, T in K),\n"
        "finite and positive.  The other classes derive it from a\n"
        "composition.",
        summary="Kramers normalisation kappa0",
        unit="cm^5 g^-2 K^3.5",
    )
    kappa_es: float = parameter(
        positive,
        "Electron-scattering opacity, cm^2 g^-1, finite and positive: 0.34 is\n"
        "0.2 (1 + X) for a hydrogen mass fraction X = 0.7.",
        summary="Electron-scattering opacity kappa_es",
        unit="cm^2 g^-1",
        default=DEFAULT_KAPPA_ES,
    )


class _CompositionLaw(_KramersLaw):
    """A law whose parameters follow from the mass fractions X and Z."""

    __slots__ = ()
    X: float = parameter(
        _mass_fraction, "Hydrogen mass fraction, in [0, 1].", summary="Hydrogen mass fraction X"
    )
    Z: float = parameter(
        _mass_fraction,
        "Metal mass fraction, in [0, 1], with X + Z <= 1.",
        summary="Metal mass fraction Z",
        then=_sum_at_most_one,
    )


_SOURCES = """\
    Coefficients: B. W. Carroll and D. A. Ostlie, An Introduction to Modern
    Astrophysics, 2nd ed. (2007), section 9.2; C. J. Hansen, S. D. Kawaler
    and V. Trimble, Stellar Interiors, 2nd ed. (2004), chapter 4.  Both
    formulas hold for fully ionised matter (H ionised above about 10^4 K, He
    above about 10^5 K) that is not degenerate: see `holds`."""

_COMMON = """\
    Raises
    ------
    TypeError
        For a parameter that is not a real number.
    ValueError
        For one out of range.

    Notes
    -----
    The attributes are read-only.  The object compares, hashes and pickles
    by its parameters; its repr shows a factor only where it is not 1.  Its
    results are bit-identical to those of C_KramersESOpacity(kappa0,
    kappa_es)."""


class KramersFFESOpacity(_CompositionLaw, public=True):
    __doc__ = f"""Free-free Kramers law plus electron scattering, for a composition.

    kappa(rho, T) = kappa_es + kappa0 rho T^-3.5, with

        kappa0   = 3.68e22 g_ff (1 - Z) (1 + X)  cm^5 g^-2 K^3.5  (free-free)
        kappa_es = 0.2 (1 + X)                   cm^2 g^-1        (Thomson)

    rho in g cm^-3 and T in K.
{_SOURCES}

{PARAMETER_SECTION}
{_COMMON}

    Examples
    --------
    >>> from sorvanith import KramersFFESOpacity
    >>> law = KramersFFESOpacity(0.7, 0.02)
    >>> law.kappa0, law.kappa_es
    (6.1308799999999996e+22, 0.34)
    >>> law.opacity(1e-3, 1e6)
    0.4013088000000004
    """

    __slots__ = ("_free_free",)
    gaunt_factor: float = _factor(
        "Free-free Gaunt factor g_ff", "The free-free Gaunt factor g_ff, finite and positive."
    )


class KramersBFESOpacity(_CompositionLaw, public=True):
    __doc__ = f"""Bound-free Kramers law plus electron scattering, for a composition.

    kappa(rho, T) = kappa_es + kappa0 rho T^-3.5, with

        kappa0   = 4.34e25 (g_bf / t) Z (1 + X)  cm^5 g^-2 K^3.5  (bound-free)
        kappa_es = 0.2 (1 + X)                   cm^2 g^-1        (Thomson)

    rho in g cm^-3 and T in K.
{_SOURCES}

{PARAMETER_SECTION}
{_COMMON}

    Examples
    --------
    >>> from sorvanith import KramersBFESOpacity
    >>> sun = KramersBFESOpacity(X=0.7, Z=0.02)
    >>> sun.kappa0
    1.4756e+24
    >>> sun.opacity(1e-3, 1e6)
    1.8155999999999992
    """

    __slots__ = ("_bound_free",)
    Z: float = parameter(
        _mass_fraction,
        "Metal mass fraction, in [0, 1], with X + Z <= 1.  Z = 0 leaves\nelectron scattering alone (kappa0 = 0).",
        summary="Metal mass fraction Z",
        then=_sum_at_most_one,
    )
    gaunt_factor: float = _factor(
        "Bound-free Gaunt factor g_bf", "The bound-free Gaunt factor g_bf, finite and positive."
    )
    guillotine_factor: float = _factor(
        "Guillotine factor t",
        "The guillotine factor t, finite and positive (typically between 1\nand 100): kappa_bf is proportional to g_bf / t.",
    )


class KramersFFBFESOpacity(_CompositionLaw, public=True):
    __doc__ = f"""Free-free plus bound-free Kramers laws plus electron scattering, for a composition.

    kappa(rho, T) = kappa_es + kappa0 rho T^-3.5, both Kramers terms having
    the same rho T^-3.5 form, with

        kappa0   = kappa0_ff + kappa0_bf                      cm^5 g^-2 K^3.5
        kappa0_ff = 3.68e22 g_ff (1 - Z) (1 + X)              (free-free)
        kappa0_bf = 4.34e25 (g_bf / t) Z (1 + X)              (bound-free)
        kappa_es = 0.2 (1 + X)                                cm^2 g^-1 (Thomson)

    rho in g cm^-3 and T in K; kappa0_ff and kappa0_bf are those of
    KramersFFESOpacity and KramersBFESOpacity with the same parameters.
{_SOURCES}

{PARAMETER_SECTION}
{_COMMON}

    Examples
    --------
    >>> from sorvanith import KramersFFBFESOpacity
    >>> law = KramersFFBFESOpacity(0.7, 0.02)
    >>> law.kappa0
    1.5369088e+24
    >>> law.opacity(1e-3, 1e6)
    1.8769088000000063
    """

    __slots__ = ("_free_and_bound",)
    gaunt_factor_ff: float = _factor(
        "Free-free Gaunt factor g_ff", "The free-free Gaunt factor g_ff, finite and positive."
    )
    gaunt_factor_bf: float = _factor(
        "Bound-free Gaunt factor g_bf", "The bound-free Gaunt factor g_bf, finite and positive."
    )
    guillotine_factor: float = _factor("Guillotine factor t", "The guillotine factor t, finite and positive.")


# Construction in one C call: plain floats in range take the quick path of
# _law_construction, which computes kappa0 and kappa_es in the order of the
# formulas above (left to right) and stores the state; everything else takes
# the __new__ above, whose checks end in the same build().
_COEFFICIENTS = (FREE_FREE_COEFFICIENT, BOUND_FREE_COEFFICIENT, THOMSON_COEFFICIENT)
_LAWS = (
    (KramersESOpacity, "normalised", ()),
    (KramersFFESOpacity, "free_free", _COEFFICIENTS),
    (KramersBFESOpacity, "bound_free", _COEFFICIENTS),
    (KramersFFBFESOpacity, "free_and_bound_free", _COEFFICIENTS),
)
if _FIRST_RUN:
    # A reload: the classes defined above go unused.
    globals().update(_FIRST_RUN)
else:
    for _public, _kind, _coefficients in _LAWS:
        _names = tuple(declaration.name for declaration in _public._PARAMETERS)
        _defaults = _public.__new__.__defaults__
        install(
            _kind,
            _public,
            C_KramersESOpacity,
            _KramersLaw.__dict__["_state"],
            _names,
            _defaults,
            _coefficients,
            tuple(declaration.quick_rule for declaration in _public._PARAMETERS),
        )
        # The layout slots of the concrete classes are never used, and go.
        seal_slot(_public, *_public.__slots__)
        _public.__module__ = PUBLIC_MODULE
    del _public, _kind, _coefficients, _names, _defaults
    # The state slot's descriptor is kept here only (see seal_slot).
    _state_of, _ = seal_slot(_KramersLaw, "_state")
