// Every fixed name of the module _power_law_es and every traceback entry it
// adds, declared once.  Python users see these names in the module, the class,
// its messages and its tracebacks, so a change here is a change of behaviour.
// The shared layer makes the dotted names, qualified names, pseudo source
// file and entries from the last component and the class (law_names.h).
#pragma once

#include "radiation/opacity/law_module/law_names.h"

namespace sorvanith::power_law_es {

using names = law_module_names<"_power_law_es", "C_PowerLawESOpacity">;

// The constructor's keyword names, in their order.
inline constexpr char kappa0_name[] = "kappa0";
inline constexpr char rho_exponent_name[] = "rho_exponent";
inline constexpr char T_exponent_name[] = "T_exponent";
inline constexpr char kappa_es_name[] = "kappa_es";

}  // namespace sorvanith::power_law_es
