#include "daemon/settings.h"

#include <algorithm>
#include <array>
#include <climits>

#include "daemon/log_site.h"
#include "platform/bus_contract.h"
#include "platform/c_ptr.h"

namespace {

constexpr const log_site &LOG_SITE = DAEMON_LOG_SITE;

struct param_key {
    const char *key;
    const char *group;
    const char *label;
    std::optional<std::string> daemon_setting_texts::*text;
};

constexpr std::array<param_key, 5> param_keys{{
    {"/trelmo/options/samples/interval", "samples", "interval", &daemon_setting_texts::interval},
    {"/trelmo/options/samples/size", "samples", "size", &daemon_setting_texts::size},
    {"/trelmo/options/samples/minimum", "samples", "minimum", &daemon_setting_texts::minimum},
    {"/trelmo/options/stp/follow_updates", "stp", "follow_updates",
     &daemon_setting_texts::follow_updates},
    {"/trelmo/options/stp/early_cost", "stp", "early_cost", &daemon_setting_texts::early_cost},
}};

bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

const char *text_of(const std::optional<std::string> &text) {
    return text ? text->c_str() : nullptr;
}

// The value of a setting's text when it lies in low..high; else, and when
// the store has no text, `fallback`. A refused value is logged once, here.
int32_t checked_setting(const std::optional<std::string> &text, const char *label, int32_t low,
                        int32_t high, int32_t fallback) {
    if (!text)
        return fallback;
    int32_t value = daemon_read_int(text->c_str());
    if (value >= low && value <= high)
        return value;
    TRELMO_LOG(DEBUG_LEVEL_ERROR, "main", "samples.%s \"%s\" is out of range %d..%d, using %d",
               label, text->c_str(), low, high, fallback);
    return fallback;
}

} // namespace

int32_t daemon_read_int(const char *text) {
    if (!text)
        return 0;
    while (is_blank(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    // Held one past INT32_MAX at most, which is -INT32_MIN.
    constexpr int64_t cap = int64_t{INT32_MAX} + 1;
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > cap)
            value = cap;
    }
    if (negative)
        return static_cast<int32_t>(-value);
    return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

bool daemon_setting_is_on(const char *text) {
    return daemon_read_int(text) == 1;
}

daemon_setting_texts load_params(pravik_client *store) {
    daemon_setting_texts texts;
    TRELMO_LOG(DEBUG_LEVEL_NOTICE, "load_params", "loading params");

    pravik_batch_options options{};
    pravik_batch_options_default(&options);
    c_owner<pravik_batch, pravik_batch_destroy> batch(
        pravik_batch_create(&options, bus_contract::TRELMO));
    if (!batch) {
        TRELMO_LOG(DEBUG_LEVEL_ERROR, "load_params", "can not create batch");
        return texts;
    }

    std::array<int32_t, param_keys.size()> status{};
    std::array<char *, param_keys.size()> text{};
    status.fill(-1);
    bool queued = true;
    for (size_t i = 0; i < param_keys.size(); ++i) {
        if (pravik_batch_get(batch.get(), &status[i], &text[i], param_keys[i].key) != 0)
            queued = false;
    }
    if (!queued) {
        TRELMO_LOG(DEBUG_LEVEL_ERROR, "load_params", "can not set batch");
        return texts;
    }

    int ran = pravik_client_batch(store, batch.get());
    // The texts the store handed over are taken, also after a failed run.
    for (size_t i = 0; i < param_keys.size(); ++i) {
        c_ptr<char> owned(text[i]);
        if (owned)
            texts.*param_keys[i].text = std::string(owned.get());
    }
    if (ran != 0) {
        TRELMO_LOG(DEBUG_LEVEL_ERROR, "load_params", "client batch failed");
        return texts;
    }

    for (size_t i = 0; i < param_keys.size(); ++i) {
        const std::optional<std::string> &value = texts.*param_keys[i].text;
        if (status[i] == 0 && value)
            TRELMO_LOG(DEBUG_LEVEL_NOTICE, "load_params", "  %s.%s: %s", param_keys[i].group,
                       param_keys[i].label, value->c_str());
    }
    return texts;
}

daemon_settings daemon_settings_from(const daemon_setting_texts &texts) {
    daemon_settings settings;
    settings.interval_ms = checked_setting(texts.interval, "interval", DAEMON_INTERVAL_MIN_MS,
                                           DAEMON_INTERVAL_MAX_MS, DAEMON_DEFAULT_POLL_TIMEOUT_MS);
    // A window beyond the bound would make every port's ring a large
    // allocation; a minimum outside the window would keep Wi-Fi and DWDS
    // ports from ever getting a cost.
    interfaces_options &options = settings.registry;
    auto size = static_cast<int32_t>(options.samples_size);
    size = checked_setting(texts.size, "size", 1, DAEMON_SAMPLES_SIZE_MAX, size);
    auto minimum = std::min(static_cast<int32_t>(options.samples_minimum), size);
    minimum = checked_setting(texts.minimum, "minimum", 1, size, minimum);
    options.samples_size = static_cast<uint32_t>(size);
    options.samples_minimum = static_cast<uint32_t>(minimum);
    // Off unless the store says "1": as trelmo always did, a cost is set
    // only when a port starts forwarding. A cost set only then is a rise
    // from the kernel's starting cost, which the bridges below take only
    // when the older, lower one ages out (max age), and a blocked port keeps
    // the starting cost, which can pull the tree onto it and move it again
    // later: early cost sets it from the start.
    settings.follow_updates = daemon_setting_is_on(text_of(texts.follow_updates));
    settings.early_cost = daemon_setting_is_on(text_of(texts.early_cost));
    return settings;
}
