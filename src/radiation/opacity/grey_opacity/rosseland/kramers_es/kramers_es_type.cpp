// The class C_KramersESOpacity: its law's four operations, allocation with
// its construction hook, deallocation, and the refusal to be pickled.
//
// kappa = kappa_es + kappa0 rho T^-3.5.  ln kappa is formed from the two
// logarithms without forming either term, so that neither overflows nor
// cancels; only _opacity's final exp can overflow.  The arithmetic itself is
// kramers_es_arithmetic.h, shared with the evaluator's bulk kernel; what the
// operations do around it (the call through the object's own table and the
// look at the error indicator) is law_operations.h, shared with every law.
#include <cmath>

#include "kramers_es_names.h"
#include "kramers_es_object.h"
#include "radiation/opacity/law_module/law_class.h"
#include "radiation/opacity/law_module/law_operations.h"

namespace sorvanith::kramers_es {

sorvanith_opacity_vtable vtable;

namespace {

constexpr double default_kappa_es = 0.34;  // cm^2 g^-1, Thomson scattering

// kappa0, then kappa_es; kappa0 is required.
PyObject **const cinit_parameter_names[] = {&str_kappa0, &str_kappa_es, nullptr};
constexpr constructor_parameters cinit_parameters = {cinit_parameter_names, 1, 2};

// The construction hook: binds, converts and stores ln kappa0 and ln kappa_es.
int cinit(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
    double values[2] = {0.0, default_kappa_es};
    if (bind_law_parameters<process_state, names::class_sites, cinit_parameters>(args, kwargs,
                                                                                 values) < 0) {
        return -1;
    }
    auto *record = reinterpret_cast<opacity_object *>(self);
    record->law.log_kappa0 = std::log(values[0]);
    record->law.log_kappa_es = std::log(values[1]);
    return 0;
}

using operations = law_operations<record_law, process_state, names::operation_sites>;

// The class docstring.
constexpr char class_doc[] =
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

const sorvanith_opacity_vtable operations_table = operations::table;

PyTypeObject opacity_type =
    make_law_class<names, process_state, vtable, cinit>(sizeof(opacity_object), class_doc);

}  // namespace sorvanith::kramers_es
