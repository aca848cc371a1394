// Runs the sink in a fresh process: the remembered port and the level start
// from their first values here. Usage: log_probe <remote> <port>
#include "log/log.h"

#include <cstdlib>

int main(int argc, char **argv) {
    if (argc != 3)
        return 2;
    // Before the first initialisation a line has nowhere to go.
    debug_print("probe", DEBUG_LEVEL_ERROR, "probe", __LINE__, "main", "before init");
    debug_init(nullptr, argv[1], static_cast<int32_t>(std::atoi(argv[2])));
    debug_print("probe", DEBUG_LEVEL_INFO, "probe", __LINE__, "main", "hidden");
    debug_print("probe", DEBUG_LEVEL_NOTICE, "probe", __LINE__, "main", "probe");
    return 0;
}
