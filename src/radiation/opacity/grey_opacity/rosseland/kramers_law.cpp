// The Kramers plus electron-scattering opacity law, in log-sum-exp form.
//
// kappa = kappa_es + kappa0 rho T^-3.5.  ln kappa is formed from the two
// logarithms without forming either term, so that neither overflows nor
// cancels; only _opacity's final exp can overflow.  The arithmetic itself is
// kramers_arithmetic.h, shared with the evaluator's bulk kernel; this file
// adds what the operations do around it: the call through the object's own
// table and the look at the error indicator.
#include <cmath>

#include "kramers_arithmetic.h"
#include "kramers_object.h"
#include "process_state.h"

namespace sorvanith {

sorvanith_opacity_vtable kramers_vtable;

namespace {

using law = kramers_arithmetic;

// ln kappa through the object's own table, so that a subclass's replacement
// of _log_opacity is honoured.
double log_opacity_through_vtable(PyObject *self, double log_T, double log_rho) noexcept {
    return sorvanith_log_opacity(self, log_T, log_rho);
}

// The check every caller of _log_opacity makes: take the lock, look at the
// error indicator, give the lock back.  With an error pending, add the
// operation's traceback entry under the lock and report failure.
bool failed_after_log_opacity(const traceback_site &site) noexcept {
    PyGILState_STATE gil = PyGILState_Ensure();
    const bool pending = PyErr_Occurred() != nullptr;
    PyGILState_Release(gil);
    if (!pending) {
        return false;
    }
    gil = PyGILState_Ensure();
    report_error_location(site);
    PyGILState_Release(gil);
    return true;
}

// A derivative from w = kappa_KR / kappa, with ln kappa_KR always from the
// law's formula and ln kappa through the vtable; 0.0 after a failure.
template <double (*derivative)(const law::parameters &, double)>
double kramers_derivative(PyObject *self, double log_T, double log_rho,
                          const traceback_site &site) noexcept {
    const law::parameters parameters = kramers_parameters_of(self);
    const double log_kramers = law::log_variable_term(parameters, log_T, log_rho);
    const double log_kappa = log_opacity_through_vtable(self, log_T, log_rho);
    if (failed_after_log_opacity(site)) {
        return 0.0;
    }
    return derivative(parameters, law::weight(log_kramers, log_kappa));
}

}  // namespace

double kramers_log_opacity(PyObject *self, double log_T, double log_rho) noexcept {
    const law::parameters parameters = kramers_parameters_of(self);
    return law::log_opacity(parameters, law::log_variable_term(parameters, log_T, log_rho));
}

double kramers_opacity(PyObject *self, double rho, double T) noexcept {
    const double log_rho = std::log(rho);
    const double log_T = std::log(T);
    const double log_kappa = log_opacity_through_vtable(self, log_T, log_rho);
    if (failed_after_log_opacity(opacity_site)) {
        return 0.0;
    }
    return std::exp(log_kappa);
}

double kramers_dlogkappa_dlogrho(PyObject *self, double log_T, double log_rho) noexcept {
    return kramers_derivative<law::dlogkappa_dlogrho>(self, log_T, log_rho, dlogkappa_dlogrho_site);
}

double kramers_dlogkappa_dlogT(PyObject *self, double log_T, double log_rho) noexcept {
    return kramers_derivative<law::dlogkappa_dlogT>(self, log_T, log_rho, dlogkappa_dlogT_site);
}

}  // namespace sorvanith
