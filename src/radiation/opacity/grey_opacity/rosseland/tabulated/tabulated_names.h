// Every fixed name of the module _tabulated and every traceback entry it
// adds, declared once.  Python users see these names in the module, the
// class, its messages and its tracebacks, so a change here is a change of
// behaviour.  The shared layer makes the dotted names, qualified names,
// pseudo source file and entries from the last component and the class
// (law_names.h).
#pragma once

#include "radiation/opacity/law_module/law_names.h"

namespace sorvanith::tabulated {

using names = law_module_names<"_tabulated", "C_TabulatedOpacity">;

// The constructor's keyword names, in their order.
inline constexpr char log10_T_name[] = "log10_T";
inline constexpr char log10_R_name[] = "log10_R";
inline constexpr char log10_kappa_name[] = "log10_kappa";

}  // namespace sorvanith::tabulated
