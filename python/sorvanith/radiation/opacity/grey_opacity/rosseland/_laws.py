"""The Kramers plus electron-scattering laws as public classes.

Each class is a subclass of ``C_KramersESOpacity`` that only chooses and checks
the two parameters the extension type stores, so every C caller, the header's
helpers and the evaluator take it unchanged, and its results are bit-identical
to those of ``C_KramersESOpacity(kappa0, kappa_es)`` with the same doubles.

The extension type stores only ln kappa0 and ln kappa_es and refuses to be
pickled; these classes keep their parameters, show them, compare by them and
travel by them (pickle, copy, multiprocessing, distributed engines).

Coefficients (cgs; Gaunt and guillotine factors set to 1), as B. W. Carroll
and D. A. Ostlie, *An Introduction to Modern Astrophysics*, 2nd ed. (2007),
section 9.2 (in SI there), and C. J. Hansen, S. D. Kawaler and V. Trimble,
*Stellar Interiors*, 2nd ed. (2004), give them:

    free-free            kappa0 = 3.68e22 (1 - Z) (1 + X)   cm^5 g^-2 K^3.5
    bound-free           kappa0 = 4.34e25 Z (1 + X)         cm^5 g^-2 K^3.5
    electron scattering  kappa_es = 0.2 (1 + X)             cm^2 g^-1
"""

import math
import numbers
from collections.abc import Callable
from typing import Self

from ._kramers_es import C_KramersESOpacity

__all__ = ["KramersBFESOpacity", "KramersESOpacity", "KramersFFESOpacity"]

# Where users import the classes from; pickles name them there too.
PUBLIC_MODULE = "sorvanith.radiation.opacity.grey_opacity.rosseland"

FREE_FREE_COEFFICIENT = 3.68e22  # cm^5 g^-2 K^3.5
BOUND_FREE_COEFFICIENT = 4.34e25  # cm^5 g^-2 K^3.5
THOMSON_COEFFICIENT = 0.2  # cm^2 g^-1
DEFAULT_KAPPA_ES = 0.34  # cm^2 g^-1: 0.2 (1 + X) for X = 0.7


def _real(name: str, value: object) -> float:
    """`value` as a finite float; TypeError for a non-number, ValueError for inf or NaN."""
    # bool is an int, but True for a parameter is a typo, not a 1.
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    number = float(value)
    if not math.isfinite(number):
        raise ValueError(f"{name} must be finite, got {value!r}")
    return number


def _positive(name: str, value: object) -> float:
    number = _real(name, value)
    if not number > 0.0:
        raise ValueError(f"{name} must be positive, got {value!r}")
    return number


def _composition(X: object, Z: object) -> tuple[float, float]:
    """(X, Z) checked: each a mass fraction in [0, 1], their sum at most 1."""
    fractions = []
    for name, value in (("X", X), ("Z", Z)):
        number = _real(name, value)
        if not 0.0 <= number <= 1.0:
            raise ValueError(f"{name} must lie in [0, 1], got {value!r}")
        fractions.append(number)
    hydrogen, metals = fractions
    if hydrogen + metals > 1.0:
        raise ValueError(f"X + Z must not exceed 1, got X={X!r}, Z={Z!r}")
    return hydrogen, metals


def thomson_opacity(X: float) -> float:
    """kappa_es = 0.2 (1 + X) cm^2 g^-1: Thomson scattering on fully ionised matter."""
    return THOMSON_COEFFICIENT * (1.0 + X)


class _KramersLaw(C_KramersESOpacity):
    """What the three public classes share: parameters kept, shown, compared and pickled."""

    __slots__ = ("_arguments", "_kappa0", "_kappa_es")
    _arguments: tuple[tuple[str, float], ...]
    _kappa0: float
    _kappa_es: float

    @classmethod
    def _build(cls, kappa0: float, kappa_es: float, arguments: tuple[tuple[str, float], ...]) -> Self:
        self = C_KramersESOpacity.__new__(cls, kappa0, kappa_es)
        self._kappa0 = kappa0
        self._kappa_es = kappa_es
        self._arguments = arguments
        return self

    @property
    def kappa0(self) -> float:
        """Kramers normalisation kappa0, cm^5 g^-2 K^3.5."""
        return self._kappa0

    @property
    def kappa_es(self) -> float:
        """Electron-scattering opacity kappa_es, cm^2 g^-1."""
        return self._kappa_es

    def __repr__(self) -> str:
        arguments = ", ".join(f"{name}={value!r}" for name, value in self._arguments)
        return f"{type(self).__name__}({arguments})"

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self) or not isinstance(other, _KramersLaw):
            return NotImplemented
        return self._arguments == other._arguments

    def __hash__(self) -> int:
        return hash((type(self), self._arguments))

    # The extension type refuses pickling; these objects travel as their class
    # and constructor arguments, and are built anew on the other side.
    def __reduce__(self) -> tuple[type[Self], tuple[float, ...]]:  # type: ignore[override]
        return type(self), tuple(value for _, value in self._arguments)


