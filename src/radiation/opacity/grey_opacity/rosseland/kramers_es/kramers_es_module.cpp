// The module _kramers_es: its state and its own constants, handed with its
// class and texts to the shared loading of law modules (law_module/), and its
// only exported function, which hands the interpreter the module definition.
#include "kramers_es_names.h"
#include "kramers_es_object.h"
#include "radiation/opacity/law_module/law_class.h"

namespace sorvanith::kramers_es {

law_module_state process_state;
PyObject *str_kappa0 = nullptr;
PyObject *str_kappa_es = nullptr;

namespace {

// The module's own constants: its constructor's keyword names.  The shared
// layer makes every other one around them.
const constant_definition own_constants[] = {
    {&str_kappa0, kappa0_name, true},
    {&str_kappa_es, kappa_es_name, true},
    {nullptr, nullptr, false},
};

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

constexpr law_module_description description = describe_law_module<names, process_state>(
    own_constants, module_doc, opacity_type, vtable, operations_table);

PyModuleDef &module_definition = law_module_definition<description>::definition;

}  // namespace

}  // namespace sorvanith::kramers_es

PyMODINIT_FUNC PyInit__kramers_es(void) {
    return PyModuleDef_Init(&sorvanith::kramers_es::module_definition);
}
