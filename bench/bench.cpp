// Costs of the work done per port and sampling cycle, each engine case beside
// its plain form (bench/plain.h) measured in the same run: one sample into a
// full ring of 31 (interface_add_metric_sample), the prefilter and the
// prefiltered means of 31 values, and the hysteresis over every pair of
// buckets. Also the table lookup and a log line that the level filter
// suppresses. Run with ./dev bench; docs/benchmarks.md has the figures.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "bench/plain.h"
#include "debug/debug.h"
#include "interface/interface.h"
#include "readers/udprate.h"

namespace {

// Samples go round this many pre-drawn values, a power of two.
constexpr size_t SAMPLE_COUNT = 1024;

// A steady link: PHY rates jitter around 500 Mbit/s of UDP, so that the
// means wander between two neighbouring buckets as a real link's do.
std::vector<rate_sample> steady_samples() {
    std::mt19937 random(2);
    std::normal_distribution<float> jitter(0.0f, 5.0f);
    std::vector<rate_sample> samples(SAMPLE_COUNT);
    for (rate_sample &sample : samples) {
        int32_t udprate = 500 + static_cast<int32_t>(jitter(random));
        sample = {udprate, udprate * 1000 + static_cast<int32_t>(jitter(random) * 100.0f)};
    }
    return samples;
}

const std::vector<rate_sample> &samples() {
    static const std::vector<rate_sample> drawn = steady_samples();
    return drawn;
}

// The pairs (previous, new) of all 205 bucket costs, previous running slower.
std::vector<std::array<int32_t, 2>> bucket_pairs() {
    constexpr int32_t BUCKETS = 205;
    std::vector<std::array<int32_t, 2>> pairs;
    for (int32_t k = 0; k < BUCKETS; k++) {
        for (int32_t j = 0; j < BUCKETS; j++)
            pairs.push_back({50000 / (k + 1), 50000 / (j + 1)});
    }
    return pairs;
}

// One OTHER port (it needs no wireless state) with the default options.
struct engine_port {
    interfaces *registry = nullptr;
    interface_record *record = nullptr;

