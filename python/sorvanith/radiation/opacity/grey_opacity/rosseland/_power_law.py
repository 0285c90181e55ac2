"""The power law plus electron scattering as a public class.

``PowerLawESOpacity`` is a subclass of ``C_PowerLawESOpacity`` that only checks
the four parameters the extension type stores, so every C caller, the header's
helpers and the evaluator take it unchanged, and its results are bit-identical
to those of ``C_PowerLawESOpacity(kappa0, rho_exponent, T_exponent, kappa_es)``
with the same doubles.  It keeps its parameters, shows them, compares by them
and travels by them (pickle, copy, multiprocessing), as the Kramers classes do,
and has their evaluation methods.
"""

from ._law_construction import install
from ._law_objects import (
    PublicLaw,
    document_derivatives,
    finite,
    first_run_classes,
    parameter,
    positive,
    seal_slot,
)
from ._power_law_es import C_PowerLawESOpacity

__all__ = ["PowerLawESOpacity"]

# Where users import the class from; pickles name it there too.
PUBLIC_MODULE = "sorvanith.radiation.opacity.grey_opacity.rosseland"
DEFAULT_KAPPA_ES = 0.34  # cm^2 g^-1: 0.2 (1 + X) for X = 0.7
# A reload keeps the class of the first run (see the end of this module).
_FIRST_RUN = first_run_classes(globals(), tuple(__all__))


class PowerLawESOpacity(PublicLaw, C_PowerLawESOpacity, public=True):
    """A power law plus electron-scattering opacity.

    kappa(rho, T) = kappa_es + kappa0 rho^a T^b

    <parameters>

    Notes
    -----
    With rho_exponent = 1 and T_exponent = -3.5 the law is Kramers' and its
    results equal KramersESOpacity(kappa0, kappa_es)'s bit for bit.  The
    object is immutable, compares and hashes by its parameters, and pickles
    by them.  Raises TypeError for a parameter that is not a real number,
    ValueError for one that is not finite or, for kappa0 and kappa_es, not
    positive.  The derivatives follow the exponents: d ln kappa / d ln rho
    lies between 0 and a, d ln kappa / d ln T between 0 and b.

    Examples
    --------
    >>> from sorvanith import PowerLawESOpacity
    >>> law = PowerLawESOpacity(1e20, 2.0, -1.0)
    >>> law.opacity(1e-3, 1e6)
    100000000.3400002
    >>> law.evaluate(1e-3, 1e6)[1:]
    (1.9999999931999994, -0.9999999965999997)
    """

    # The descriptor is taken off the class below: no assignment reaches the slot.
    __slots__ = ("_parameters",)
    kappa0: float = parameter(
        positive,
        "Normalisation of the power law, the opacity in cm^2 g^-1 of that term\n"
        "at rho = 1 g cm^-3 and T = 1 K; finite and positive.",
        summary="Normalisation kappa0 of the power law",
    )
    rho_exponent: float = parameter(
        finite, "The density exponent a, finite.", summary="The density exponent a"
    )
    T_exponent: float = parameter(
        finite, "The temperature exponent b, finite.", summary="The temperature exponent b"
    )
    kappa_es: float = parameter(
        positive,
        "Electron-scattering opacity, cm^2 g^-1, finite and positive.",
        summary="Electron-scattering opacity kappa_es",
        unit="cm^2 g^-1",
        default=DEFAULT_KAPPA_ES,
    )

    def _arguments(self) -> tuple[float, ...]:
        return _parameters_of(self)  # type: ignore[no-any-return]


document_derivatives(
    PowerLawESOpacity,
    "PowerLawESOpacity(1e20, 2.0, -1.0)",
    by_rho=(
        "a w, with a the density exponent (rho_exponent) and w = kappa0 rho^a T^b / kappa the power "
        "law's share of kappa (between 0 and 1): between 0 and a, of the sign of a.",
        "1.9999999931999994",
    ),
    by_T=(
        "b w, with b the temperature exponent (T_exponent) and w = kappa0 rho^a T^b / kappa: "
        "between 0 and b, of the sign of b.",
        "-0.9999999965999997",
    ),
)

# Construction in one C call for plain floats in range, the __new__ above for
# everything else; the slot's descriptor is kept here only.  A reload keeps
# the class of the first run.
if _FIRST_RUN:
    globals().update(_FIRST_RUN)
else:
    install(
        "power_law",
        PowerLawESOpacity,
        C_PowerLawESOpacity,
        PowerLawESOpacity.__dict__["_parameters"],
        tuple(declaration.name for declaration in PowerLawESOpacity._PARAMETERS),
        PowerLawESOpacity.__new__.__defaults__,
        (),
        tuple(declaration.quick_rule for declaration in PowerLawESOpacity._PARAMETERS),
    )
    _parameters_of, _ = seal_slot(PowerLawESOpacity, "_parameters")
    PowerLawESOpacity.__module__ = PUBLIC_MODULE
