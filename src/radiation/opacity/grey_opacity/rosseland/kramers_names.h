// Every fixed name of the module _kramers_es and every traceback entry it
// adds, declared once.  Python users see these names in the module, the class,
// its messages and its tracebacks, so a change here is a change of behaviour.
//
// The module's dotted name, its last component, the class and the member
// names are macros so that the qualified names can be made from them by
// string-literal concatenation; everything else is a constant.
#pragma once

#include "radiation/opacity/law_module/law_names.h"
#include "runtime/traceback_site.h"

// The last component, the full dotted name and the class.
#define KRAMERS_ES_SHORT_NAME "_kramers_es"
#define KRAMERS_ES_FULL_NAME \
    "sorvanith.radiation.opacity.grey_opacity.rosseland." KRAMERS_ES_SHORT_NAME
#define KRAMERS_ES_CLASS_NAME "C_KramersESOpacity"
// The qualified name of a member of the class, as tracebacks show it.
#define KRAMERS_ES_MEMBER(member) KRAMERS_ES_FULL_NAME "." KRAMERS_ES_CLASS_NAME "." member

namespace sorvanith {

inline constexpr char module_short_name[] = KRAMERS_ES_SHORT_NAME;
inline constexpr char module_full_name[] = KRAMERS_ES_FULL_NAME;
inline constexpr char class_name[] = KRAMERS_ES_CLASS_NAME;
inline constexpr char class_full_name[] = KRAMERS_ES_FULL_NAME "." KRAMERS_ES_CLASS_NAME;
// The qualified names of the module-level functions, relative to the module.
inline constexpr char reduce_function_qualname[] = KRAMERS_ES_CLASS_NAME "." LAW_REDUCE_CYTHON;
inline constexpr char setstate_function_qualname[] = KRAMERS_ES_CLASS_NAME "." LAW_SETSTATE_CYTHON;
// The constructor's keyword names.
inline constexpr char kappa0_name[] = "kappa0";
inline constexpr char kappa_es_name[] = "kappa_es";

inline constexpr char reinitialisation_message[] =
    LAW_REINITIALISATION_MESSAGE(KRAMERS_ES_SHORT_NAME);
// The type of the module-level functions.
inline constexpr char method_function_type_name[] = KRAMERS_ES_SHORT_NAME ".method_function";

// The module's own pseudo source file: its dotted name as a path.
inline constexpr fixed_path module_source_path = path_of(KRAMERS_ES_FULL_NAME);
inline constexpr const char *module_source_file = module_source_path.text;

inline constexpr char init_qualname[] = "init " KRAMERS_ES_FULL_NAME;

// The complete table of the module's traceback entries.
inline constexpr traceback_site cinit_site = {KRAMERS_ES_MEMBER(LAW_CINIT), module_source_file, 60};
inline constexpr traceback_site opacity_site = {KRAMERS_ES_MEMBER("_opacity"), module_source_file,
                                                70};
inline constexpr traceback_site dlogkappa_dlogrho_site = {KRAMERS_ES_MEMBER("_dlogkappa_dlogrho"),
                                                          module_source_file, 86};
inline constexpr traceback_site dlogkappa_dlogT_site = {KRAMERS_ES_MEMBER("_dlogkappa_dlogT"),
                                                        module_source_file, 92};
inline constexpr traceback_site reduce_refusal_site = {KRAMERS_ES_MEMBER(LAW_REDUCE_CYTHON),
                                                       stringsource_file, 2};
inline constexpr traceback_site setstate_argument_site = {KRAMERS_ES_MEMBER(LAW_SETSTATE_CYTHON),
                                                          stringsource_file, 3};
inline constexpr traceback_site setstate_refusal_site = {KRAMERS_ES_MEMBER(LAW_SETSTATE_CYTHON),
                                                         stringsource_file, 4};
inline constexpr law_operation_sites operation_sites = {opacity_site, dlogkappa_dlogrho_site,
                                                        dlogkappa_dlogT_site};
inline constexpr law_class_sites class_sites = {cinit_site, reduce_refusal_site,
                                                setstate_argument_site, setstate_refusal_site};
// The exec step: any failure once the constants exist, and the two
// module-level functions.
inline constexpr traceback_site init_site = {init_qualname, module_source_file, 1};
inline constexpr traceback_site init_reduce_function_site = {init_qualname, stringsource_file, 1};
inline constexpr traceback_site init_setstate_function_site = {init_qualname, stringsource_file, 3};

}  // namespace sorvanith
