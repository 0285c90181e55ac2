"""sorvanith: radiation physics.

Every name of :mod:`sorvanith.radiation.opacity.grey_opacity.rosseland`, the
package of the opacity laws, is importable from here too, as that package
lists them.  The Kramers plus electron-scattering laws (``KramersESOpacity``,
``KramersFFESOpacity``, ``KramersBFESOpacity``, ``KramersFFBFESOpacity``) are
subclasses of the extension type ``C_KramersESOpacity``, which lives in
:mod:`sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es`.
Extension modules that call opacity objects through their C-level vtable
include ``sorvanith_opacity.h`` from :func:`get_include`.
"""

import os as _os
from typing import TYPE_CHECKING

from ._version import __version__ as __version__
from .radiation.opacity.grey_opacity import rosseland as _rosseland

# The laws and their helpers are the rosseland package's names, re-exported
# as it lists them and imported on first use: `import sorvanith` (for
# get_include() in a build, say) loads no extension module.
if TYPE_CHECKING:
    from .radiation.opacity.grey_opacity.rosseland import *  # noqa: F403  (its list, re-exported)
else:
    __all__ = [*_rosseland.__all__, "__version__", "get_include"]
# Only the package's own names in dir(sorvanith).
del TYPE_CHECKING


def __getattr__(name: str) -> object:
    if name in _rosseland.__all__:
        return getattr(_rosseland, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    # The lazy exports too, for tab completion.
    return sorted({*globals(), *__all__})


def get_include() -> str:
    """Return the folder that holds ``sorvanith_opacity.h``, the C interface of opacity objects.

    Examples
    --------
    >>> import pathlib, sorvanith
    >>> (pathlib.Path(sorvanith.get_include()) / "sorvanith_opacity.h").is_file()
    True
    """
    return _os.path.join(_os.path.dirname(__file__), "include")
