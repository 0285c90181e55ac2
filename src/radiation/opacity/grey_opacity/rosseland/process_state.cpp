#include "process_state.h"

namespace sorvanith {

kramers_process_state process_state;

}  // namespace sorvanith
