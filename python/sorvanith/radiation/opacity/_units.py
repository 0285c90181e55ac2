"""Units on the way in, by one rule for every public function and method: a
value that carries a unit is converted to the unit the law takes, or refused
with a TypeError naming the argument.  A unit is never dropped.

What carries a unit:

- an astropy Quantity: converted with astropy (a temperature in deg_C too);
- any other object whose type has a ``unit`` or ``units`` attribute (pint's
  quantities, ...): refused, since only astropy's are converted here;
- an xarray DataArray whose data carries a unit (pint-xarray's): as that data;
- an xarray DataArray whose ``attrs`` hold ``units``, the convention xarray,
  CF and pint-xarray share: converted with astropy where it is installed;
  without astropy only the law's own unit passes, in the spellings of
  ``_OWN_SPELLINGS``.

A logarithm (ln rho, ln T) takes no unit: a Quantity there is refused,
unless it is dimensionless.  A DataArray of logarithms passes with
dimensionless units or with those of the value it is the logarithm of
(``np.log`` keeps a DataArray's attrs: ln of a density in g cm-3 still says
"g cm-3"), and is refused with any other.

On the way out, an astropy Quantity given as out= is filled where its unit
is the result's (kappa: cm2 / g; the others: dimensionless), and refused
otherwise: the results are computed in those units, and a conversion in place
afterwards would leave a call stopped half-way with numbers in two units.
"""

import sys
from typing import Any

from ._inputs import shown_unit, unit_of

__all__ = ["DENSITY", "OPACITY", "TEMPERATURE", "is_data_array", "result_view", "to_law_unit"]

DENSITY = "g / cm3"
TEMPERATURE = "K"
OPACITY = "cm2 / g"

# What each unit is, in the refusals.
_KINDS = {DENSITY: "a density", TEMPERATURE: "a temperature"}
# The law's own units as CF and astropy spell them: taken without astropy.
_OWN_SPELLINGS = {
    DENSITY: {"g / cm3", "g/cm3", "g cm-3", "g cm^-3", "g/cm^3", "g.cm-3"},
    TEMPERATURE: {"K", "Kelvin", "kelvin"},
}
_DIMENSIONLESS = {"", "1"}


def _astropy_units() -> Any:
    """astropy.units if it can be imported, else None."""
    try:
        import astropy.units
    except ImportError:
        return None
    return astropy.units


def to_law_unit(name: str, value: Any, unit: str, logarithm: bool = False) -> tuple[Any, bool]:
    """(`value` in `unit`, whether it was an astropy Quantity); with
    `logarithm`, `value` is the natural logarithm of a value in `unit`.
    Values without a unit come back as they are."""
    if unit_of(value) is not None:
        return _from_quantity(name, value, None if logarithm else unit), True
    if is_data_array(value) and unit_of(value.data) is not None:
        # Data that carries its own unit (pint-xarray's quantified arrays).
        return value.copy(data=_from_quantity(name, value.data, None if logarithm else unit)), False
    attributes = getattr(value, "attrs", None)
    if type(attributes) is dict and "units" in attributes and is_data_array(value):
        if logarithm:
            return _logarithm_attributes(name, value, attributes["units"], unit), False
        return _from_attributes(name, value, attributes["units"], unit), False
    return value, False


def is_data_array(value: object) -> bool:
    """True for an xarray DataArray (xarray imported already, as it must be to make one)."""
    xarray = sys.modules.get("xarray")
    return xarray is not None and isinstance(value, xarray.DataArray)


def _refuse_logarithm(name: str, value: object, shown: str) -> TypeError:
    return TypeError(
        f"{name} must be a plain number or array (a logarithm has no unit), "
        f"not a {type(value).__name__} with unit {shown}"
    )


def _refuse_kind(name: str, value: object, unit: str, shown: str) -> TypeError:
    return TypeError(f"{name} must be {_KINDS[unit]}, not a {type(value).__name__} in {shown}")


def _from_quantity(name: str, value: Any, unit: str | None) -> Any:
    units = sys.modules.get("astropy.units")
    if units is None or not isinstance(value, units.Quantity):
        shown = shown_unit(unit_of(value))
        if unit is None:
            raise _refuse_logarithm(name, value, shown)
        raise TypeError(f"{name} must be an astropy Quantity, not a {type(value).__name__} with unit {shown}")
    if unit is None:
        if value.unit.physical_type != "dimensionless":
            raise _refuse_logarithm(name, value, str(value.unit))
        return value.to_value(units.dimensionless_unscaled)
    try:
        return value.to_value(unit, equivalencies=_equivalencies(units, unit))
    except units.UnitsError:
        raise _refuse_kind(name, value, unit, str(value.unit)) from None


def _equivalencies(units: Any, unit: str) -> Any:
    return units.temperature() if unit == TEMPERATURE else []


def _units_text(name: str, given: object) -> str:
    if not isinstance(given, str):
        raise TypeError(f"{name} must give its units in attrs as a string, not {type(given).__name__}")
    return given.strip()


def _read_unit(name: str, units: Any, given: str) -> Any:
    try:
        return units.Unit(given.strip())
    except ValueError:
        raise TypeError(
            f"{name} is a DataArray in {given!r}, which astropy does not read as a unit"
        ) from None


def _from_attributes(name: str, value: Any, given: object, unit: str) -> Any:
    """A DataArray's values in `unit`, from the units in its attrs."""
    text = _units_text(name, given)
    if text in _OWN_SPELLINGS[unit]:
        return value
    units = _astropy_units()
    if units is None:
        raise TypeError(
            f"{name} is a DataArray in {given!r}: converting it to {unit} needs astropy, which is not installed"
        )
    source, target = _read_unit(name, units, text), units.Unit(unit)
    if source == target:
        return value
    try:
        # Dask-backed data stays lazy: astropy's converters are array arithmetic.
        converted = source.to(target, value.data, equivalencies=_equivalencies(units, unit))
    except units.UnitsError:
        raise _refuse_kind(name, value, unit, repr(given)) from None
    result = value.copy(data=converted)
    result.attrs["units"] = unit
    return result


def _logarithm_attributes(name: str, value: Any, given: object, unit: str) -> Any:
    """A DataArray of logarithms of values in `unit`, as it is, where its
    units say so or are dimensionless."""
    text = _units_text(name, given)
    if text in _DIMENSIONLESS or text in _OWN_SPELLINGS[unit]:
        return value
    units = _astropy_units()
    if units is not None and _read_unit(name, units, text) in (
        units.Unit(unit),
        units.dimensionless_unscaled,
    ):
        return value
    raise TypeError(
        f"{name} must be the natural logarithm of {_KINDS[unit]} in {unit}, not a DataArray in {given!r}"
    )


def result_view(name: str, out: Any, unit: str | None) -> Any:
    """The plain ndarray over an out= Quantity's memory, where the Quantity is
    in `unit` (None: dimensionless); TypeError naming `name` otherwise."""
    units = sys.modules.get("astropy.units")
    if units is None or not isinstance(out, units.Quantity):
        raise TypeError(
            f"{name} must be a writable array or an astropy Quantity, "
            f"not a {type(out).__name__} with unit {shown_unit(unit_of(out))}"
        )
    wanted = units.dimensionless_unscaled if unit is None else units.Unit(unit)
    if out.unit != wanted:
        shown = "dimensionless" if unit is None else unit
        raise TypeError(f"{name} must be a Quantity in {shown}, the unit of its results, not in {out.unit}")
    return out.view(sys.modules["numpy"].ndarray)
