"""Base types of every opacity object: C_OpacityBase and C_GreyOpacityBase."""

from typing import Final, Self

from typing_extensions import disjoint_base

# The versions of the sorvanith_opacity.h these types were built against:
# consumer modules refuse to load when their ABI version differs or their
# feature version is newer.  C_API_VERSION is the ABI version, for modules
# built against headers that checked one number.
C_ABI_VERSION: Final[int]
C_FEATURE_VERSION: Final[int]
C_API_VERSION: Final[int]

@disjoint_base
class C_OpacityBase:
    """Root of every opacity object: the record prefix and the C-level vtable."""

    # Accepts and ignores any arguments, so that subclasses bind their own.
    def __new__(cls, *args: object, **kwargs: object) -> Self: ...

class C_GreyOpacityBase(C_OpacityBase):
    """Base of the grey (frequency-averaged) opacities."""
