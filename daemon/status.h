// trelmo's status on the bus: what a client asks, what trelmo answers and
// announces, shared by the daemon and trelmoctl.
#pragma once

#include "platform/bus_contract.h"

struct daemon_state;

// The names are the bus contract's: the query, sent to com.ostrivel.trelmo
// (its text below); the answer, one JSON object to the asker alone (see
// docs/behaviour.md, "Status"); the path costs announced to every subscriber.
constexpr const char *STATUS_QUERY_EVENT = bus_contract::STATUS_QUERY;
constexpr const char *STATUS_ANSWER_EVENT = bus_contract::STATUS_ANSWER;
constexpr const char *STATUS_PATH_COST_EVENT = bus_contract::PATH_COST_SET;
// The newest ring values in a port's entry, newest first.
constexpr int STATUS_NEWEST_SAMPLES = 8;

// Answers a status query from `asker` (the sender's registered name) with
// the JSON text, sent to that client only. The query's text is {}, or
// {"rings":true} for every port's whole ring as well; "first":K starts the
// ports at the registry's K-th (the next page of an answer whose ports were
// left out). 0 when sent, -1 otherwise.
int status_answer(daemon_state &self, const char *asker, const char *query);
