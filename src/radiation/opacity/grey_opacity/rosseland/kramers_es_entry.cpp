// The module's only exported function: it hands the interpreter the module
// definition for multi-phase initialisation and does nothing else.
#include "module_init.h"

PyMODINIT_FUNC PyInit__kramers_es(void) {
    return PyModuleDef_Init(&sorvanith::kramers_module_definition);
}
