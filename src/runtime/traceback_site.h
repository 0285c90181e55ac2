// traceback_site: where a failing operation's traceback entry points, fixed
// at the call site (the name, file and line users see).
#pragma once

namespace sorvanith {

struct traceback_site {
    const char *qualified_name;
    const char *file_name;
    int line;
};

}  // namespace sorvanith
