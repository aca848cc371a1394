// Link and STP events from the wireless event service (daemon/link.cpp).
#pragma once

#include "daemon/state.h"

// A tracked port announced again after a gap: the path cost set before says
// nothing of the bridge now, so it counts as not set.
void daemon_forget_path_cost(interface_record &record);
// Link events (daemon/link.cpp): 0 when applied or ignored, -1 on error.
int handle_link_event(daemon_state &self, const char *payload);
int callback_link_status(daemon_state &self, const char *name, const char *state);
int callback_stp_status(daemon_state &self, const char *name, const char *state);
// "interface-list" events: "begin" opens a list of every interface of the
// service, "end" closes it; the tracked interfaces it did not name are gone.
// Tries every pending port again, quietly (its failure was told when it
// came); a port tracked now leaves the pending ones.
void daemon_retry_pending(daemon_state &self);
// `after_gap`: the service marked the list as following a gap.
int callback_interface_list(daemon_state &self, const char *state, bool after_gap);
