// Readiness of a service, its keep-alive pings, and its journal stream, for
// the service manager that started it.
#pragma once

#include <cstdint>

// Tells the service manager that the service is ready, when it asked to be
// told: $NOTIFY_SOCKET names a datagram socket, by path or, beginning with
// '@', in the abstract namespace. 0 when sent or when nobody asked; -1 with
// errno when the name is unusable or the message could not be sent.
int notify_ready() noexcept;

// The service manager's watchdog: it restarts a service that has not pinged
// within $WATCHDOG_USEC (meant for the process $WATCHDOG_PID, when set).
// Off systemd, or for another process, it is off and every call does
// nothing. A main loop calls `tick` on each pass and waits no longer than
// it says, so a loop that hangs stops the pings.
class service_watchdog {
  public:
    // Pings at half the manager's time-out, as it asks.
    static service_watchdog from_environment() noexcept;
    // A watchdog that pings every `interval_ms` (< 0: off).
    explicit service_watchdog(int64_t interval_ms = -1) noexcept : interval_ms_(interval_ms) {}

    bool enabled() const noexcept { return interval_ms_ >= 0; }
    int64_t interval_ms() const noexcept { return interval_ms_; }

    // Sends "WATCHDOG=1" when a ping is due at `now_ms` (monotonic
    // milliseconds; the first call always pings). Returns the milliseconds
    // until the next one is due, or -1 when the watchdog is off.
    int64_t tick(int64_t now_ms) noexcept;

  private:
    int64_t interval_ms_;
    int64_t next_ms_ = INT64_MIN;
};

// Whether descriptor `fd` is the journal's stream: $JOURNAL_STREAM
// ("DEVICE:INODE", in decimal, as the service manager sets it) names the
// file that `fd` is open on. A descriptor sent elsewhere since (a redirection
// in a script, a test's capture) is not taken for it.
bool journal_stream_is(int fd) noexcept;
