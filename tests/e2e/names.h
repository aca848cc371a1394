// The bus names of the system, as the end-to-end tests speak them.
#pragma once

#include "platform/bus_contract.h"

namespace e2e {

constexpr const char *kService = bus_contract::WIRELESS_EVENT;
constexpr const char *kLinkEvent = bus_contract::LINK_EVENT;
constexpr const char *kQuery = bus_contract::INTERFACE_QUERY;
constexpr const char *kUpdate = bus_contract::METRIC_UPDATE;
constexpr const char *kTrelmo = bus_contract::TRELMO;
constexpr const char *kStatusQuery = bus_contract::STATUS_QUERY;
constexpr const char *kStatusAnswer = bus_contract::STATUS_ANSWER;
constexpr const char *kPathCost = bus_contract::PATH_COST_SET;

} // namespace e2e
