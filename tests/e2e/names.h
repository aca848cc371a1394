// The bus names of the system, as the end-to-end tests speak them.
#pragma once

namespace e2e {

constexpr const char *kService = "com.ostrivel.wireless-event";
constexpr const char *kLinkEvent = "com.ostrivel.wireless-event.link";
constexpr const char *kQuery = "com.ostrivel.wireless-eventquery.interfaces";
constexpr const char *kUpdate = "com.ostrivel.trelmo.metric.update";
constexpr const char *kTrelmo = "com.ostrivel.trelmo";
constexpr const char *kStatusAnswer = "com.ostrivel.trelmo.status";
constexpr const char *kPathCost = "com.ostrivel.trelmo.path-cost.set";

} // namespace e2e
