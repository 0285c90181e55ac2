// The arithmetic of the Kramers plus electron-scattering law, in one place:
// the four operations (kramers_es_type.cpp) and the evaluator's bulk kernel both
// compute with these functions, so that their results cannot drift apart.
//
// The order of operations is the law's contract: results agree to the last
// bit with any caller that evaluates the same expressions with the same log
// and exp (and -ffp-contract=off, so that no multiply and add are fused).
#pragma once

#include "radiation/opacity/grey_opacity/scattering_sum.h"

namespace sorvanith::kramers_es {

// What a point's values depend on besides (ln T, ln rho).
struct parameters {
    double log_kappa0;    // ln kappa0, kappa0 in cm^5 g^-2 K^3.5
    double log_kappa_es;  // ln kappa_es, kappa_es in cm^2 g^-1
};

// The log-sum-exp with kappa_es, its terms and the weight are the shared
// ones (scattering_sum.h).
struct arithmetic : plus_scattering<parameters> {
    static constexpr double temperature_exponent = 3.5;
    static constexpr double dlogT_per_dlogrho = -3.5;

    // ln kappa_KR = (ln rho + ln kappa0) - (ln T * 3.5): the sum, the
    // product, then the difference.
    static double log_variable_term(const parameters &law, double log_T, double log_rho) noexcept {
        return (log_rho + law.log_kappa0) - (log_T * temperature_exponent);
    }

    // d ln kappa / d ln rho = w.
    static double dlogkappa_dlogrho(const parameters &, double w) noexcept { return w; }

    // d ln kappa / d ln T = w * -3.5.
    static double dlogkappa_dlogT(const parameters &, double w) noexcept {
        return w * dlogT_per_dlogrho;
    }
};

}  // namespace sorvanith::kramers_es
