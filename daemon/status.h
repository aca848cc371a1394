// trelmo's status on the bus: what a client asks, what trelmo answers and
// announces, shared by the daemon and trelmoctl.
#pragma once

#include "platform/bus_contract.h"

struct daemon_state;

// The query (bus_contract::STATUS_QUERY, its text below) is sent to
// com.ostrivel.trelmo; the answer, one JSON object, goes to the asker alone
// (see docs/behaviour.md, "Status").

// The newest ring values in a port's entry, newest first.
constexpr int STATUS_NEWEST_SAMPLES = 8;

// Answers a status query from `asker` (the sender's registered name) with
// the JSON text, sent to that client only. The query's text is {}, or
// {"rings":true} for every port's whole ring as well; "first":K starts the
// ports at the registry's K-th (the next page of an answer whose ports were
// left out). 0 when sent, -1 otherwise.
int status_answer(daemon_state &self, const char *asker, const char *query);
