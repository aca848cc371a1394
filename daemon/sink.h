// What the sampling cycle hands to the daemon: the metric updates it
// publishes and the path-cost rule (daemon/callbacks.cpp).
#pragma once

#include <optional>

#include "daemon/state.h"
#include "platform/quenstal.h"

// What the sampling cycle hands to the daemon (daemon/callbacks.cpp): the
// metric update on the bus, and the path cost of a forwarding port that has
// none set.
class daemon_sink final : public cycle_sink {
  public:
    // The routing library's call that sets a cost on the bridge, or one in
    // its place (trelmo-replay records the costs of a trace).
    using path_cost_call = int (*)(const char *bridge, const char *port, int32_t cost);
    explicit daemon_sink(daemon_state &self, path_cost_call set_cost = routing_set_path_cost)
        : self_(self), set_cost_(set_cost) {}

    void set_path_cost(interface_record &record, int32_t cost) override;
    bool publish(const interface_record &record, int32_t cost) override;

  private:
    daemon_state &self_;
    path_cost_call set_cost_;
};
// A set path cost counts as valid when, read unsigned, it lies in 1..49999.
bool daemon_stp_cost_is_valid(const std::optional<int32_t> &cost);

// The cost an early-cost port starts at when it is added: the worst the
// bridge takes, above every cost trelmo sets, so that each one set later is
// a fall, which the bridges downstream take at once.
constexpr int32_t DAEMON_EARLY_START_COST = ROUTING_PATH_COST_MAX;
// With early cost on, gives a newly tracked wireless port its starting cost
// (stored, and invalid, so that its own is set once it holds its samples).
void daemon_start_path_cost(daemon_state &self, interface_record &record,
                            daemon_sink::path_cost_call set_cost = routing_set_path_cost);
// With follow_updates: a changed, valid cost published for a forwarding
// port whose cost was set is set on the bridge too (by `set_cost`).
void daemon_follow_published_cost(daemon_state &self, const interface_record &published,
                                  int32_t cost,
                                  int (*set_cost)(const char *bridge, const char *port,
                                                  int32_t cost));
