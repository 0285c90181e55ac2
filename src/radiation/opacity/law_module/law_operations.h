// law_operations: the four fast operations of a law class made from its
// law's arithmetic, so that a law module writes only the arithmetic, which
// the bulk kernel shares (see kramers_es_arithmetic.h for the shape of `Law`:
// its parameters, variable term, log-sum-exp, weight and derivatives, and
// `read(object)` giving the parameters from the record).
//
// _opacity and the derivatives call _log_opacity through the object's own
// table (so that a subclass's replacement counts; the variable term always
// comes from the law) and then look at the error indicator under the
// interpreter lock: +0.0 with the operation's traceback entry when one is
// pending.
//
// Those three take the lock, so they are not noexcept: CPython ends a thread
// that takes the lock while the interpreter finalises with pthread_exit,
// whose unwinding must pass through them (a noexcept frame would abort the
// process instead).
#pragma once

#include <Python.h>

#include <cmath>

#include "law_module.h"
#include "law_names.h"
#include "runtime/interpreter_lock.h"

namespace sorvanith {

// Whether the error indicator is set; the lock is held.  noexcept: it
// neither takes the lock nor runs Python code, and so the lock's release
// needs no landing pad for it (a saved register on every call).
inline bool error_pending() noexcept {
    return PyErr_Occurred() != nullptr;
}

// Takes the lock to look at the error indicator; with an error pending, adds
// the operation's traceback entry under the lock.  0, or -1 with the error
// left pending.
inline int check_after_log_opacity(law_module_state &state, const traceback_site &site) {
    {
        interpreter_lock lock;
        if (!error_pending()) {
            return 0;
        }
    }
    interpreter_lock lock;
    report_error_location(state, site);
    return -1;
}

template <class Law, law_module_state &state, const law_operation_sites &sites>
struct law_operations {
    using parameters = typename Law::parameters;

    static double log_opacity(PyObject *self, double log_T, double log_rho) noexcept {
        const parameters law = Law::read(self);
        return Law::log_opacity(law, Law::log_variable_term(law, log_T, log_rho));
    }

    static double opacity(PyObject *self, double rho, double T) {
        const double log_rho = std::log(rho);
        const double log_T = std::log(T);
        const double log_kappa = sorvanith_log_opacity(self, log_T, log_rho);
        if (check_after_log_opacity(state, sites.opacity) < 0) {
            return 0.0;
        }
        return std::exp(log_kappa);
    }

    static double dlogkappa_dlogrho(PyObject *self, double log_T, double log_rho) {
        return derivative<Law::dlogkappa_dlogrho>(self, log_T, log_rho, sites.dlogkappa_dlogrho);
    }

    static double dlogkappa_dlogT(PyObject *self, double log_T, double log_rho) {
        return derivative<Law::dlogkappa_dlogT>(self, log_T, log_rho, sites.dlogkappa_dlogT);
    }

    // The class's table of the four, in the table's order.
    static constexpr sorvanith_opacity_vtable table = {opacity, log_opacity, dlogkappa_dlogrho,
                                                       dlogkappa_dlogT};

  private:
    // A derivative from w = kappa_law / kappa, with ln kappa_law always from
    // the law's formula and ln kappa through the table; 0.0 after a failure.
    template <double (*of_weight)(const parameters &, double) noexcept>
    static double derivative(PyObject *self, double log_T, double log_rho,
                             const traceback_site &site) {
        const parameters law = Law::read(self);
        const double log_term = Law::log_variable_term(law, log_T, log_rho);
        const double log_kappa = sorvanith_log_opacity(self, log_T, log_rho);
        if (check_after_log_opacity(state, site) < 0) {
            return 0.0;
        }
        return of_weight(law, Law::weight(log_term, log_kappa));
    }
};

}  // namespace sorvanith
