// _power_law_es as the package's list of laws knows it (package_laws.h): its
// names, its record, the arithmetic the bulk kernel runs on it, and the
// quick construction of PowerLawESOpacity.
#pragma once

#include "power_law_es_names.h"
#include "power_law_es_object.h"
#include "radiation/opacity/law_module/construction_form.h"

namespace sorvanith::power_law_es {

// PowerLawESOpacity takes (kappa0, rho_exponent, T_exponent, kappa_es) as
// they are, the extension type's own parameters.
namespace construction {

inline constexpr construction_form forms[] = {
    {"power_law", 4, 0, nullptr, 0, nullptr, nullptr},
};

}  // namespace construction

struct law_row {
    using names = power_law_es::names;
    using record = opacity_object;
    using bulk_law = record_law;
    static constexpr std::span<const construction_form> construction_forms = construction::forms;
};

}  // namespace sorvanith::power_law_es
