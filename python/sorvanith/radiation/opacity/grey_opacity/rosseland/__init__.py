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

from importlib import import_module as _import_module
from typing import TYPE_CHECKING

# Each public name and the private module that defines it, imported on first
# use, so that importing this package loads no extension module.  Static
# checkers read the imports below instead (a name imported "as" itself is
# re-exported; sorvanith re-exports this package's names by a star import);
# tests/test_package_exports.py holds the two lists together.
_EXPORTS = {
    "KramersBFESOpacity": "._laws",
    "KramersESOpacity": "._laws",
    "KramersFFBFESOpacity": "._laws",
    "KramersFFESOpacity": "._laws",
    "PowerLawESOpacity": "._power_law",
    "TabulatedOpacity": "._tabulated_opacity",
    "write_analytic_opal_table": "._table_writing",
}

if TYPE_CHECKING:
    from ._laws import KramersBFESOpacity as KramersBFESOpacity
    from ._laws import KramersESOpacity as KramersESOpacity
    from ._laws import KramersFFBFESOpacity as KramersFFBFESOpacity
    from ._laws import KramersFFESOpacity as KramersFFESOpacity
    from ._power_law import PowerLawESOpacity as PowerLawESOpacity
    from ._table_writing import write_analytic_opal_table as write_analytic_opal_table
    from ._tabulated_opacity import TabulatedOpacity as TabulatedOpacity
else:
    __all__ = list(_EXPORTS)
# Only the package's own names in dir().
del TYPE_CHECKING


def __getattr__(name: str) -> object:
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return getattr(_import_module(module, __name__), name)


def __dir__() -> list[str]:
    return sorted({*globals(), *_EXPORTS})
