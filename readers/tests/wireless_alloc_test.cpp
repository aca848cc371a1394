// Linked with -Wl,--wrap=calloc so that the station list's allocation can fail.
#include "readers/readers.h"

#include <cstddef>

#include <gtest/gtest.h>

#include "platform/quenstal.h"
#include "readers/tests/reader_fixture.h"

namespace {
bool fail_station_list = false;
} // namespace

extern "C" void *__real_calloc(size_t count, size_t size);

// Fails only the one-entry station list, and only once asked to.
extern "C" void *__wrap_calloc(size_t count, size_t size) {
    if (fail_station_list && count * size == STA_INFO_LIST_SIZE(1)) {
        fail_station_list = false;
        return nullptr;
    }
    return __real_calloc(count, size);
}

namespace {

TEST_F(ReaderTest, WirelessStationListAllocationFails) {
    set_state("{\"radios\":{\"wl0\":{\"state\":1}},\"stations\":{\"wl0\":[{\"mac\":"
              "\"02:00:00:00:00:01\",\"phyrate\":135000,\"phymode\":3}]}}");
    interface_record *wl0 = add(INTERFACE_TYPE_WIFI, "wl0");
    ASSERT_NE(wl0, nullptr);

    fail_station_list = true;
    EXPECT_EQ(wireless_metric(wl0), INVALID_SAMPLE);
    EXPECT_FALSE(fail_station_list) << "the reader did not allocate its list with calloc";
    expect_lines(reader_lines(), log_line_part("wireless", "error", "failed alloc sta_info_list!",
                                               "wireless_metric", "wireless"));

    // The next cycle allocates again and reads the station.
    EXPECT_EQ(wireless_metric(wl0), (rate_sample{98, 135000}));
}

} // namespace
