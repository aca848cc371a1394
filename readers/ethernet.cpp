#include "readers/readers.h"

#include "readers/sample.h"

// Wired and other links have no rate source: their samples are always invalid.

rate_sample ethernet_metric(const char * /*name*/) {
    return invalid_sample();
}

rate_sample other_metric(const char * /*name*/) {
    return invalid_sample();
}
