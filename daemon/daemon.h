// The daemon: process entry, command line, the poll loop and the signals.
// The state it runs on and its handlers have headers of their own, included
// here for the daemon's callers.
#pragma once

#include <atomic>
#include <cstdint>

#include "daemon/bus_events.h"
#include "daemon/link.h"
#include "daemon/sink.h"
#include "daemon/state.h"

// 1 until SIGINT or SIGTERM; the loop ends when it reads 0. The only state
// of the process outside the daemon: the signal handler writes it.
extern std::atomic<int32_t> daemon_running;
static_assert(std::atomic<int32_t>::is_always_lock_free);

// Process entry: start-up, main loop, shutdown of `self`, which is left as
// it was made. Returns the exit status: 0 after "-h" or a signal, -1 after a
// failed start-up step or poll.
int daemon_main(daemon_state &self, int argc, char **argv);

// Handler of SIGINT and SIGTERM: clears `daemon_running`, nothing else.
void signal_handler(int signo);
