/*
 * Gives the module's shared state and keyword names their single definitions.
 */
#include "process_state.h"

namespace sorvanith {

law_module_state process_state;
kramers_keyword_names keyword_names;

}  // namespace sorvanith
