// What the rate readers share: their failure result and the name they log.
#pragma once

#include "interface/interface.h"

// The result of every failed reading: both fields -1.
inline rate_sample invalid_sample() {
    rate_sample sample;
    rate_sample_invalidate(&sample);
    return sample;
}

// A record may lack its name; "%s" must never be handed a null pointer.
inline const char *text_or_null(const char *text) {
    return text ? text : "(null)";
}
