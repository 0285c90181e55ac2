"""Base types of every opacity object: C_OpacityBase and C_GreyOpacityBase."""

from typing import Self

from typing_extensions import disjoint_base

@disjoint_base
class C_OpacityBase:
    """Root of every opacity object: the record prefix and the C-level vtable."""

    # Accepts and ignores any arguments, so that subclasses bind their own.
    def __new__(cls, *args: object, **kwargs: object) -> Self: ...

class C_GreyOpacityBase(C_OpacityBase):
    """Base of the grey (frequency-averaged) opacities."""
