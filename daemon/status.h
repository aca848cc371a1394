// trelmo's status on the bus: what a client asks, what trelmo answers and
// announces, shared by the daemon and trelmoctl.
#pragma once

// Sent to com.ostrivel.trelmo only, with the text {}; the answer goes to the
// asker alone.
constexpr const char *STATUS_QUERY_EVENT = "com.ostrivel.trelmoquery.status";
// The answer: one JSON object (see README, "Status").
constexpr const char *STATUS_ANSWER_EVENT = "com.ostrivel.trelmo.status";
// Published to every subscriber when a path cost is set: "BRIDGE PORT COST".
constexpr const char *STATUS_PATH_COST_EVENT = "com.ostrivel.trelmo.path-cost.set";
// The newest ring values in a port's entry, newest first.
constexpr int STATUS_NEWEST_SAMPLES = 8;

// Answers a status query from `asker` (the sender's registered name) with
// the JSON text, sent to that client only. 0 when sent, -1 otherwise.
int status_answer(const char *asker);
