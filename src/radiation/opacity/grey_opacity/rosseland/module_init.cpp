// Module definition and initialisation of _kramers_es: its tables, texts and
// traceback sites, handed to the shared loading of law modules.
#include "module_init.h"

#include "kramers_object.h"
#include "process_state.h"
#include "radiation/opacity/law_module/law_class.h"

namespace sorvanith {

namespace {

// Describes one opacity law to the loading code that laws share: a table of string constants, a
// docstring, and a constant record tying them to the law's state, class, operations and traceback
// sites. That record is the argument of the law_module_definition template, whose instance
// supplies the PyModuleDef. Nothing here creates a Python string; the table holds slot addresses
// and texts, from which the exec step makes them.
law_module_constants &constants = process_state.constants;

// A row gives the slot to fill, its text, and a flag that is true for identifiers and false for
// the two plain texts, the refusal message and the source file name. A new constant needs both a
// slot and a row. The row of null pointers marks the end and must stay last.
const constant_definition constant_definitions[] = {
    {&constants.str_refusal_message, refusal_message, false},
    {&constants.str_stringsource, stringsource_file, false},
    {&constants.str_class_name, class_name, true},
    {&constants.str_reduce_qualname, reduce_function_qualname, true},
    {&constants.str_setstate_qualname, setstate_function_qualname, true},
    {&keyword_names.str_kappa0, kappa0_name, true},
    {&keyword_names.str_kappa_es, kappa_es_name, true},
    {&constants.str_pyx_state, pyx_state_name, true},
    {&constants.str_self, "self", true},
    {&constants.str_pyx_vtable, SORVANITH_OPACITY_VTABLE_KEY, true},
    {&constants.str_getstate, "__getstate__", true},
    {&constants.str_reduce_ex, "__reduce_ex__", true},
    {&constants.str_reduce, "__reduce__", true},
    {&constants.str_setstate, "__setstate__", true},
    {&constants.str_set_name, "__set_name__", true},
    {&constants.str_name, "__name__", true},
    {&constants.str_reduce_cython, reduce_cython_name, true},
    {&constants.str_setstate_cython, setstate_cython_name, true},
    {&constants.str_test, "__test__", true},
    {&constants.str_module_name, module_full_name, true},
    {nullptr, nullptr, false},
};

// The literal is raw so that the LaTeX backslashes reach Python unchanged; otherwise the start of
// \rho would become a carriage return. The logarithmic form matters for large terms: with
// logarithms 800 and 0, e^800 exceeds a double, yet 800 + ln(1 + e^-800) is just 800.
constexpr const char module_doc[] = R"doc(
Combined Kramers plus electron-scattering opacity.

One class, :class:`C_KramersESOpacity`, implements the total grey opacity

.. math::

    \kappa(\rho, T) = \kappa_{\rm es} + \kappa_0\,\rho\,T^{-3.5}

The first term is the constant Thomson (electron-scattering) contribution, the
second the Kramers power law.  The Python wrapper classes
:class:`KramersFFESOpacity`, :class:`KramersBFESOpacity` and
:class:`KramersESOpacity` instantiate this class with the standard physical
defaults for ``kappa0``.

Implementation notes
--------------------
``_log_opacity`` evaluates the sum with the log-sum-exp identity, with
:math:`\kappa_>` whichever term is larger, to avoid numerical overflow and
catastrophic cancellation:

.. math::

    \ln(\kappa_{\rm es} + \kappa_{\rm KR})
        = \ln\kappa_> + \ln\left(1 + e^{\ln\kappa_< - \ln\kappa_>}\right)

The partial derivatives follow from the chain rule, with
:math:`w = \kappa_{\rm KR} / \kappa`:

.. math::

    \frac{\partial\ln\kappa}{\partial\ln\rho} = w, \qquad
    \frac{\partial\ln\kappa}{\partial\ln T} = -3.5\,w

Both need one evaluation of ``_log_opacity`` to obtain
:math:`\ln\kappa_{\rm KR}` and :math:`\ln\kappa`.
)doc";

// The law's four operations, in the table's order.
constexpr sorvanith_opacity_vtable kramers_operations = {
    kramers_opacity, kramers_log_opacity, kramers_dlogkappa_dlogrho, kramers_dlogkappa_dlogT};

// The two method bodies take process_state and class_sites as template arguments, so they reach
// this module's state and sites although CPython passes them only the usual call arguments.
// Designated initialisers must keep the order of the struct's declaration.
constexpr law_module_description kramers_module = {
    .state = process_state,
    .constants = constant_definitions,
    .texts = {module_short_name, module_full_name, module_doc, reinitialisation_message,
              method_function_type_name},
    .class_type = kramers_opacity_type,
    .class_vtable = kramers_vtable,
    .operations = kramers_operations,
    .reduce_body = reduce_cython<process_state, class_sites>,
    .setstate_body = setstate_cython<process_state, class_sites>,
    .init_site = init_site,
    .init_reduce_function_site = init_reduce_function_site,
    .init_setstate_function_site = init_setstate_function_site,
};

}  // namespace

// Py_Version holds major and minor in its top two bytes: 3.13.0 final is 0x030D00F0 and gives no
// warning. After -1 a Python exception is pending, so the caller must not carry on.
int check_runtime_version(unsigned long runtime_version) noexcept {
    return check_python_version(kramers_module.texts, runtime_version);
}

// Gives the template's static definition a plain external name, so users of the header need not
// know the description.
PyModuleDef &kramers_module_definition = law_module_definition<kramers_module>::definition;

}  // namespace sorvanith
