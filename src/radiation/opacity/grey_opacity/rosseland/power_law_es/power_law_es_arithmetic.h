// The arithmetic of the power law plus electron scattering,
// kappa = kappa_es + kappa0 rho^a T^b, in one place: the four operations
// (power_law_es_type.cpp, through law_operations.h) and the evaluator's bulk
// kernel both compute with these functions, so that their results cannot
// drift apart.
//
// ln kappa is formed from the logarithms without forming either term, so
// that neither overflows nor cancels.  The order of operations is the law's
// contract: results agree to the last bit with any caller that evaluates the
// same expressions with the same log and exp (and -ffp-contract=off).  With
// a = 1 and b = -3.5 every result equals the Kramers law's bit for bit: x * 1
// is x, adding ln T * -3.5 rounds as subtracting ln T * 3.5, and w * 1 is w.
#pragma once

#include "radiation/opacity/grey_opacity/scattering_sum.h"

namespace sorvanith::power_law_es {

// What a point's values depend on besides (ln T, ln rho).
struct parameters {
    double log_kappa0;    // ln kappa0
    double log_kappa_es;  // ln kappa_es, kappa_es in cm^2 g^-1
    double rho_exponent;  // a
    double T_exponent;    // b
};

// The log-sum-exp with kappa_es, its terms and the weight are the shared
// ones (scattering_sum.h).
struct arithmetic : plus_scattering<parameters> {
    // ln kappa_PL = (ln rho * a + ln kappa0) + ln T * b: the product, the
    // sum, the second product, then the sum.
    static double log_variable_term(const parameters &law, double log_T, double log_rho) noexcept {
        return (log_rho * law.rho_exponent + law.log_kappa0) + log_T * law.T_exponent;
    }

    // d ln kappa / d ln rho = w * a.
    static double dlogkappa_dlogrho(const parameters &law, double w) noexcept {
        return w * law.rho_exponent;
    }

    // d ln kappa / d ln T = w * b.
    static double dlogkappa_dlogT(const parameters &law, double w) noexcept {
        return w * law.T_exponent;
    }
};

}  // namespace sorvanith::power_law_es
