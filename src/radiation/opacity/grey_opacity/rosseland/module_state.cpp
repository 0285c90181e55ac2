#include "module_state.h"

namespace sorvanith {

kramers_module_state module_state;

}  // namespace sorvanith
