// Costs of the work done per port and sampling cycle, each engine case beside
// the plain reference model (interface/reference) measured in the same run: one sample into a
// full ring of 31 (interface_add_metric_sample), the prefilter and the
// prefiltered means of 31 values, and the hysteresis over every pair of
// buckets. Also the table lookup, a log line that the level filter
// suppresses and one written to a log file. Run with ./dev bench; docs/benchmarks.md has the
// figures.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "log/log.h"
#include "interface/interface.h"
#include "interface/reference/reference.h"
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

constexpr uint32_t RING_SIZE = 31;

// A sink that keeps the last cost, and a clock that does not move: the
// update decision then follows the rates alone.
struct bench_sink final : cycle_sink {
    void set_path_cost(interface_record &, int32_t cost) override { last = cost; }
    bool publish(const interface_record &, int32_t cost) override {
        last = cost;
        return true;
    }
    int32_t last = 0;
};

struct still_clock final : clock_source {
    uint64_t now_ms() const override { return 1000; }
};

// One OTHER port (it needs no wireless state) with the default options.
struct engine_port {
    interfaces registry;
    interface_record *record = nullptr;
    bench_sink sink;
    still_clock clock;

    engine_port() {
        if (registry.add(INTERFACE_TYPE_OTHER, "port") == 0)
            record = registry.find("port");
    }
    void add(rate_sample sample) { interface_add_metric_sample(*record, sample, sink, clock); }
};

// The level trelmo runs at: the per-sample info lines are filtered out.
void quiet_log() {
    debug_set_level(DEBUG_LEVEL_NOTICE);
}

// The engine and the reference model fed the same samples must agree on
// every decision; otherwise they do not measure the same work.
bool engine_matches_reference(engine_port &port) {
    reference::Record model(RING_SIZE, port.record->samples_minimum, port.record->limits);
    for (size_t i = 0; i < 4 * SAMPLE_COUNT; i++) {
        rate_sample sample = samples()[i % SAMPLE_COUNT];
        port.add(sample);
        int32_t cost = 0;
        model.add(sample, port.clock.now_ms(), &cost);
        if (model.current != port.record->current)
            return false;
    }
    return true;
}

// Every sample changes the ring, as a Wi-Fi link's rates do.
void BM_AddMetricSample(benchmark::State &state) {
    quiet_log();
    engine_port port;
    if (!port.record || !engine_matches_reference(port)) {
        state.SkipWithError("the engine and the reference model disagree");
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        port.add(samples()[i++ % SAMPLE_COUNT]);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_AddMetricSample);

// A link whose rate holds: the ring stays the same.
void BM_AddMetricSampleSteady(benchmark::State &state) {
    quiet_log();
    engine_port port;
    if (!port.record) {
        state.SkipWithError("no port");
        return;
    }
    for (size_t i = 0; i < RING_SIZE; i++)
        port.add(samples()[0]);
    for (auto _ : state) {
        port.add(samples()[0]);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_AddMetricSampleSteady);

void BM_AddMetricSampleReference(benchmark::State &state) {
    interfaces_options options;
    reference::Record model(RING_SIZE, options.samples_minimum, options.limits);
    int32_t cost = 0;
    for (size_t i = 0; i < RING_SIZE; i++)
        model.add(samples()[i], 1000, &cost);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(model.add(samples()[i++ % SAMPLE_COUNT], 1000, &cost));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_AddMetricSampleReference);

// 31 PHY rates of the steady link, and where the selected ones go.
struct prefilter_input {
    std::array<int32_t, RING_SIZE> values;
    std::array<int32_t, RING_SIZE> selected;
};

prefilter_input ring_of_phyrates() {
    prefilter_input input{};
    for (size_t i = 0; i < RING_SIZE; i++)
        input.values[i] = samples()[i].phyrate;
    return input;
}

void BM_MetricPrefilter(benchmark::State &state) {
    prefilter_input input = ring_of_phyrates();
    for (auto _ : state) {
        benchmark::DoNotOptimize(input.values.data());
        benchmark::DoNotOptimize(metric_prefilter(input.values, input.selected));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MetricPrefilter);

void BM_MetricPrefilterReference(benchmark::State &state) {
    prefilter_input input = ring_of_phyrates();
    const std::vector<int32_t> values(input.values.begin(), input.values.end());
    for (auto _ : state) {
        benchmark::DoNotOptimize(reference::prefilter(values));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MetricPrefilterReference);

// Both prefiltered means of a full ring.
void BM_MeanPrefilter(benchmark::State &state) {
    engine_port port;
    if (!port.record) {
        state.SkipWithError("no port");
        return;
    }
    for (size_t i = 0; i < RING_SIZE; i++)
        port.add(samples()[i]);
    for (auto _ : state)
        benchmark::DoNotOptimize(metric_calculate_mean_prefilter(*port.record));
}
BENCHMARK(BM_MeanPrefilter);

// One call per iteration, going through all 205 x 205 pairs of bucket costs.
template <class Hysteresis>
void run_hysteresis(benchmark::State &state, Hysteresis hysteresis) {
    static const std::vector<std::array<int32_t, 2>> pairs = bucket_pairs();
    const hysteresis_limits limits = interfaces_options{}.limits;
    hysteresis_counters counters{};
    size_t i = 0;
    for (auto _ : state) {
        const std::array<int32_t, 2> &pair = pairs[i];
        i = i + 1 < pairs.size() ? i + 1 : 0;
        benchmark::DoNotOptimize(hysteresis(pair[0], pair[1], counters, limits));
        benchmark::ClobberMemory();
    }
}

void BM_Hysteresis(benchmark::State &state) {
    run_hysteresis(state, metric_hysteresis);
}
BENCHMARK(BM_Hysteresis);

void BM_HysteresisReference(benchmark::State &state) {
    run_hysteresis(state, reference::hysteresis);
}
BENCHMARK(BM_HysteresisReference);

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

constexpr log_site LOG_SITE{"bench", "bench"};

void BM_SuppressedLogLine(benchmark::State &state) {
    quiet_log();
    for (auto _ : state)
        TRELMO_LOG(DEBUG_LEVEL_DEBUG, "BM_SuppressedLogLine", "%s %d", "suppressed", 1);
}
BENCHMARK(BM_SuppressedLogLine);

// A line written to a log file, with the check that the path still names
// the open file. The file is started anew below the rotation limit, outside
// the timing, so that no copy is measured.
void BM_WrittenLogLine(benchmark::State &state) {
    char folder[] = "/tmp/trelmo-bench-XXXXXX";
    if (!mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string path = std::string(folder) + "/log";
    constexpr int LINES_PER_FILE = 1000; // about 120 KiB, below the limit
    int lines = LINES_PER_FILE;
    for (auto _ : state) {
        if (lines == LINES_PER_FILE) {
            state.PauseTiming();
            debug_init(nullptr, nullptr, -1);
            unlink(path.c_str());
            unlink((path + ".1").c_str());
            debug_init(path.c_str(), nullptr, -1);
            lines = 0;
            state.ResumeTiming();
        }
        TRELMO_LOG(DEBUG_LEVEL_NOTICE, "BM_WrittenLogLine", "line %d %s", lines,
                   "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
        ++lines;
    }
    debug_init(nullptr, nullptr, -1);
    unlink(path.c_str());
    unlink((path + ".1").c_str());
    rmdir(folder);
}
BENCHMARK(BM_WrittenLogLine);

} // namespace

BENCHMARK_MAIN();
