// Every fixed name of the module _kramers_es and every traceback entry it
// adds, declared once.  Python users see these names in the module, the class,
// its messages and its tracebacks, so a change here is a change of behaviour.
//
// The module's dotted name, its last component, the class and the member
// names are macros so that the qualified names can be made from them by
// string-literal concatenation; everything else is a constant.
#pragma once

#include <cstddef>

#include "runtime/traceback_site.h"

// The last component, the full dotted name and the class.
#define KRAMERS_ES_SHORT_NAME "_kramers_es"
#define KRAMERS_ES_FULL_NAME \
    "sorvanith.radiation.opacity.grey_opacity.rosseland." KRAMERS_ES_SHORT_NAME
#define KRAMERS_ES_CLASS_NAME "C_KramersESOpacity"
// The names of the class's Python-callable members.
#define KRAMERS_ES_CINIT "__cinit__"
#define KRAMERS_ES_REDUCE_CYTHON "__reduce_cython__"
#define KRAMERS_ES_SETSTATE_CYTHON "__setstate_cython__"
// The qualified name of a member of the class, as tracebacks show it.
#define KRAMERS_ES_MEMBER(member) KRAMERS_ES_FULL_NAME "." KRAMERS_ES_CLASS_NAME "." member

namespace sorvanith {

inline constexpr char module_short_name[] = KRAMERS_ES_SHORT_NAME;
inline constexpr char module_full_name[] = KRAMERS_ES_FULL_NAME;
inline constexpr char class_name[] = KRAMERS_ES_CLASS_NAME;
inline constexpr char class_full_name[] = KRAMERS_ES_FULL_NAME "." KRAMERS_ES_CLASS_NAME;
inline constexpr char cinit_name[] = KRAMERS_ES_CINIT;
inline constexpr char reduce_cython_name[] = KRAMERS_ES_REDUCE_CYTHON;
inline constexpr char setstate_cython_name[] = KRAMERS_ES_SETSTATE_CYTHON;
// The qualified names of the module-level functions, relative to the module.
inline constexpr char reduce_function_qualname[] =
    KRAMERS_ES_CLASS_NAME "." KRAMERS_ES_REDUCE_CYTHON;
inline constexpr char setstate_function_qualname[] =
    KRAMERS_ES_CLASS_NAME "." KRAMERS_ES_SETSTATE_CYTHON;
inline constexpr char refusal_message[] = "no default __reduce__ due to non-trivial __cinit__";

// The messages of the create and exec steps.
inline constexpr char interpreter_change_message[] =
    "Interpreter change detected - this module can only be loaded into one interpreter per "
    "process.";
inline constexpr char reinitialisation_message[] =
    "Module '" KRAMERS_ES_SHORT_NAME
    "' has already been imported. Re-initialisation is not supported.";
// Warned when the interpreter's version differs from the one built against.
inline constexpr char version_mismatch_format[] =
    "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d";

// The pseudo source files of the traceback entries: the module's own source,
// its dotted name as a path, and "<stringsource>" for the pickling refusals
// and the module-level functions made from them.
template <std::size_t N>
struct fixed_path {
    char text[N];
};
template <std::size_t N>
constexpr fixed_path<N> path_of(const char (&dotted)[N]) noexcept {
    fixed_path<N> path{};
    for (std::size_t i = 0; i < N; ++i) {
        path.text[i] = dotted[i] == '.' ? '/' : dotted[i];
    }
    return path;
}
inline constexpr fixed_path module_source_path = path_of(KRAMERS_ES_FULL_NAME);
inline constexpr const char *module_source_file = module_source_path.text;
inline constexpr char stringsource_file[] = "<stringsource>";

inline constexpr char init_qualname[] = "init " KRAMERS_ES_FULL_NAME;

// The complete table of the module's traceback entries.
inline constexpr traceback_site cinit_site = {KRAMERS_ES_MEMBER(KRAMERS_ES_CINIT),
                                              module_source_file, 60};
inline constexpr traceback_site opacity_site = {KRAMERS_ES_MEMBER("_opacity"), module_source_file,
                                                70};
inline constexpr traceback_site dlogkappa_dlogrho_site = {KRAMERS_ES_MEMBER("_dlogkappa_dlogrho"),
                                                          module_source_file, 86};
inline constexpr traceback_site dlogkappa_dlogT_site = {KRAMERS_ES_MEMBER("_dlogkappa_dlogT"),
                                                        module_source_file, 92};
inline constexpr traceback_site reduce_refusal_site = {KRAMERS_ES_MEMBER(KRAMERS_ES_REDUCE_CYTHON),
                                                       stringsource_file, 2};
inline constexpr traceback_site setstate_argument_site = {
    KRAMERS_ES_MEMBER(KRAMERS_ES_SETSTATE_CYTHON), stringsource_file, 3};
inline constexpr traceback_site setstate_refusal_site = {
    KRAMERS_ES_MEMBER(KRAMERS_ES_SETSTATE_CYTHON), stringsource_file, 4};
// The exec step: any failure once the constants exist, and the two
// module-level functions.
inline constexpr traceback_site init_site = {init_qualname, module_source_file, 1};
inline constexpr traceback_site init_reduce_function_site = {init_qualname, stringsource_file, 1};
inline constexpr traceback_site init_setstate_function_site = {init_qualname, stringsource_file, 3};

}  // namespace sorvanith
