// Allocation failures of the work arrays. This executable is linked with
// --wrap=malloc and --wrap=calloc, so the engine's own allocations can be
// made to fail one at a time.
#include "interface/interface.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "debug/debug.h"
#include "interface/tests/engine_clock.h"
#include "interface/tests/engine_log.h"

extern "C" void *__real_malloc(size_t size);
extern "C" void *__real_calloc(size_t count, size_t size);

namespace {

// How many calls of each kind still succeed before one fails; -1 for never.
int malloc_fails_after = -1;
int calloc_fails_after = -1;

bool fail_now(int *after) {
    if (*after < 0)
        return false;
    return (*after)-- == 0;
}

} // namespace

extern "C" void *__wrap_malloc(size_t size) {
    return fail_now(&malloc_fails_after) ? nullptr : __real_malloc(size);
}

extern "C" void *__wrap_calloc(size_t count, size_t size) {
    return fail_now(&calloc_fails_after) ? nullptr : __real_calloc(count, size);
}

namespace {

struct Updates {
    std::vector<int32_t> costs;
};

int32_t record_update(void *user_data, const char * /*name*/, const char * /*detail*/,
                      int32_t cost) {
    static_cast<Updates *>(user_data)->costs.push_back(cost);
    return 0;
}

class AllocationFailure : public ::testing::Test {
  protected:
    void SetUp() override {
        // A long first line gives the log sink a message buffer that no later
        // line outgrows, so that only the engine allocates while armed.
        debug_print("interface", DEBUG_LEVEL_ERROR, "interface", __LINE__, "warm_up", "%s",
                    std::string(512, '.').c_str());
        log.clear();

        interfaces_options options;
        interfaces_options_default(&options);
        options.samples_minimum = 1;
        options.update_callback = record_update;
        options.update_user_data = &updates;
        registry = interfaces_create(&options);
        ASSERT_NE(registry, nullptr);
        ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_OTHER, "eth9"), 0);
        record = interfaces_get_by_name(registry, "eth9");
        ASSERT_NE(record, nullptr);
        engine_clock_set(1000);
    }
    void TearDown() override {
        malloc_fails_after = -1;
        calloc_fails_after = -1;
        interfaces_destroy(registry);
    }
    void expect_one_error_line() {
        std::vector<testsupport::log_line> errors;
        for (const testsupport::log_line &line : log.lines()) {
            if (line.level == "error")
                errors.push_back(line);
        }
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].module, "interface");
        EXPECT_EQ(errors[0].file, "interface");
        EXPECT_EQ(errors[0].function, "metric_calculate_mean_prefilter");
        EXPECT_EQ(errors[0].message, "can not allocate memory");
    }

    EngineLog log;
    Updates updates;
    interfaces *registry = nullptr;
    interface_record *record = nullptr;
};

TEST_F(AllocationFailure, ValueArray) {
    interface_add_metric_sample(registry, record, {100, 1000});
    rate_sample mean = {-7, -7};
    malloc_fails_after = 0;
    EXPECT_EQ(metric_calculate_mean_prefilter(record, &mean), -1);
    malloc_fails_after = -1;
    EXPECT_EQ(mean.udprate, -7) << "no mean is written";
    expect_one_error_line();
}

// The value array is already held when the selection array fails; the leak
// check at exit shows that it is released.
TEST_F(AllocationFailure, SelectionArray) {
    interface_add_metric_sample(registry, record, {100, 1000});
    rate_sample mean = {-7, -7};
    calloc_fails_after = 0;
    EXPECT_EQ(metric_calculate_mean_prefilter(record, &mean), -1);
    calloc_fails_after = -1;
    EXPECT_EQ(mean.udprate, -7);
    expect_one_error_line();
}

// The cycle treats the failure like invalid means: current falls to {0, 0}
// and the update it causes carries the cost of rate 0.
TEST_F(AllocationFailure, CycleTreatsItLikeInvalidMeans) {
    record->current = {100, 1000};
    record->reported = {100, 1000};
    record->reported_at = 1000;
    for (int *after : {&malloc_fails_after, &calloc_fails_after}) {
        SCOPED_TRACE(after == &malloc_fails_after ? "malloc" : "calloc");
        log.clear();
        updates.costs.clear();
        *after = 0;
        interface_add_metric_sample(registry, record, {100, 1000});
        *after = -1;
        EXPECT_EQ(record->current.udprate, 0);
        EXPECT_EQ(record->current.phyrate, 0);
        EXPECT_EQ(updates.costs, std::vector<int32_t>{50000});
        EXPECT_TRUE(log.has("metric_calculate_mean_prefilter", "can not allocate memory"));
        EXPECT_TRUE(
            log.has("interface_add_metric_sample", "update due to different udprate 0 != 100"));

        // Put the record back as it was for the second pass.
        record->current = {100, 1000};
        record->reported = {100, 1000};
    }
}

} // namespace
