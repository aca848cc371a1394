// Costs of the work done per port and sampling cycle: the table lookup, the
// prefiltered means over a full ring, the hysteresis, and a log line that
// the level filter suppresses. Run with ./dev bench.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "debug/debug.h"
#include "interface/interface.h"
#include "readers/udprate.h"

namespace {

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

// A full ring of 31 samples that wander around one rate, as a steady link's do.
interfaces *registry_with_full_ring() {
    interfaces *registry = interfaces_create(nullptr);
    interfaces_add(registry, INTERFACE_TYPE_OTHER, "port");
    interface_record *record = interfaces_get_by_name(registry, "port");
    std::mt19937 random(2);
    std::normal_distribution<float> jitter(0.0f, 5.0f);
    for (uint32_t i = 0; i < record->samples_size; i++) {
        int32_t udprate = 500 + static_cast<int32_t>(jitter(random));
        record->samples.get()[i] = {udprate, udprate * 1000};
    }
    record->samples_count = record->samples_size;
    return registry;
}

void BM_MeanPrefilterFullRing(benchmark::State &state) {
    interfaces *registry = registry_with_full_ring();
    const interface_record *record = registry->head;
    rate_sample mean{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(metric_calculate_mean_prefilter(record, &mean));
        benchmark::DoNotOptimize(mean);
    }
    interfaces_destroy(registry);
}
BENCHMARK(BM_MeanPrefilterFullRing);

void BM_Hysteresis(benchmark::State &state) {
    interfaces_options options{};
    interfaces_options_default(&options);
    int32_t counters[INTERFACE_HYSTERESIS_COUNTERS] = {};
    int32_t previous = metric_cost(500);
    int32_t next = metric_cost(999);
    for (auto _ : state) {
        benchmark::DoNotOptimize(metric_hysteresis(previous, next, counters, &options));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Hysteresis);

void BM_SuppressedLogLine(benchmark::State &state) {
    debug_set_level(DEBUG_LEVEL_NOTICE);
    for (auto _ : state)
        debug_print("bench", DEBUG_LEVEL_DEBUG, "bench", __LINE__, "BM_SuppressedLogLine", "%s %d",
                    "suppressed", 1);
}
BENCHMARK(BM_SuppressedLogLine);

} // namespace

BENCHMARK_MAIN();
