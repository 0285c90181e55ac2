"""Tabulated Rosseland-mean grey opacity, C_TabulatedOpacity."""

from collections.abc import Buffer, Callable
from typing import NoReturn, Self

from typing_extensions import disjoint_base

from sorvanith.radiation.opacity.opacity_base import C_GreyOpacityBase

@disjoint_base
class C_TabulatedOpacity(C_GreyOpacityBase):
    """log10 kappa interpolated in a (log10 T, log10 R) table.

    Instances never change and refuse to be pickled.
    """

    def __new__(cls, log10_T: Buffer, log10_R: Buffer, log10_kappa: Buffer) -> Self: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, __pyx_state: object, /) -> NoReturn: ...

# The class's pickling refusals, also published as module-level callables.
__reduce_cython__: Callable[[C_TabulatedOpacity], NoReturn]
__setstate_cython__: Callable[[C_TabulatedOpacity, object], NoReturn]

__test__: dict[str, str]
