/*
 * Takes one record off the bus per call, checks its sizes and text ends, and passes status queries
 * and wireless link events to their handlers. The main loop calls tovix_handle when its wait
 * reports the bus ready, and daemon_query_interfaces_again before each wait, which acts only while
 * interface_query_due is set.
 */
#include "daemon/bus_events.h"

#include <cstddef>
#include <cstring>

#include "daemon/link.h"
#include "daemon/status.h"

namespace {

constexpr const log_site &LOG_SITE = DAEMON_LOG_SITE;

// True when `text` ends within the `room` bytes that hold it.
bool terminated(const char *text, size_t room) {
    return std::memchr(text, '\0', room) != nullptr;
}

} // namespace

void daemon_query_interfaces_again(daemon_state &self) {
    if (!self.interface_query_due)
        return;
    if (tovix_client_put_string_to(self.bus.get(), bus_contract::WIRELESS_EVENT,
                                   bus_contract::INTERFACE_QUERY, "{}") != 0) {
        TRELMO_LOG(DEBUG_LEVEL_DEBUG, "main", "interface query not sent yet");
        return;
    }
    // Cleared only after a successful send, so a failed one is tried again on the loop's next
    // pass.
    self.interface_query_due = false;
    self.bus_reconnects++;
    TRELMO_LOG(DEBUG_LEVEL_NOTICE, "main", "bus is back, interface query sent again");
}

int tovix_handle(daemon_state &self) {
    tovix_event *event = nullptr;
    int size = tovix_client_wait_event(self.bus.get(), &event, 0);
    if (size < 0) {
        TRELMO_LOG(DEBUG_LEVEL_ERROR, "tovix_handle", "can not get tovix event");
        daemon_bus_lost(self);
        return -1;
    }
    if (size == 0)
        return 0;
    // Must come before payload_len is read, which lies in the header. A malformed record is
    // dropped with -1, but unlike a failed read it does not count as a lost connection.
    if (size < TOVIX_EVENT_HEADER_SIZE) {
        TRELMO_LOG(DEBUG_LEVEL_ERROR, "tovix_handle", "event size is invalid %d < %d", size,
                   TOVIX_EVENT_HEADER_SIZE);
        return -1;
    }
    // Summed in 64 bits: a payload_len near 2^32 would wrap in 32 bits and could match a small
    // size.
    if (static_cast<uint64_t>(size) != uint64_t{TOVIX_EVENT_HEADER_SIZE} + event->payload_len) {
        TRELMO_LOG(DEBUG_LEVEL_ERROR, "tovix_handle", "event size is invalid %d != %d + %u", size,
                   TOVIX_EVENT_HEADER_SIZE, event->payload_len);
        return -1;
    }
    // The texts are read up to their NUL: each must end inside its field,
    // the payload inside the record.
    constexpr size_t payload_offset = offsetof(tovix_event, payload);
    // A record ending at or before the payload gets room 0 instead of a wrapped difference; memchr
    // then finds no NUL and the record is refused.
    size_t payload_room = static_cast<size_t>(size) > payload_offset ? size - payload_offset : 0;
    if (!terminated(event->source, sizeof event->source) ||
        !terminated(event->event, sizeof event->event) ||
        !terminated(event->payload, payload_room)) {
        TRELMO_LOG(DEBUG_LEVEL_ERROR, "tovix_handle", "event text is not terminated");
        return -1;
    }

    // Logged only after the checks, as %s reads up to the NUL.
    TRELMO_LOG(DEBUG_LEVEL_DEBUG, "tovix_handle", "tovix event:");
    TRELMO_LOG(DEBUG_LEVEL_DEBUG, "tovix_handle", "  source : %s", event->source);
    TRELMO_LOG(DEBUG_LEVEL_DEBUG, "tovix_handle", "  event  : %s", event->event);
    TRELMO_LOG(DEBUG_LEVEL_DEBUG, "tovix_handle", "  payload: %s", event->payload);

    // Anyone may ask; the answer goes to the asker alone.
    if (std::strcmp(event->event, bus_contract::STATUS_QUERY) == 0)
        return status_answer(self, event->source, event->payload);
    // Both source and event name must match; anything else is ignored with 0, so the loop logs no
    // error for it.
    if (std::strcmp(event->source, bus_contract::WIRELESS_EVENT) != 0 ||
        std::strcmp(event->event, bus_contract::LINK_EVENT) != 0)
        return 0;
    return handle_link_event(self, event->payload);
}
