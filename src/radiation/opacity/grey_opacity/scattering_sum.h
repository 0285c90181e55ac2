// What every grey law of the form kappa = kappa_es + kappa_term computes in
// the same way, once: ln kappa from the two logarithms in log-sum-exp form,
// and the weight w = kappa_term / kappa that the derivatives scale.  Each
// law's arithmetic header (rosseland/kramers_arithmetic.h, ...) calls these,
// so that every law, its operations and the bulk kernel share one order of
// operations for them.
#pragma once

#include <cmath>

namespace sorvanith {

// ln kappa = ln kappa_> + log(exp(ln kappa_< - ln kappa_>) + 1.0): the larger
// term plus the logarithm of the rounded sum, not a log1p.  An ordered
// comparison: NaN on either side takes the second branch.
inline double log_sum_with_scattering(double log_scattering, double log_term) noexcept {
    if (log_scattering >= log_term) {
        return std::log(std::exp(log_term - log_scattering) + 1.0) + log_scattering;
    }
    return std::log(std::exp(log_scattering - log_term) + 1.0) + log_term;
}

// w = kappa_term / kappa = exp(ln kappa_term - ln kappa).
inline double term_weight(double log_term, double log_kappa) noexcept {
    return std::exp(log_term - log_kappa);
}

}  // namespace sorvanith
