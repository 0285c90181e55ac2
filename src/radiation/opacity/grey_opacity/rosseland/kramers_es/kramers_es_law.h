// _kramers_es as the package's list of laws knows it (package_laws.h): its
// names, its record, the arithmetic the bulk kernel runs on it, and the
// quick construction of the public classes built on C_KramersESOpacity.
#pragma once

#include "kramers_es_names.h"
#include "kramers_es_object.h"
#include "radiation/opacity/law_module/construction_form.h"

namespace sorvanith::kramers_es {

// The public classes' forms.  KramersESOpacity takes (kappa0, kappa_es) as
// they are; the composition classes take (X, Z, factors...) and compute
// kappa0 and kappa_es from install()'s coefficients (free-free, bound-free,
// Thomson) in the order of operations the Python layer documents: left to
// right.
namespace construction {

enum coefficient : int { free_free_coefficient, bound_free_coefficient, thomson_coefficient };

inline double free_free_kappa0(const double *c, double X, double Z, double gaunt) noexcept {
    return c[free_free_coefficient] * gaunt * (1.0 - Z) * (1.0 + X);
}

inline double bound_free_kappa0(const double *c, double X, double Z, double gaunt,
                                double guillotine) noexcept {
    return c[bound_free_coefficient] * (gaunt / guillotine) * Z * (1.0 + X);
}

inline double thomson_kappa_es(const double *c, double X) noexcept {
    return c[thomson_coefficient] * (1.0 + X);
}

// (X, Z, gaunt_factor)
inline void free_free(const double *c, const double *v, double *derived) noexcept {
    derived[0] = free_free_kappa0(c, v[0], v[1], v[2]);
    derived[1] = thomson_kappa_es(c, v[0]);
}

// (X, Z, gaunt_factor, guillotine_factor)
inline void bound_free(const double *c, const double *v, double *derived) noexcept {
    derived[0] = bound_free_kappa0(c, v[0], v[1], v[2], v[3]);
    derived[1] = thomson_kappa_es(c, v[0]);
}

// (X, Z, gaunt_factor_ff, gaunt_factor_bf, guillotine_factor)
inline void free_and_bound_free(const double *c, const double *v, double *derived) noexcept {
    derived[0] =
        free_free_kappa0(c, v[0], v[1], v[2]) + bound_free_kappa0(c, v[0], v[1], v[3], v[4]);
    derived[1] = thomson_kappa_es(c, v[0]);
}

// (X, Z, ...): X + Z <= 1 beside each mass fraction's own rule.
inline bool sum_at_most_one(const double *v) noexcept {
    return v[0] + v[1] <= 1.0;
}

// What the forms give the extension type.
inline constexpr const char *extension_parameters[] = {"kappa0", "kappa_es"};

inline constexpr construction_form forms[] = {
    {"normalised", 2, 0, nullptr, 2, nullptr, extension_parameters},
    {"free_free", 3, 3, sum_at_most_one, 2, free_free, extension_parameters},
    {"bound_free", 4, 3, sum_at_most_one, 2, bound_free, extension_parameters},
    {"free_and_bound_free", 5, 3, sum_at_most_one, 2, free_and_bound_free, extension_parameters},
};

}  // namespace construction

struct law_row {
    using names = kramers_es::names;
    using record = opacity_object;
    using bulk_law = record_law;
    static constexpr std::span<const construction_form> construction_forms = construction::forms;
};

}  // namespace sorvanith::kramers_es
