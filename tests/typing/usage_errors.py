"""Misuse that mypy must reject: each line marked `# error` gives an error."""

from sorvanith.radiation.opacity import evaluator
from sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es import C_KramersESOpacity

opacity = C_KramersESOpacity(1.0)

C_KramersESOpacity()  # error
C_KramersESOpacity("1.0")  # error
C_KramersESOpacity(1.0, 0.34, 2.0)  # error
evaluator.opacity(3.0, 1e-9, 1e4)  # error
evaluator.log_opacity(opacity, log_rho=-20.7, rho=1e-9)  # error
evaluator.evaluate(opacity, "1e-9", 1e4)  # error
evaluator.evaluate(opacity, 1e-9, 1e4, None)  # error
evaluator.evaluate(opacity, 1e-9, 1e4, out=(1.0, 2.0, 3.0))  # error
kappa: float = evaluator.evaluate(opacity, b"\0" * 8, 1e4)[0]  # error

from sorvanith import KramersBFESOpacity, KramersESOpacity, KramersFFESOpacity  # noqa: E402

KramersFFESOpacity(0.7)  # error
KramersBFESOpacity(X="0.7", Z=0.02)  # error
KramersESOpacity(kappa0=1.0, X=0.7)  # error
KramersFFESOpacity(0.7, 0.02).X = 0.5  # error

from sorvanith import KramersFFBFESOpacity  # noqa: E402

both = KramersFFBFESOpacity(0.7, 0.02)
both.log_opacity(-20.7, 9.2)  # error
both.dlogkappa_dlogT(log_rho=-20.7, T=9.2)  # error
KramersFFBFESOpacity(0.7, 0.02, gaunt_factor=1.0)  # error
both.holds(1e-9)  # error
KramersBFESOpacity(0.7, 0.02).guillotine_factor = 2.0  # error

import numpy as np  # noqa: E402
import xarray as xr  # noqa: E402
from numpy.typing import NDArray  # noqa: E402

plain: NDArray[np.float64] = both.opacity(xr.DataArray([1e-9], dims="r"), 1e4)  # error
plain = evaluator.opacity(both, xr.DataArray([1e-9], dims="r"), 1e4)  # error
