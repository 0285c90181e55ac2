// The class C_KramersESOpacity: allocation with its construction hook,
// deallocation, and the refusal to be pickled.
#include <cmath>

#include "kramers_object.h"
#include "process_state.h"
#include "radiation/opacity/law_module/law_class.h"

namespace sorvanith {

namespace {

constexpr double default_kappa_es = 0.34;  // cm^2 g^-1, Thomson scattering

// kappa0, then kappa_es; kappa0 is required.
PyObject **const cinit_parameter_names[] = {&keyword_names.str_kappa0, &keyword_names.str_kappa_es,
                                            nullptr};
constexpr constructor_parameters cinit_parameters = {cinit_parameter_names, 1, 2};

// The construction hook: binds, converts and stores ln kappa0 and ln kappa_es.
int kramers_cinit(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
    argument_slots<2> arguments;
    double kappa0 = 0.0;
    double kappa_es = default_kappa_es;
    if (bind_constructor_arguments(args, kwargs, cinit_parameters, arguments.values) < 0 ||
        convert_to_double(arguments.values[0], &kappa0) < 0 ||
        (arguments.values[1] != nullptr && convert_to_double(arguments.values[1], &kappa_es) < 0)) {
        report_error_location(cinit_site);
        return -1;
    }
    auto *record = reinterpret_cast<kramers_opacity_object *>(self);
    record->log_kappa0 = std::log(kappa0);
    record->log_kappa_es = std::log(kappa_es);
    return 0;
}

// The class docstring.
constexpr char kramers_doc[] =
    "Combined Kramers + electron-scattering opacity.\n"
    "\n"
    "    .. math::\n"
    "\n"
    "        \\kappa(\\rho, T) = \\kappa_{\\rm es} + \\kappa_0\\,\\rho\\,T^{-3.5}\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    kappa0 : double\n"
    "        Kramers normalisation in :math:`\\mathrm{cm^5\\,g^{-2}\\,K^{3.5}}`.\n"
    "    kappa_es : double\n"
    "        Electron-scattering opacity in :math:`\\mathrm{cm^2\\,g^{-1}}`.\n"
    "    ";

}  // namespace

PyTypeObject kramers_opacity_type = make_law_type(
    class_full_name, sizeof(kramers_opacity_object), kramers_doc, law_dealloc<process_state>,
    law_methods<process_state, class_sites>, law_new<process_state, kramers_vtable, kramers_cinit>);

}  // namespace sorvanith
