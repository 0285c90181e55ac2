// The module _power_law_es: its state, tables, texts and traceback sites,
// handed to the shared loading of law modules, and its only exported
// function, which hands the interpreter the module definition.
#include "power_law_names.h"
#include "power_law_object.h"
#include "radiation/opacity/law_module/law_class.h"

namespace sorvanith::power_law {

// Owns the storage of one opacity law's module and describes that law to the loading code that
// laws share. The import calls the init function at the end, which returns a PyModuleDef built by
// a template from the constant description; the exec step then makes the strings listed in the
// table and stores them through the slot addresses. Until that step has run, the string pointers
// are null, so code that uses them must come after it.
law_module_state process_state;
// The four keyword names are specific to this law, so they stand beside the shared state type
// instead of inside it. They have external linkage because power_law_object.h declares them for
// the constructor's use.
PyObject *str_kappa0 = nullptr;
PyObject *str_rho_exponent = nullptr;
PyObject *str_T_exponent = nullptr;
PyObject *str_kappa_es = nullptr;

namespace {

law_module_constants &constants = process_state.constants;

// Each row but the last pairs a slot's address with its text, so a slot left out of the table
// would stay null. The keyword rows follow the constructor's order, kappa0, rho_exponent,
// T_exponent, kappa_es, which differs from the field order of the parameters record.
const constant_definition constant_definitions[] = {
    {&constants.str_refusal_message, refusal_message, false},
    {&constants.str_stringsource, stringsource_file, false},
    {&constants.str_class_name, class_name, true},
    {&constants.str_reduce_qualname, reduce_function_qualname, true},
    {&constants.str_setstate_qualname, setstate_function_qualname, true},
    {&str_kappa0, kappa0_name, true},
    {&str_rho_exponent, rho_exponent_name, true},
    {&str_T_exponent, T_exponent_name, true},
    {&str_kappa_es, kappa_es_name, true},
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

// Python shows this text as the module's documentation, so it must keep to the formulas in
// power_law_arithmetic. For example, when both terms are equal, w is 0.5, and with a = 2 and b =
// -3 the derivatives are 1 and -1.5.
constexpr const char module_doc[] = R"doc(
Power law plus electron-scattering opacity.

One class, :class:`C_PowerLawESOpacity`, implements the total grey opacity

.. math::

    \kappa(\rho, T) = \kappa_{\rm es} + \kappa_0\,\rho^a\,T^b

The first term is the constant Thomson (electron-scattering) contribution, the
second a power law in density and temperature.  The Python class
:class:`PowerLawESOpacity` checks the parameters and instantiates this class.

Implementation notes
--------------------
``_log_opacity`` evaluates the sum with the log-sum-exp identity, with
:math:`\kappa_>` whichever term is larger, to avoid numerical overflow and
catastrophic cancellation:

.. math::

    \ln(\kappa_{\rm es} + \kappa_{\rm PL})
        = \ln\kappa_> + \ln\left(1 + e^{\ln\kappa_< - \ln\kappa_>}\right)

The partial derivatives follow from the chain rule, with
:math:`w = \kappa_{\rm PL} / \kappa`:

.. math::

    \frac{\partial\ln\kappa}{\partial\ln\rho} = a\,w, \qquad
    \frac{\partial\ln\kappa}{\partial\ln T} = b\,w

Both need one evaluation of ``_log_opacity`` to obtain
:math:`\ln\kappa_{\rm PL}` and :math:`\ln\kappa`.
)doc";

// The record is constexpr although the class, its table and the state change at run time: it
// refers to those objects in static storage and does not read their contents at compile time. The
// class table is still zero then, and the class linkage fills it later.
constexpr law_module_description power_law_module = {
    .state = process_state,
    .constants = constant_definitions,
    .texts = {module_short_name, module_full_name, module_doc, reinitialisation_message,
              method_function_type_name},
    .class_type = power_law_opacity_type,
    .class_vtable = power_law_vtable,
    .operations = power_law_operations,
    .reduce_body = reduce_cython<process_state, class_sites>,
    .setstate_body = setstate_cython<process_state, class_sites>,
    .init_site = init_site,
    .init_reduce_function_site = init_reduce_function_site,
    .init_setstate_function_site = init_setstate_function_site,
};

// Internal to this file, since the init function below is its one user; the qualified name there
// still finds it inside the unnamed namespace.
PyModuleDef &power_law_module_definition = law_module_definition<power_law_module>::definition;

}  // namespace

}  // namespace sorvanith::power_law

// The name must be PyInit_ followed by the module's last name component, or the import cannot find
// it. PyModuleDef_Init only prepares the definition and returns it, which selects multi-phase
// initialisation: the interpreter creates the module and runs the exec step afterwards.
PyMODINIT_FUNC PyInit__power_law_es(void) {
    return PyModuleDef_Init(&sorvanith::power_law::power_law_module_definition);
}
