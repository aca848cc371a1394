#include "readers/readers.h"

// Wired and other links have no rate source: their samples are always invalid.

rate_sample ethernet_metric(const char * /*name*/) {
    rate_sample sample;
    rate_sample_invalidate(&sample);
    return sample;
}

rate_sample other_metric(const char * /*name*/) {
    rate_sample sample;
    rate_sample_invalidate(&sample);
    return sample;
}
