// Every fixed name of the module _power_law_es and every traceback entry it
// adds, declared once.  Python users see these names in the module, the class,
// its messages and its tracebacks, so a change here is a change of behaviour.
// They live in a namespace of their own: a file that serves several laws
// (the bulk kernel's table of known laws) includes the names of each.
#pragma once

#include "radiation/opacity/law_module/law_names.h"
#include "runtime/traceback_site.h"

#define POWER_LAW_ES_SHORT_NAME "_power_law_es"
#define POWER_LAW_ES_FULL_NAME \
    "sorvanith.radiation.opacity.grey_opacity.rosseland." POWER_LAW_ES_SHORT_NAME
#define POWER_LAW_ES_CLASS_NAME "C_PowerLawESOpacity"
// The qualified name of a member of the class, as tracebacks show it.
#define POWER_LAW_ES_MEMBER(member) POWER_LAW_ES_FULL_NAME "." POWER_LAW_ES_CLASS_NAME "." member

namespace sorvanith::power_law {

inline constexpr char module_short_name[] = POWER_LAW_ES_SHORT_NAME;
inline constexpr char module_full_name[] = POWER_LAW_ES_FULL_NAME;
inline constexpr char class_name[] = POWER_LAW_ES_CLASS_NAME;
inline constexpr char class_full_name[] = POWER_LAW_ES_FULL_NAME "." POWER_LAW_ES_CLASS_NAME;
inline constexpr char reduce_function_qualname[] = POWER_LAW_ES_CLASS_NAME "." LAW_REDUCE_CYTHON;
inline constexpr char setstate_function_qualname[] =
    POWER_LAW_ES_CLASS_NAME "." LAW_SETSTATE_CYTHON;
// The constructor's keyword names, in their order.
inline constexpr char kappa0_name[] = "kappa0";
inline constexpr char rho_exponent_name[] = "rho_exponent";
inline constexpr char T_exponent_name[] = "T_exponent";
inline constexpr char kappa_es_name[] = "kappa_es";

inline constexpr char reinitialisation_message[] =
    LAW_REINITIALISATION_MESSAGE(POWER_LAW_ES_SHORT_NAME);
inline constexpr char method_function_type_name[] = POWER_LAW_ES_SHORT_NAME ".method_function";

inline constexpr fixed_path module_source_path = path_of(POWER_LAW_ES_FULL_NAME);
inline constexpr const char *module_source_file = module_source_path.text;
inline constexpr char init_qualname[] = "init " POWER_LAW_ES_FULL_NAME;

// The complete table of the module's traceback entries.
inline constexpr law_class_sites class_sites = {
    {POWER_LAW_ES_MEMBER(LAW_CINIT), module_source_file, 60},
    {POWER_LAW_ES_MEMBER(LAW_REDUCE_CYTHON), stringsource_file, 2},
    {POWER_LAW_ES_MEMBER(LAW_SETSTATE_CYTHON), stringsource_file, 3},
    {POWER_LAW_ES_MEMBER(LAW_SETSTATE_CYTHON), stringsource_file, 4},
};
inline constexpr law_operation_sites operation_sites = {
    {POWER_LAW_ES_MEMBER("_opacity"), module_source_file, 70},
    {POWER_LAW_ES_MEMBER("_dlogkappa_dlogrho"), module_source_file, 86},
    {POWER_LAW_ES_MEMBER("_dlogkappa_dlogT"), module_source_file, 92},
};
// The exec step: any failure once the constants exist, and the two
// module-level functions.
inline constexpr traceback_site init_site = {init_qualname, module_source_file, 1};
inline constexpr traceback_site init_reduce_function_site = {init_qualname, stringsource_file, 1};
inline constexpr traceback_site init_setstate_function_site = {init_qualname, stringsource_file, 3};

}  // namespace sorvanith::power_law
