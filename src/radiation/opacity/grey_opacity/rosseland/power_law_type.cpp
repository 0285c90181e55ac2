// The class C_PowerLawESOpacity: its law's four operations, allocation with
// its construction hook, deallocation, and the refusal to be pickled.
#include <cmath>

#include "power_law_names.h"
#include "power_law_object.h"
#include "radiation/opacity/law_module/law_class.h"
#include "radiation/opacity/law_module/law_operations.h"

namespace sorvanith::power_law {

sorvanith_opacity_vtable power_law_vtable;

namespace {

constexpr double default_kappa_es = 0.34;  // cm^2 g^-1, Thomson scattering

// kappa0, rho_exponent and T_exponent are required; kappa_es is optional.
PyObject **const cinit_parameter_names[] = {&str_kappa0, &str_rho_exponent, &str_T_exponent,
                                            &str_kappa_es, nullptr};
constexpr constructor_parameters cinit_parameters = {cinit_parameter_names, 3, 4};

// The construction hook: binds and converts the four parameters, in their
// order, and stores ln kappa0, ln kappa_es and the two exponents.
int power_law_cinit(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
    argument_slots<4> arguments;
    double values[4] = {0.0, 0.0, 0.0, default_kappa_es};
    int failed = bind_constructor_arguments(args, kwargs, cinit_parameters, arguments.values);
    for (int i = 0; failed == 0 && i < 4; ++i) {
        if (arguments.values[i] != nullptr) {
            failed = convert_to_double(arguments.values[i], &values[i]);
        }
    }
    if (failed < 0) {
        report_error_location(process_state, class_sites.cinit);
        return -1;
    }
    auto *record = reinterpret_cast<power_law_opacity_object *>(self);
    record->law.log_kappa0 = std::log(values[0]);
    record->law.log_kappa_es = std::log(values[3]);
    record->law.rho_exponent = values[1];
    record->law.T_exponent = values[2];
    return 0;
}

using operations = law_operations<power_law_record_law, process_state, operation_sites>;

// The class docstring.
constexpr char power_law_doc[] =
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

const sorvanith_opacity_vtable power_law_operations = operations::table;

PyTypeObject power_law_opacity_type =
    make_law_type(class_full_name, sizeof(power_law_opacity_object), power_law_doc,
                  law_dealloc<process_state>, law_methods<process_state, class_sites>,
                  law_new<process_state, power_law_vtable, power_law_cinit>);

}  // namespace sorvanith::power_law
