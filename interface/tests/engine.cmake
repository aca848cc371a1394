# Engine (filter, hysteresis, sampling cycle) tests.

# Shared by the engine tests: the log reader and the plain reference model.
add_library(engine_test_support STATIC
    ${CMAKE_CURRENT_LIST_DIR}/engine_log.cpp ${CMAKE_CURRENT_LIST_DIR}/engine_reference.cpp)
target_link_libraries(engine_test_support PUBLIC trelmo_interface trelmo_debug trelmo_testsupport)

# Each test executable holds the settable clock itself, in place of
# trelmo_clock, so that the archives after it find debug_time_ms there.
function(engine_test name)
    add_executable(${name} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${name}.cpp
                   ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/fake_clock.cpp)
    target_link_libraries(${name} PRIVATE engine_test_support GTest::gtest_main)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30)
endfunction()

engine_test(metric_test)
engine_test(cycle_test)

# Only this executable wraps the allocator, so that a test can make one
# allocation of the engine fail.
engine_test(engine_alloc_test)
target_link_options(engine_alloc_test PRIVATE -Wl,--wrap=malloc -Wl,--wrap=calloc)
