"""sorvanith: radiation physics.

The grey Rosseland opacity ``C_KramersESOpacity`` lives in
:mod:`sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es`.
Extension modules that call opacity objects through their C-level vtable
include ``sorvanith_opacity.h`` from :func:`get_include`.
"""

import os as _os

__all__ = ["get_include"]


def get_include() -> str:
    """Return the folder that holds ``sorvanith_opacity.h``, the C interface of opacity objects."""
    return _os.path.join(_os.path.dirname(__file__), "include")
