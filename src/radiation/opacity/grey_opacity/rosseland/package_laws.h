// The package's laws, one row each: what the bulk evaluator's table of known
// laws (bulk/known_laws.cpp) and the public classes' quick constructor
// (law_construction.cpp) iterate, so that neither names a law.  A row is a
// law's law_row (its folder's <law>_law.h):
//   names               its module's and class's names (law_module_names)
//   record              its instances' record
//   bulk_law            what the bulk kernel computes with: the arithmetic
//                       with `read(object)` (bulk_kernel.h's bind_kernel), or
//                       a type whose `bind` binds a kernel of the law's own;
//                       void where its objects take the entries point by point
//   construction_forms  its public classes' quick construction, or
//                       no_quick_construction
// Adding a law: its folder, and its row here.
#pragma once

#include "radiation/opacity/grey_opacity/rosseland/kramers_es/kramers_es_law.h"
#include "radiation/opacity/grey_opacity/rosseland/power_law_es/power_law_es_law.h"
#include "radiation/opacity/grey_opacity/rosseland/tabulated/tabulated_law.h"

namespace sorvanith {

template <class... Rows>
struct law_list {};

using package_laws = law_list<kramers_es::law_row, power_law_es::law_row, tabulated::law_row>;

}  // namespace sorvanith
