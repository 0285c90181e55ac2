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

// A text fixed at compile time, from which names are made by joining, so
// that a law module states only its last component and its class.
template <std::size_t N>
struct fixed_text {
    char text[N] = {};
    constexpr fixed_text() noexcept = default;
    constexpr fixed_text(const char (&literal)[N]) noexcept {
        for (std::size_t i = 0; i < N; ++i) {
            text[i] = literal[i];
        }
    }
};

template <std::size_t A, std::size_t B>
constexpr fixed_text<A + B - 1> operator+(const fixed_text<A> &head,
                                          const fixed_text<B> &tail) noexcept {
    fixed_text<A + B - 1> joined;
    for (std::size_t i = 0; i + 1 < A; ++i) {
        joined.text[i] = head.text[i];
    }
    for (std::size_t i = 0; i < B; ++i) {
        joined.text[A - 1 + i] = tail.text[i];
    }
    return joined;
}

// A module's own pseudo source file is its dotted name as a path.
template <std::size_t N>
constexpr fixed_text<N> path_of(const fixed_text<N> &dotted) noexcept {
    fixed_text<N> path;
    for (std::size_t i = 0; i < N; ++i) {
        path.text[i] = dotted.text[i] == '.' ? '/' : dotted.text[i];
    }
    return path;
}

// The package every law module lives in.
inline constexpr fixed_text law_package_prefix =
    "sorvanith.radiation.opacity.grey_opacity.rosseland.";

// Every fixed name of one law module and every traceback entry it adds, made
// from its last component and its class's name: the dotted names, the
// qualified names of the members as tracebacks show them, the pseudo source
// file and the lines, which are the same in every law module.
template <fixed_text short_name_text, fixed_text class_name_text>
struct law_module_names {
    static constexpr fixed_text short_name = short_name_text;
    static constexpr fixed_text class_name = class_name_text;
    static constexpr auto full_name = law_package_prefix + short_name;
    static constexpr auto class_full_name = full_name + fixed_text(".") + class_name;
    // The qualified names of the module-level functions, relative to the module.
    static constexpr auto reduce_function_qualname = class_name + fixed_text("." LAW_REDUCE_CYTHON);
    static constexpr auto setstate_function_qualname =
        class_name + fixed_text("." LAW_SETSTATE_CYTHON);
    static constexpr auto reinitialisation_message =
        fixed_text("Module '") + short_name +
        fixed_text("' has already been imported. Re-initialisation is not supported.");
    // The type of the module-level functions.
    static constexpr auto method_function_type_name = short_name + fixed_text(".method_function");
    static constexpr auto source_file = path_of(full_name);
    static constexpr auto init_qualname = fixed_text("init ") + full_name;

    // The qualified name of a member of the class, as tracebacks show it.
    template <std::size_t N>
    static constexpr auto member(const char (&name)[N]) noexcept {
        return class_full_name + fixed_text(".") + fixed_text(name);
    }
    static constexpr auto cinit_qualname = member(LAW_CINIT);
    static constexpr auto reduce_qualname = member(LAW_REDUCE_CYTHON);
    static constexpr auto setstate_qualname = member(LAW_SETSTATE_CYTHON);
    static constexpr auto opacity_qualname = member("_opacity");
    static constexpr auto dlogkappa_dlogrho_qualname = member("_dlogkappa_dlogrho");
    static constexpr auto dlogkappa_dlogT_qualname = member("_dlogkappa_dlogT");

    // The complete table of the module's traceback entries.
    static constexpr law_class_sites class_sites = {
        {cinit_qualname.text, source_file.text, 60},
        {reduce_qualname.text, stringsource_file, 2},
        {setstate_qualname.text, stringsource_file, 3},
        {setstate_qualname.text, stringsource_file, 4},
    };
    static constexpr law_operation_sites operation_sites = {
        {opacity_qualname.text, source_file.text, 70},
        {dlogkappa_dlogrho_qualname.text, source_file.text, 86},
        {dlogkappa_dlogT_qualname.text, source_file.text, 92},
    };
    // The exec step: any failure once the constants exist, and the two
    // module-level functions.
    static constexpr traceback_site init_site = {init_qualname.text, source_file.text, 1};
    static constexpr traceback_site init_reduce_function_site = {init_qualname.text,
                                                                 stringsource_file, 1};
    static constexpr traceback_site init_setstate_function_site = {init_qualname.text,
                                                                   stringsource_file, 3};
};

}  // namespace sorvanith
