"""The fixed names of _tabulated and its traceback entries, as users see them.

The C++ sources declare them once, in
src/radiation/opacity/grey_opacity/rosseland/tabulated/tabulated_names.h
and the shared law_module/law_names.h; an entry is
(qualified name, file, line), the way the tests read a traceback.
"""

from kramers_names import STRINGSOURCE, Entry

MODULE_NAME = "sorvanith.radiation.opacity.grey_opacity.rosseland._tabulated"
SHORT_NAME = MODULE_NAME.rpartition(".")[2]
CLASS_NAME = "C_TabulatedOpacity"
CLASS_PREFIX = f"{MODULE_NAME}.{CLASS_NAME}."
INIT_NAME = "init " + MODULE_NAME
SOURCE_FILE = MODULE_NAME.replace(".", "/")
PARAMETERS = ("log10_T", "log10_R", "log10_kappa")

CINIT_ENTRY = Entry(CLASS_PREFIX + "__cinit__", SOURCE_FILE, 60)
OPACITY_ENTRY = Entry(CLASS_PREFIX + "_opacity", SOURCE_FILE, 70)
REDUCE_ENTRY = Entry(CLASS_PREFIX + "__reduce_cython__", STRINGSOURCE, 2)
SETSTATE_ARGUMENT_ENTRY = Entry(CLASS_PREFIX + "__setstate_cython__", STRINGSOURCE, 3)
SETSTATE_REFUSAL_ENTRY = Entry(CLASS_PREFIX + "__setstate_cython__", STRINGSOURCE, 4)
INIT_ENTRY = Entry(INIT_NAME, SOURCE_FILE, 1)
