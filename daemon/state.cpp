/*
 * Keeps the records that the handlers share: a bounded queue of port events, a ring of cycle start
 * times and the flags that follow a lost bus. A leave is queued as a plain event first and then
 * filled in from the record, so it has to be noted while that record still exists.
 */
#include "daemon/state.h"

#include <algorithm>

const monotonic_clock daemon_monotonic_clock;

void daemon_note_port_event(daemon_state &self, daemon_port_event::kind what, std::string_view port,
                            interface_type type, int32_t stp_state) {
    if (self.port_events.size() >= DAEMON_PORT_EVENTS_KEPT)
        self.port_events.pop_front();
    daemon_port_event e;
    e.seq = ++self.port_events_seq;
    e.cycle = self.cycles;
    e.what = what;
    e.port = std::string(port);
    e.type = type;
    e.stp_state = stp_state;
    self.port_events.push_back(std::move(e));
}

void daemon_note_leave(daemon_state &self, const interface_record &record) {
    daemon_note_port_event(self, daemon_port_event::kind::leave, record.name);
    daemon_port_event &e = self.port_events.back();
    e.samples = record.samples_count;
    e.offset = record.samples_offset;
    e.reported = record.reported;
    uint32_t shown = std::min<uint32_t>(record.samples_count, DAEMON_CYCLE_TIMES_KEPT);
    uint32_t slot = record.samples_offset;
    for (uint32_t i = 0; i < shown; ++i) {
        // Steps back before reading: with offset 1 in a ring of 11, the slots read are 0, 10, 9.
        slot = slot == 0 ? record.samples_size() - 1 : slot - 1;
        e.newest.push_back(record.sample_at(slot));
    }
}

void daemon_note_cycle(daemon_state &self, uint64_t now_ms) {
    self.last_cycle_ms = now_ms;
    // The count must not include this cycle yet: after 9 cycles the tenth goes to slot 1.
    self.cycle_times_ms[self.cycles % DAEMON_CYCLE_TIMES_KEPT] = now_ms;
}

void daemon_bus_lost(daemon_state &self) {
    self.interface_query_due = true;
    self.interface_list.reset();
    self.heard_gap = true;
}

void daemon_send_failed(daemon_state &self, int error) {
    if (tovix_error_lost_connection(error))
        daemon_bus_lost(self);
}
