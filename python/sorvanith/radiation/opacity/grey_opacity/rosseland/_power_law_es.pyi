"""Power law plus electron-scattering grey opacity, C_PowerLawESOpacity."""

from collections.abc import Callable
from typing import NoReturn, Self, SupportsFloat, SupportsIndex, TypeAlias

from typing_extensions import disjoint_base

from sorvanith.radiation.opacity.opacity_base import C_GreyOpacityBase

# What the constructor converts to a double.
_ToDouble: TypeAlias = SupportsFloat | SupportsIndex

@disjoint_base
class C_PowerLawESOpacity(C_GreyOpacityBase):
    """kappa(rho, T) = kappa_es + kappa0 rho^a T^b.

    Instances never change and refuse to be pickled.
    """

    def __new__(
        cls,
        kappa0: _ToDouble,
        rho_exponent: _ToDouble,
        T_exponent: _ToDouble,
        kappa_es: _ToDouble = 0.34,
    ) -> Self: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, __pyx_state: object, /) -> NoReturn: ...

# The class's pickling refusals, also published as module-level callables.
__reduce_cython__: Callable[[C_PowerLawESOpacity], NoReturn]
__setstate_cython__: Callable[[C_PowerLawESOpacity, object], NoReturn]

__test__: dict[str, str]
