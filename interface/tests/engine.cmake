# Engine (filter, hysteresis, sampling cycle) tests.
#
# The tree's root is searched for quoted includes only: on the -I path our
# debug/debug.h would stand in for libstdc++'s own <debug/debug.h>.
function(engine_quote_includes target)
    set_property(TARGET ${target} PROPERTY INCLUDE_DIRECTORIES "")
    target_compile_options(${target} PRIVATE -iquote ${PROJECT_SOURCE_DIR})
endfunction()

# The library needs the same for its own sources; this does it for test
# builds until interface/CMakeLists.txt does it for every build.
engine_quote_includes(trelmo_interface)

# Shared by the engine tests: the log reader and the plain reference model.
add_library(engine_test_support STATIC
    ${CMAKE_CURRENT_LIST_DIR}/engine_log.cpp ${CMAKE_CURRENT_LIST_DIR}/engine_reference.cpp)
engine_quote_includes(engine_test_support)
target_link_libraries(engine_test_support PUBLIC trelmo_interface trelmo_debug trelmo_testsupport)

# Each test executable holds the settable clock itself, in place of
# trelmo_clock, so that the archives after it find debug_time_ms there.
function(engine_test name)
    add_executable(${name} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${name}.cpp
                   ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/fake_clock.cpp)
    engine_quote_includes(${name})
    target_link_libraries(${name} PRIVATE engine_test_support GTest::gtest_main)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30)
endfunction()

engine_test(metric_test)
engine_test(cycle_test)

# Only this executable wraps the allocator, so that a test can make one
# allocation of the engine fail.
engine_test(engine_alloc_test)
target_link_options(engine_alloc_test PRIVATE -Wl,--wrap=malloc -Wl,--wrap=calloc)
