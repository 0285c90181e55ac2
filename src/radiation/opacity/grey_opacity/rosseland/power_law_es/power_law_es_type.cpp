// The class C_PowerLawESOpacity: its law's four operations, allocation with
// its construction hook, deallocation, and the refusal to be pickled.
//
// kappa = kappa_es + kappa0 rho^a T^b, in log-sum-exp form: the arithmetic
// is power_law_es_arithmetic.h, shared with the evaluator's bulk kernel; what
// the operations do around it is law_operations.h, shared with every law.
#include <cmath>

#include "power_law_es_names.h"
#include "power_law_es_object.h"
#include "radiation/opacity/law_module/law_class.h"
#include "radiation/opacity/law_module/law_operations.h"

namespace sorvanith::power_law_es {

sorvanith_opacity_vtable vtable;

namespace {

constexpr double default_kappa_es = 0.34;  // cm^2 g^-1, Thomson scattering

// kappa0, rho_exponent and T_exponent are required; kappa_es is optional.
PyObject **const cinit_parameter_names[] = {&str_kappa0, &str_rho_exponent, &str_T_exponent,
                                            &str_kappa_es, nullptr};
constexpr constructor_parameters cinit_parameters = {cinit_parameter_names, 3, 4};

// The construction hook: binds and converts the four parameters, in their
// order, and stores ln kappa0, ln kappa_es and the two exponents.
int cinit(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
    double values[4] = {0.0, 0.0, 0.0, default_kappa_es};
    if (bind_law_parameters<process_state, names::class_sites, cinit_parameters>(args, kwargs,
                                                                                 values) < 0) {
        return -1;
    }
    auto *record = reinterpret_cast<opacity_object *>(self);
    record->law.log_kappa0 = std::log(values[0]);
    record->law.log_kappa_es = std::log(values[3]);
    record->law.rho_exponent = values[1];
    record->law.T_exponent = values[2];
    return 0;
}

using operations = law_operations<record_law, process_state, names::operation_sites>;

// The class docstring.
constexpr char class_doc[] =
    "Power law plus electron-scattering opacity.\n"
    "\n"
    "    .. math::\n"
    "\n"
    "        \\kappa(\\rho, T) = \\kappa_{\\rm es} + \\kappa_0\\,\\rho^a\\,T^b\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    kappa0 : double\n"
    "        Normalisation of the power law, in :math:`\\mathrm{cm^2\\,g^{-1}}` at\n"
    "        :math:`\\rho = 1\\,\\mathrm{g\\,cm^{-3}}` and :math:`T = 1\\,\\mathrm{K}`.\n"
    "    rho_exponent : double\n"
    "        The density exponent :math:`a`.\n"
    "    T_exponent : double\n"
    "        The temperature exponent :math:`b`.\n"
    "    kappa_es : double\n"
    "        Electron-scattering opacity in :math:`\\mathrm{cm^2\\,g^{-1}}`.\n"
    "    ";

}  // namespace

const sorvanith_opacity_vtable operations_table = operations::table;

PyTypeObject opacity_type =
    make_law_class<names, process_state, vtable, cinit>(sizeof(opacity_object), class_doc);

}  // namespace sorvanith::power_law_es
