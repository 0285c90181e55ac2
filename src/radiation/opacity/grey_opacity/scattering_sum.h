// What every grey law of the form kappa = kappa_es + kappa_term computes in
// the same way, once: ln kappa from the two logarithms in log-sum-exp form,
// and the weight w = kappa_term / kappa that the derivatives scale.  Each
// law's arithmetic header (rosseland/kramers_es/kramers_es_arithmetic.h, ...) calls these,
// so that every law, its operations and the bulk kernel share one order of
// operations for them.
//
// ln kappa = ln kappa_> + log(exp(ln kappa_< - ln kappa_>) + 1.0): the
// difference, the exp, the sum with 1.0, the log, then the larger term
// added; the logarithm of the rounded sum, not a log1p.  The steps are
// functions of their own so that the bulk kernel can take each step over
// several points at once (their libm calls then overlap in the processor)
// with the very same expressions.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace sorvanith {

// The two terms, the larger first.
struct ordered_terms {
    double larger;
    double smaller;
};

inline double log_sum_argument(const ordered_terms &terms) noexcept {
    return terms.smaller - terms.larger;
}

inline double log_sum_sum(double exp_of_argument) noexcept {
    return exp_of_argument + 1.0;
}

inline double log_sum_result(const ordered_terms &terms, double log_of_sum) noexcept {
    return log_of_sum + terms.larger;
}

inline double log_sum(const ordered_terms &terms) noexcept {
    return log_sum_result(terms, std::log(log_sum_sum(std::exp(log_sum_argument(terms)))));
}

// The scattering term counts as the larger when ln kappa_es >= ln kappa_term:
// an ordered comparison, so NaN on either side makes the other term larger.
inline bool scattering_is_larger(double log_scattering, double log_term) noexcept {
    return log_scattering >= log_term;
}

// ln kappa at one point: a branch picks the order, so that each side
// computes with its terms in place (the cheapest form for one call).
inline double log_sum_with_scattering(double log_scattering, double log_term) noexcept {
    if (scattering_is_larger(log_scattering, log_term)) {
        return log_sum({log_scattering, log_term});
    }
    return log_sum({log_term, log_scattering});
}

// `if_true` or `if_false`, chosen by bit masks without a branch.
inline double select_without_branch(bool condition, double if_true, double if_false) noexcept {
    const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(condition);
    return std::bit_cast<double>((std::bit_cast<std::uint64_t>(if_true) & mask) |
                                 (std::bit_cast<std::uint64_t>(if_false) & ~mask));
}

// The same order for the bulk kernel, which takes the steps of log_sum
// itself: over many points either term is the larger about as often, and a
// mispredicted branch costs more than the select.
inline ordered_terms scattering_sum_terms(double log_scattering, double log_term) noexcept {
    const bool scattering_larger = scattering_is_larger(log_scattering, log_term);
    return {select_without_branch(scattering_larger, log_scattering, log_term),
            select_without_branch(scattering_larger, log_term, log_scattering)};
}

// w = kappa_term / kappa = exp(ln kappa_term - ln kappa).
inline double term_weight(double log_term, double log_kappa) noexcept {
    return std::exp(log_term - log_kappa);
}

// What a law's arithmetic of this form takes from here, for its
// `Parameters` (which hold `log_kappa_es`): the law adds its variable term
// and its two derivatives.
template <class Parameters>
struct plus_scattering {
    using parameters = Parameters;

    // The two terms of ln kappa's log-sum-exp, the larger first, for the
    // bulk kernel.
    static ordered_terms terms(const parameters &law, double log_term) noexcept {
        return scattering_sum_terms(law.log_kappa_es, log_term);
    }

    // ln kappa from ln kappa_term in log-sum-exp form.
    static double log_opacity(const parameters &law, double log_term) noexcept {
        return log_sum_with_scattering(law.log_kappa_es, log_term);
    }

    // w = kappa_term / kappa.
    static double weight(double log_term, double log_kappa) noexcept {
        return term_weight(log_term, log_kappa);
    }
};

}  // namespace sorvanith
