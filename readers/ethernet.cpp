#include "readers/readers.h"

// Wired and other links have no rate source: their samples are always invalid.

rate_sample ethernet_metric(const port_link & /*link*/) {
    return rate_sample::invalid();
}

rate_sample other_metric(const port_link & /*link*/) {
    return rate_sample::invalid();
}
