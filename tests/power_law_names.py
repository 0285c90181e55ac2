"""The fixed names of _power_law_es and its traceback entries, as users see them.

The C++ sources declare them once, in
src/radiation/opacity/grey_opacity/rosseland/power_law_es/power_law_es_names.h
and the shared law_module/law_names.h; an entry is
(qualified name, file, line), the way the tests read a traceback.
"""

from kramers_names import STRINGSOURCE, Entry

MODULE_NAME = "sorvanith.radiation.opacity.grey_opacity.rosseland._power_law_es"
SHORT_NAME = MODULE_NAME.rpartition(".")[2]
CLASS_NAME = "C_PowerLawESOpacity"
CLASS_PREFIX = f"{MODULE_NAME}.{CLASS_NAME}."
INIT_NAME = "init " + MODULE_NAME
SOURCE_FILE = MODULE_NAME.replace(".", "/")
PARAMETERS = ("kappa0", "rho_exponent", "T_exponent", "kappa_es")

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
