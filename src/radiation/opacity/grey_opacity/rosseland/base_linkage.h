// Linking C_KramersESOpacity to the base types of the sibling module.
#pragma once

#include <Python.h>

namespace sorvanith {

// Imports C_GreyOpacityBase, fills kramers_vtable, readies the class,
// publishes its vtable capsule and the class in the recorded module, and makes
// its pickling refusals its __reduce__ and __setstate__.  0, or -1 with an
// exception set.
int link_kramers_class() noexcept;

// Imports C_OpacityBase and checks its size and its vtable capsule.
int import_root_base() noexcept;

}  // namespace sorvanith