class KramersESOpacity(_KramersLaw):
    """Kramers plus electron-scattering opacity with a given normalisation.

    kappa(rho, T) = kappa_es + kappa0 rho T^-3.5

    Parameters
    ----------
    kappa0 : float
        Kramers normalisation, cm^5 g^-2 K^3.5 (rho in g cm^-3, T in K),
        finite and positive.  KramersFFESOpacity and KramersBFESOpacity
        derive it from a composition.
    kappa_es : float, default 0.34
        Electron-scattering opacity, cm^2 g^-1, finite and positive: 0.34 is
        0.2 (1 + X) for a hydrogen mass fraction X = 0.7.

    The object is immutable, compares and hashes by its class and parameters,
    and pickles by them.  Its results are bit-identical to those of
    C_KramersESOpacity(kappa0, kappa_es).

    Raises TypeError for a parameter that is not a real number, ValueError
    for one that is not finite or not positive.
    """

    __slots__ = ()

    def __new__(cls, kappa0: float, kappa_es: float = DEFAULT_KAPPA_ES) -> Self:
        kappa0 = _positive("kappa0", kappa0)
        kappa_es = _positive("kappa_es", kappa_es)
        return cls._build(kappa0, kappa_es, (("kappa0", kappa0), ("kappa_es", kappa_es)))


class _CompositionLaw(_KramersLaw):
    """A law whose parameters follow from the mass fractions X and Z."""

    __slots__ = ()

    @classmethod
    def _from_composition(cls, X: object, Z: object, kappa0_of: Callable[[float, float], float]) -> Self:
        hydrogen, metals = _composition(X, Z)
        kappa0 = kappa0_of(hydrogen, metals)
        return cls._build(kappa0, thomson_opacity(hydrogen), (("X", hydrogen), ("Z", metals)))

    @property
    def X(self) -> float:
        """Hydrogen mass fraction X."""
        return self._arguments[0][1]

    @property
    def Z(self) -> float:
        """Metal mass fraction Z."""
        return self._arguments[1][1]


class KramersFFESOpacity(_CompositionLaw):
    """Free-free Kramers law plus electron scattering, for a composition.

    kappa(rho, T) = kappa_es + kappa0 rho T^-3.5, with

        kappa0   = 3.68e22 (1 - Z) (1 + X)  cm^5 g^-2 K^3.5  (free-free)
        kappa_es = 0.2 (1 + X)              cm^2 g^-1        (Thomson)

    rho in g cm^-3 and T in K, Gaunt factor 1; both formulas hold for fully
    ionised matter (H ionised above about 10^4 K, He above about 10^5 K) that
    is not degenerate.  Coefficients: B. W. Carroll and D. A. Ostlie,
    An Introduction to Modern Astrophysics, 2nd ed. (2007), section 9.2;
    C. J. Hansen, S. D. Kawaler and V. Trimble, Stellar Interiors, 2nd ed.
    (2004).

    Parameters
    ----------
    X : float
        Hydrogen mass fraction, in [0, 1].
    Z : float
        Metal mass fraction, in [0, 1], with X + Z <= 1.

    Attributes X, Z, kappa0 and kappa_es are read-only.  The object compares,
    hashes and pickles by (X, Z); its results are bit-identical to those of
    C_KramersESOpacity(kappa0, kappa_es).  Raises TypeError for a parameter
    that is not a real number, ValueError for one out of range.
    """

    __slots__ = ()

    def __new__(cls, X: float, Z: float) -> Self:
        return cls._from_composition(X, Z, free_free_kappa0)


class KramersBFESOpacity(_CompositionLaw):
    """Bound-free Kramers law plus electron scattering, for a composition.

    kappa(rho, T) = kappa_es + kappa0 rho T^-3.5, with

        kappa0   = 4.34e25 Z (1 + X)  cm^5 g^-2 K^3.5  (bound-free)
        kappa_es = 0.2 (1 + X)        cm^2 g^-1        (Thomson)

    rho in g cm^-3 and T in K, Gaunt and guillotine factors 1; both formulas
    hold for fully ionised H and He (above about 10^4 and 10^5 K) that is not
    degenerate.  Coefficients: B. W. Carroll and D. A. Ostlie, An Introduction
    to Modern Astrophysics, 2nd ed. (2007), section 9.2; C. J. Hansen, S. D.
    Kawaler and V. Trimble, Stellar Interiors, 2nd ed. (2004).

    Parameters
    ----------
    X : float
        Hydrogen mass fraction, in [0, 1].
    Z : float
        Metal mass fraction, in [0, 1], with X + Z <= 1.  Z = 0 leaves
        electron scattering alone (kappa0 = 0).

    Attributes X, Z, kappa0 and kappa_es are read-only.  The object compares,
    hashes and pickles by (X, Z); its results are bit-identical to those of
    C_KramersESOpacity(kappa0, kappa_es).  Raises TypeError for a parameter
    that is not a real number, ValueError for one out of range.
    """

    __slots__ = ()

    def __new__(cls, X: float, Z: float) -> Self:
        return cls._from_composition(X, Z, bound_free_kappa0)


def free_free_kappa0(X: float, Z: float) -> float:
    """kappa0 of the free-free law, 3.68e22 (1 - Z) (1 + X), multiplied left to right."""
    return FREE_FREE_COEFFICIENT * (1.0 - Z) * (1.0 + X)


def bound_free_kappa0(X: float, Z: float) -> float:
    """kappa0 of the bound-free law, 4.34e25 Z (1 + X), multiplied left to right."""
    return BOUND_FREE_COEFFICIENT * Z * (1.0 + X)


for _public in (KramersESOpacity, KramersFFESOpacity, KramersBFESOpacity):
    _public.__module__ = PUBLIC_MODULE
del _public
