# Registry tests.
add_library(registry_test_helpers STATIC ${CMAKE_CURRENT_LIST_DIR}/registry_helpers.cpp)
target_link_libraries(registry_test_helpers PUBLIC trelmo_interface trelmo_debug trelmo_clock
                      trelmo_testsupport GTest::gtest)

add_executable(registry_test ${CMAKE_CURRENT_LIST_DIR}/registry_test.cpp)
target_link_libraries(registry_test PRIVATE registry_test_helpers GTest::gtest_main)
gtest_discover_tests(registry_test DISCOVERY_TIMEOUT 30)

# Allocation failures and a misbehaving wireless library, through wrappers
# that pass every call through until a test arms them.
add_executable(registry_fault_test ${CMAKE_CURRENT_LIST_DIR}/registry_fault_test.cpp)
target_link_libraries(registry_fault_test PRIVATE registry_test_helpers GTest::gtest_main)
target_link_options(registry_fault_test PRIVATE -Wl,--wrap=calloc -Wl,--wrap=strdup
                    -Wl,--wrap=wireless_get_wds_info_all
                    -Wl,--wrap=wireless_get_wds_peer_mac)
gtest_discover_tests(registry_fault_test DISCOVERY_TIMEOUT 30)
