// _tabulated as the package's list of laws knows it (package_laws.h): its
// names, its record, and the kernel of its own that the bulk evaluator runs
// on it; TabulatedOpacity has no quick construction (a table is not a few
// floats).
#pragma once

#include "radiation/opacity/grey_opacity/rosseland/tabulated/tabulated_kernel.h"
#include "radiation/opacity/grey_opacity/rosseland/tabulated/tabulated_names.h"
#include "radiation/opacity/grey_opacity/rosseland/tabulated/tabulated_object.h"
#include "radiation/opacity/law_module/construction_form.h"

namespace sorvanith::tabulated {

struct law_row {
    using names = tabulated::names;
    using record = opacity_object;
    using bulk_law = bulk_kernel_law;
    static constexpr std::span<const construction_form> construction_forms = no_quick_construction;
};

}  // namespace sorvanith::tabulated
