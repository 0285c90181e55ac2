"""Rosseland-mean grey opacities.

The Kramers plus electron-scattering laws, kappa = kappa_es + kappa0 rho T^-3.5:

- ``KramersESOpacity(kappa0, kappa_es=0.34)``: a given normalisation;
- ``KramersFFESOpacity(X, Z)``: the free-free law for a composition;
- ``KramersBFESOpacity(X, Z)``: the bound-free law for a composition;
- ``KramersFFBFESOpacity(X, Z)``: both, kappa0 = kappa0_ff + kappa0_bf;
- ``PowerLawESOpacity(kappa0, rho_exponent, T_exponent, kappa_es=0.34)``:
  kappa = kappa_es + kappa0 rho^a T^b, a subclass of ``C_PowerLawESOpacity``
  (module ``_power_law_es``);
- ``TabulatedOpacity(log10_T, log10_R, log10_kappa)``: log10 kappa interpolated
  in a table (OPAL's layout), read from files with ``from_opal`` and
  ``from_low_temperature``, a subclass of ``C_TabulatedOpacity`` (module
  ``_tabulated``); ``write_analytic_opal_table(path)`` writes the package's
  own table (of the analytic laws, in OPAL's layout) for examples and tests.

The Kramers laws are subclasses of the extension type ``C_KramersESOpacity`` (module
``_kramers_es``), which every C-level caller takes.  They are imported on first
use, so that importing this package loads no extension module.
"""

from typing import TYPE_CHECKING

__all__ = [
    "KramersBFESOpacity",
    "KramersESOpacity",
    "KramersFFBFESOpacity",
    "KramersFFESOpacity",
    "PowerLawESOpacity",
    "TabulatedOpacity",
    "write_analytic_opal_table",
]

if TYPE_CHECKING:
    from ._laws import KramersBFESOpacity, KramersESOpacity, KramersFFBFESOpacity, KramersFFESOpacity
    from ._power_law import PowerLawESOpacity
    from ._table_writing import write_analytic_opal_table
    from ._tabulated_opacity import TabulatedOpacity
# Only the package's own names in dir().
del TYPE_CHECKING


def __getattr__(name: str) -> object:
    if name == "PowerLawESOpacity":
        from ._power_law import PowerLawESOpacity

        return PowerLawESOpacity
    if name == "TabulatedOpacity":
        from ._tabulated_opacity import TabulatedOpacity

        return TabulatedOpacity
    if name == "write_analytic_opal_table":
        from ._table_writing import write_analytic_opal_table

        return write_analytic_opal_table
    if name in __all__:
        from . import _laws

        return getattr(_laws, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted({*globals(), *__all__})
