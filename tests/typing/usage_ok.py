"""Typed use of the package's extension modules; mypy --strict accepts it."""

import array
import math
from typing import assert_type

import numpy as np
from numpy.typing import NDArray

from sorvanith.radiation.opacity import evaluator
from sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es import C_KramersESOpacity
from sorvanith.radiation.opacity.opacity_base import C_GreyOpacityBase, C_OpacityBase


class Scaled(C_KramersESOpacity):
    pass


free_free = C_KramersESOpacity(3.68e22)
bound_free = C_KramersESOpacity(kappa0=4.34e25 * 0.02 * 1.7, kappa_es=0.34)
from_int = C_KramersESOpacity(1, 2)
subclassed = Scaled(1.0)
assert_type(subclassed, Scaled)
base: C_OpacityBase = free_free
grey: C_GreyOpacityBase = subclassed

assert_type(evaluator.opacity(free_free, 1e-9, 1e4), float)
assert_type(evaluator.log_opacity(base, math.log(1e4), math.log(1e-9)), float)
assert_type(evaluator.dlogkappa_dlogrho(grey, 9.2, -20.7), float)
assert_type(evaluator.dlogkappa_dlogT(from_int, 9, -20), float)

assert_type(evaluator.evaluate(free_free, 1e-9, 1e4), tuple[float, float, float])

rho = np.geomspace(1e-12, 1.0, 50)
temperature = array.array("d", [1e4] * 50)
kappa, dlnk_dlnrho, dlnk_dlnT = evaluator.evaluate(bound_free, rho, temperature)
assert_type(kappa, NDArray[np.float64])
assert_type(evaluator.evaluate(bound_free, 1e-9, temperature)[2], NDArray[np.float64])
assert_type(evaluator.evaluate(bound_free, [[1e-9, 1e-6]], [[1e4], [1e5]])[1], NDArray[np.float64])
assert_type(evaluator.log_opacity(base, log_T=9.2, log_rho=-20.7), float)

out = (np.empty(50), np.empty(50), array.array("d", bytes(400)))
filled = evaluator.evaluate(bound_free, rho, 1e4, out=out)
assert_type(filled[0], np.ndarray[tuple[int], np.dtype[np.float64]])
assert_type(filled[2], array.array[float])

# The public classes: subclasses of the extension type, with their parameters.
from sorvanith import KramersFFESOpacity  # noqa: E402
from sorvanith.radiation.opacity.grey_opacity.rosseland import (  # noqa: E402
    KramersBFESOpacity,
    KramersESOpacity,
)

scattering = KramersESOpacity(3.68e22, kappa_es=0.34)
free_free_law = KramersFFESOpacity(X=0.7, Z=0.02)
bound_free_law = KramersBFESOpacity(0.7, 0.02)
assert_type(free_free_law, KramersFFESOpacity)
assert_type(bound_free_law.X + bound_free_law.Z + free_free_law.kappa0 + scattering.kappa_es, float)
law: C_KramersESOpacity = bound_free_law
assert_type(evaluator.opacity(free_free_law, 1e-9, 1e4), float)

# Methods, factors, the combined law and the range of the laws.
from sorvanith import KramersFFBFESOpacity  # noqa: E402

both = KramersFFBFESOpacity(0.7, 0.02, gaunt_factor_ff=1.1, guillotine_factor=3.0)
assert_type(both.gaunt_factor_ff + both.gaunt_factor_bf + both.guillotine_factor, float)
assert_type(KramersBFESOpacity(0.7, 0.02, gaunt_factor=0.8).guillotine_factor, float)
assert_type(KramersFFESOpacity(0.7, 0.02, 0.9).gaunt_factor, float)
assert_type(both.opacity(1e-9, 1e4), float)
assert_type(both.opacity(rho, 1e4), NDArray[np.float64])
assert_type(both.log_opacity(log_rho=-20.7, log_T=9.2), float)
assert_type(both.dlogkappa_dlogrho(log_rho=-20.7, log_T=9.2), float)
assert_type(both.dlogkappa_dlogT(log_rho=rho, log_T=9.2), NDArray[np.float64])
assert_type(both.evaluate(1e-9, 1e4), tuple[float, float, float])
assert_type(both.evaluate(rho, 1e4, threads=2)[0], NDArray[np.float64])
assert_type(both.evaluate(rho, 1e4, out=out)[2], array.array[float])
assert_type(both.holds(1e-9, 1e5), bool)
assert_type(both.holds(rho, [1e5]), NDArray[np.bool_])

# DataArrays and Quantities come back as their own kinds.
import xarray as xr  # noqa: E402

rho_axis = xr.DataArray(rho, dims="rho")
assert_type(both.opacity(rho_axis, 1e4), xr.DataArray)
assert_type(both.opacity(rho, xr.DataArray([1e4], dims="T")), xr.DataArray)
assert_type(both.evaluate(rho_axis, 1e4)[1], xr.DataArray)
assert_type(both.dlogkappa_dlogT(log_rho=-rho_axis, log_T=9.2), xr.DataArray)
assert_type(evaluator.opacity(both, rho_axis, 1e4), xr.DataArray)
assert_type(evaluator.log_opacity(both, 9.2, rho_axis), xr.DataArray)


class Quantity(np.ndarray[tuple[int], np.dtype[np.float64]]):
    """astropy ships no types: a typed class of its shape stands in for its Quantity."""

    @property
    def unit(self) -> str:
        return "g / cm3"

    def to_value(self, unit: object = None, equivalencies: object = ()) -> NDArray[np.float64]:
        return np.asarray(self)


density = rho.view(Quantity)
assert_type(both.opacity(density, 1e4), Quantity)
assert_type(both.evaluate(1e-9, density)[0], Quantity)
assert_type(both.evaluate(density, 1e4)[2], NDArray[np.float64])
assert_type(evaluator.opacity(both, density, 1e4), Quantity)
assert_type(evaluator.evaluate(both, density, 1e4)[1], NDArray[np.float64])

# Every name of the laws' package comes through the top-level package too.
from collections.abc import Callable  # noqa: E402

import sorvanith  # noqa: E402
from sorvanith import PowerLawESOpacity, TabulatedOpacity, write_analytic_opal_table  # noqa: E402

assert_type(PowerLawESOpacity(1e20, 2.0, -1.0).kappa0, float)
assert_type(sorvanith.TabulatedOpacity.from_opal("GN93hz", 0.7, 0.02), TabulatedOpacity)
assert_type(sorvanith.__version__, str)
assert_type(sorvanith.get_include(), str)
writers: list[Callable[[str], None]] = [write_analytic_opal_table, sorvanith.write_analytic_opal_table]
