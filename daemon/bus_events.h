// Bus events: each record read, checked and handed on (daemon/bus_events.cpp).
#pragma once

#include "daemon/state.h"

// Reads one bus event, checks its size and dispatches link events.
// 0 when handled, ignored or none was ready; -1 on error.
int tovix_handle(daemon_state &self);

// After a lost connection: the service is asked again, once per pass until
// the query goes out (the bus, or the service on it, may not be back yet).
void daemon_query_interfaces_again(daemon_state &self);
