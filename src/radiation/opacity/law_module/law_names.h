// The fixed names and messages that every law module shares, declared once.
// Python users see them in each module's class, messages and tracebacks
// (and pickling code downstream relies on the member names), so a change
// here is a change of behaviour.  Each module's names header adds its own.
#pragma once

#include <cstddef>

#include "runtime/traceback_site.h"

// The names of a law class's Python-callable members and of the state
// parameter of __setstate_cython__.
#define LAW_CINIT "__cinit__"
#define LAW_REDUCE_CYTHON "__reduce_cython__"
#define LAW_SETSTATE_CYTHON "__setstate_cython__"
#define LAW_PYX_STATE "__pyx_state"

// The re-initialisation refusal, naming the module by its last component.
#define LAW_REINITIALISATION_MESSAGE(short_name) \
    "Module '" short_name "' has already been imported. Re-initialisation is not supported."

namespace sorvanith {

inline constexpr char cinit_name[] = LAW_CINIT;
inline constexpr char reduce_cython_name[] = LAW_REDUCE_CYTHON;
inline constexpr char setstate_cython_name[] = LAW_SETSTATE_CYTHON;
inline constexpr char pyx_state_name[] = LAW_PYX_STATE;
inline constexpr char refusal_message[] = "no default __reduce__ due to non-trivial __cinit__";
// The pseudo source file of the pickling refusals and the module-level
// functions made from them.
inline constexpr char stringsource_file[] = "<stringsource>";

// The messages of the base-type import and the class linkage.
inline constexpr char not_a_type_format[] = "%.200s.%.200s is not a type object";
inline constexpr char size_changed_format[] =
    "%.200s.%.200s size changed, may indicate binary incompatibility. "
    "Expected %zd from C header, got %zd from PyObject";
inline constexpr char invalid_vtable_message[] = "invalid vtable found for imported type";
inline constexpr char pickling_setup_format[] = "Unable to initialize pickling for %.200s";
// What a module-level method function called without its object says.
inline constexpr char needs_an_argument_message[] = "needs an argument";

// The messages of the create step and of the version check.
inline constexpr char interpreter_change_message[] =
    "Interpreter change detected - this module can only be loaded into one interpreter per "
    "process.";
inline constexpr char version_mismatch_format[] =
    "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d";

// The traceback entries of a law class's Python-callable members.
struct law_class_sites {
    traceback_site cinit;
    traceback_site reduce_refusal;
    traceback_site setstate_argument;
    traceback_site setstate_refusal;
};

// The traceback entries of the three fast operations that can fail.
struct law_operation_sites {
    traceback_site opacity;
    traceback_site dlogkappa_dlogrho;
    traceback_site dlogkappa_dlogT;
};

// A module's own pseudo source file is its dotted name as a path, made at
// compile time.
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

}  // namespace sorvanith
