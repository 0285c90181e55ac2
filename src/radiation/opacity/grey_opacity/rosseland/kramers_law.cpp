// The Kramers plus electron-scattering opacity law, in log-sum-exp form.
//
// kappa = kappa_es + kappa0 rho T^-3.5.  ln kappa is formed from the two
// logarithms without forming either term, so that neither overflows nor
// cancels; only _opacity's final exp can overflow.  The order of operations
// is part of the contract: results agree to the last bit with any caller that
// evaluates the same expressions with the same log and exp.
#include <cmath>

#include "kramers_object.h"
#include "process_state.h"

namespace sorvanith {

sorvanith_opacity_vtable kramers_vtable;

namespace {

constexpr double kramers_temperature_exponent = 3.5;
constexpr double dlogT_per_dlogrho = -3.5;

const kramers_opacity_object *as_kramers(PyObject *self) noexcept {
    return reinterpret_cast<const kramers_opacity_object *>(self);
}

// ln kappa_KR = (ln rho + ln kappa0) - (ln T * 3.5): the sum, the product, then
// the difference.
double log_kramers_term(PyObject *self, double log_T, double log_rho) noexcept {
    return (log_rho + as_kramers(self)->log_kappa0) - (log_T * kramers_temperature_exponent);
}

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

// factor * w, w = kappa_KR / kappa = exp(ln kappa_KR - ln kappa), with ln
// kappa_KR always from the Kramers formula and ln kappa through the vtable;
// 0.0 after a failure.
template <double factor>
double kramers_weight(PyObject *self, double log_T, double log_rho,
                      const traceback_site &site) noexcept {
    const double log_kramers = log_kramers_term(self, log_T, log_rho);
    const double log_kappa = log_opacity_through_vtable(self, log_T, log_rho);
    if (failed_after_log_opacity(site)) {
        return 0.0;
    }
    const double w = std::exp(log_kramers - log_kappa);
    if constexpr (factor == 1.0) {
        return w;
    } else {
        return w * factor;
    }
}

}  // namespace

double kramers_log_opacity(PyObject *self, double log_T, double log_rho) noexcept {
    const double log_kramers = log_kramers_term(self, log_T, log_rho);
    const double log_scattering = as_kramers(self)->log_kappa_es;
    // An ordered comparison: NaN on either side takes the second branch.
    if (log_scattering >= log_kramers) {
        return std::log(std::exp(log_kramers - log_scattering) + 1.0) + log_scattering;
    }
    return std::log(std::exp(log_scattering - log_kramers) + 1.0) + log_kramers;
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
    return kramers_weight<1.0>(self, log_T, log_rho, dlogkappa_dlogrho_site);
}

double kramers_dlogkappa_dlogT(PyObject *self, double log_T, double log_rho) noexcept {
    return kramers_weight<dlogT_per_dlogrho>(self, log_T, log_rho, dlogkappa_dlogT_site);
}

}  // namespace sorvanith
