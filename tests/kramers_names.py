"""The fixed names of _kramers_es and its traceback entries, as users see them.

Every test takes them from here, so that each is written once on this side
too (the C++ sources declare them once, in
src/radiation/opacity/grey_opacity/rosseland/kramers_es/kramers_es_names.h and
the shared law_module/law_names.h).  An entry is
(qualified name, file, line), the way the tests read a traceback.
"""

from typing import NamedTuple

MODULE_NAME = "sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es"
SHORT_NAME = MODULE_NAME.rpartition(".")[2]
SIBLING_NAME = "sorvanith.radiation.opacity.opacity_base"
CLASS_NAME = "C_KramersESOpacity"
CLASS_PREFIX = f"{MODULE_NAME}.{CLASS_NAME}."
INIT_NAME = "init " + MODULE_NAME

# The pseudo source files: the module's dotted name as a path, and the one of
# the pickling refusals and the module-level functions.
SOURCE_FILE = MODULE_NAME.replace(".", "/")
STRINGSOURCE = "<stringsource>"

REFUSAL = "no default __reduce__ due to non-trivial __cinit__"


class Entry(NamedTuple):
    name: str
    file: str
    line: int


CINIT_ENTRY = Entry(CLASS_PREFIX + "__cinit__", SOURCE_FILE, 60)
OPACITY_ENTRY = Entry(CLASS_PREFIX + "_opacity", SOURCE_FILE, 70)
DLOGKAPPA_DLOGRHO_ENTRY = Entry(CLASS_PREFIX + "_dlogkappa_dlogrho", SOURCE_FILE, 86)
DLOGKAPPA_DLOGT_ENTRY = Entry(CLASS_PREFIX + "_dlogkappa_dlogT", SOURCE_FILE, 92)
REDUCE_ENTRY = Entry(CLASS_PREFIX + "__reduce_cython__", STRINGSOURCE, 2)
SETSTATE_ARGUMENT_ENTRY = Entry(CLASS_PREFIX + "__setstate_cython__", STRINGSOURCE, 3)
SETSTATE_REFUSAL_ENTRY = Entry(CLASS_PREFIX + "__setstate_cython__", STRINGSOURCE, 4)
INIT_ENTRY = Entry(INIT_NAME, SOURCE_FILE, 1)
INIT_REDUCE_ENTRY = Entry(INIT_NAME, STRINGSOURCE, 1)
INIT_SETSTATE_ENTRY = Entry(INIT_NAME, STRINGSOURCE, 3)

ALL_ENTRIES = (
    CINIT_ENTRY,
    OPACITY_ENTRY,
    DLOGKAPPA_DLOGRHO_ENTRY,
    DLOGKAPPA_DLOGT_ENTRY,
    REDUCE_ENTRY,
    SETSTATE_ARGUMENT_ENTRY,
    SETSTATE_REFUSAL_ENTRY,
    INIT_ENTRY,
    INIT_REDUCE_ENTRY,
    INIT_SETSTATE_ENTRY,
)
# Every line the module reports, in ascending order.
ENTRY_LINES = sorted({entry.line for entry in ALL_ENTRIES})
