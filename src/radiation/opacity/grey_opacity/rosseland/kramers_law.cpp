// The Kramers plus electron-scattering opacity law, in log-sum-exp form.
//
// kappa = kappa_es + kappa0 rho T^-3.5.  ln kappa is formed from the two
// logarithms without forming either term, so that neither overflows nor
// cancels; only _opacity's final exp can overflow.  The arithmetic itself is
// kramers_arithmetic.h, shared with the evaluator's bulk kernel; what the
// operations do around it (the call through the object's own table and the
// look at the error indicator) is law_operations.h, shared with every law.
#include "kramers_object.h"
#include "process_state.h"
#include "radiation/opacity/law_module/law_operations.h"

namespace sorvanith {

sorvanith_opacity_vtable kramers_vtable;

namespace {

using operations = law_operations<kramers_record_law, process_state, operation_sites>;

}  // namespace

double kramers_opacity(PyObject *self, double rho, double T) {
    return operations::opacity(self, rho, T);
}

double kramers_log_opacity(PyObject *self, double log_T, double log_rho) noexcept {
    return operations::log_opacity(self, log_T, log_rho);
}

double kramers_dlogkappa_dlogrho(PyObject *self, double log_T, double log_rho) {
    return operations::dlogkappa_dlogrho(self, log_T, log_rho);
}

double kramers_dlogkappa_dlogT(PyObject *self, double log_T, double log_rho) {
    return operations::dlogkappa_dlogT(self, log_T, log_rho);
}

}  // namespace sorvanith