    engine_port() {
        registry = interfaces_create(nullptr);
        if (registry && interfaces_add(registry, INTERFACE_TYPE_OTHER, "port") == 0)
            record = interfaces_get_by_name(registry, "port");
    }
    ~engine_port() { interfaces_destroy(registry); }
    engine_port(const engine_port &) = delete;
    engine_port &operator=(const engine_port &) = delete;
};

// The level trelmo runs at: the per-sample info lines are filtered out.
void quiet_log() {
    debug_set_level(DEBUG_LEVEL_NOTICE);
}

// The engine and the plain form fed the same samples must agree on every
// decision; otherwise they do not measure the same work.
bool engine_matches_plain(engine_port &port) {
    plain_record plain;
    plain_record_init(&plain, port.record->options.hysteresis_limits);
    for (size_t i = 0; i < 4 * SAMPLE_COUNT; i++) {
        rate_sample sample = samples()[i % SAMPLE_COUNT];
        interface_add_metric_sample(port.registry, port.record, sample);
        int32_t cost = 0;
        plain_add_sample(&plain, sample, debug_time_ms(), &cost);
        if (plain.current.udprate != port.record->current.udprate ||
            plain.current.phyrate != port.record->current.phyrate)
            return false;
    }
    return true;
}

void BM_AddMetricSample(benchmark::State &state) {
    quiet_log();
    engine_port port;
    if (!port.record || !engine_matches_plain(port)) {
        state.SkipWithError("the engine and the plain form disagree");
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        interface_add_metric_sample(port.registry, port.record, samples()[i++ % SAMPLE_COUNT]);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_AddMetricSample);

void BM_AddMetricSamplePlain(benchmark::State &state) {
    plain_record plain;
    interfaces_options options{};
    interfaces_options_default(&options);
    plain_record_init(&plain, options.hysteresis_limits);
    int32_t cost = 0;
    for (size_t i = 0; i < PLAIN_RING_SIZE; i++)
        plain_add_sample(&plain, samples()[i], debug_time_ms(), &cost);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            plain_add_sample(&plain, samples()[i++ % SAMPLE_COUNT], debug_time_ms(), &cost));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_AddMetricSamplePlain);

// 31 PHY rates of the steady link, and where the selected ones go.
struct prefilter_input {
    std::array<int32_t, PLAIN_RING_SIZE> values;
    std::array<int32_t, PLAIN_RING_SIZE> selected;
    int32_t selected_count;
};

prefilter_input ring_of_phyrates() {
    prefilter_input input{};
    for (size_t i = 0; i < PLAIN_RING_SIZE; i++)
        input.values[i] = samples()[i].phyrate;
    return input;
}

void BM_MetricPrefilter(benchmark::State &state) {
    prefilter_input input = ring_of_phyrates();
    for (auto _ : state) {
        benchmark::DoNotOptimize(input.values.data());
        metric_prefilter(input.values.data(), PLAIN_RING_SIZE, input.selected.data(),
                         &input.selected_count);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MetricPrefilter);

void BM_MetricPrefilterPlain(benchmark::State &state) {
    prefilter_input input = ring_of_phyrates();
    for (auto _ : state) {
        benchmark::DoNotOptimize(input.values.data());
        plain_prefilter(input.values.data(), PLAIN_RING_SIZE, input.selected.data(),
                        &input.selected_count);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MetricPrefilterPlain);

// Both prefiltered means of a full ring.
void BM_MeanPrefilter(benchmark::State &state) {
    engine_port port;
    if (!port.record) {
        state.SkipWithError("no port");
        return;
    }
    for (size_t i = 0; i < PLAIN_RING_SIZE; i++)
        interface_add_metric_sample(port.registry, port.record, samples()[i]);
    rate_sample mean{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(metric_calculate_mean_prefilter(port.record, &mean));
        benchmark::DoNotOptimize(mean);
    }
}
BENCHMARK(BM_MeanPrefilter);

void BM_MeanPrefilterPlain(benchmark::State &state) {
    plain_record plain;
    interfaces_options options{};
    interfaces_options_default(&options);
    plain_record_init(&plain, options.hysteresis_limits);
    int32_t cost = 0;
    for (size_t i = 0; i < PLAIN_RING_SIZE; i++)
        plain_add_sample(&plain, samples()[i], 0, &cost);
    rate_sample mean{};
    for (auto _ : state) {
        plain_mean_prefilter(&plain, &mean);
        benchmark::DoNotOptimize(mean);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MeanPrefilterPlain);

// One call per iteration, going through all 205 x 205 pairs of bucket costs.
void BM_Hysteresis(benchmark::State &state) {
    static const std::vector<std::array<int32_t, 2>> pairs = bucket_pairs();
    interfaces_options options{};
    interfaces_options_default(&options);
    int32_t counters[INTERFACE_HYSTERESIS_COUNTERS] = {};
    size_t i = 0;
    for (auto _ : state) {
        const std::array<int32_t, 2> &pair = pairs[i];
        i = i + 1 < pairs.size() ? i + 1 : 0;
        benchmark::DoNotOptimize(metric_hysteresis(pair[0], pair[1], counters, &options));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Hysteresis);

void BM_HysteresisPlain(benchmark::State &state) {
    static const std::vector<std::array<int32_t, 2>> pairs = bucket_pairs();
    interfaces_options options{};
    interfaces_options_default(&options);
    int32_t counters[INTERFACE_HYSTERESIS_COUNTERS] = {};
    size_t i = 0;
    for (auto _ : state) {
        const std::array<int32_t, 2> &pair = pairs[i];
        i = i + 1 < pairs.size() ? i + 1 : 0;
        benchmark::DoNotOptimize(
            plain_hysteresis(pair[0], pair[1], counters, options.hysteresis_limits));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_HysteresisPlain);

void BM_UdprateLookup11ax(benchmark::State &state) {
    std::mt19937 random(1);
    std::uniform_int_distribution<int32_t> rate(8000, 4802999);
    int32_t phyrate = rate(random);
    for (auto _ : state) {
        benchmark::DoNotOptimize(phyrate);
        benchmark::DoNotOptimize(
            udprate_lookup(udprate_table_11ax.data(), udprate_table_11ax.size(), phyrate));
    }
}
BENCHMARK(BM_UdprateLookup11ax);

void BM_SuppressedLogLine(benchmark::State &state) {
    quiet_log();
    for (auto _ : state)
        debug_print("bench", DEBUG_LEVEL_DEBUG, "bench", __LINE__, "BM_SuppressedLogLine", "%s %d",
                    "suppressed", 1);
}
BENCHMARK(BM_SuppressedLogLine);

} // namespace

BENCHMARK_MAIN();
