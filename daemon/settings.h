// trelmo's settings: read from the store once at start-up, each checked
// against its range, and held typed from then on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "interface/interface.h"
#include "platform/pravik.h"

// The sampling interval when the store gives none (or one out of range).
constexpr int32_t DAEMON_DEFAULT_POLL_TIMEOUT_MS = 1000;
// The settings the store may give; a value outside is refused, logged, and
// the default used. The minimum lies in 1..size; its default, 11, becomes
// the size when the size is smaller.
constexpr int32_t DAEMON_INTERVAL_MIN_MS = 10;
constexpr int32_t DAEMON_INTERVAL_MAX_MS = 3600000;
constexpr int32_t DAEMON_SAMPLES_SIZE_MAX = 1024;

// Base-10 reading of a text: leading blanks and one sign allowed, stops at
// the first non-digit, no digits (or no text) give 0, out-of-range values
// saturate at the int32 limits.
int32_t daemon_read_int(const char *text);

// The switches among the settings (follow_updates, early_cost) are on only
// when their text reads as 1; absent, or any other text, is off.
bool daemon_setting_is_on(const char *text);

// The settings' texts as the store holds them; absent when it has none.
struct daemon_setting_texts {
    std::optional<std::string> interval;
    std::optional<std::string> size;
    std::optional<std::string> minimum;
    std::optional<std::string> follow_updates;
    std::optional<std::string> early_cost;
};

// Reads the setting texts from `store` in one batch, logging those it got;
// a failed batch leaves them all absent.
daemon_setting_texts load_params(pravik_client *store);

// The settings in force.
struct daemon_settings {
    int32_t interval_ms = DAEMON_DEFAULT_POLL_TIMEOUT_MS;
    // The window size and minimum of the registry; the rest its defaults.
    interfaces_options registry{};
    // A published change of cost is also set on the bridge.
    bool follow_updates = false;
    // A port's cost is set once it holds its samples, in any STP state, and
    // a port starts at the bridge's worst cost.
    bool early_cost = false;
};

// The texts read by the rules above; each refused one is logged once.
daemon_settings daemon_settings_from(const daemon_setting_texts &texts);
