/*
 * Keeps the daemon's state on main's stack, so it outlives daemon_main.
 */
#include "daemon/daemon.h"

int main(int argc, char **argv) {
    daemon_state self;
    return daemon_main(self, argc, argv);
}
