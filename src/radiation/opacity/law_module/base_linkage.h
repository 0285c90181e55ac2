// Linking a law module's class to the base types of the sibling module.
#pragma once

#include <Python.h>

#include "law_module.h"

namespace sorvanith {

// Imports C_GreyOpacityBase, fills the class's table from the base's and the
// law's operations, readies the class, publishes its vtable capsule and the
// class in the recorded module, and makes its pickling refusals its
// __reduce__ and __setstate__.  0, or -1 with an exception set.
int link_law_class(const law_module_description &module) noexcept;

// Imports C_OpacityBase and checks its size and its vtable capsule.
int import_root_base(law_module_state &state) noexcept;

}  // namespace sorvanith
