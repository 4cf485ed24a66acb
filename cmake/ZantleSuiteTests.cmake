# One ctest entry per few GoogleTest suites rather than per case. Every entry starts its test
# program once more, and a start of a sanitizer-built test program (ASan's set-up and
# LeakSanitizer's scan at exit) costs about as much as a typical case: the short suites run
# ZANTLE_SUITE_BATCH to an entry, named by its suites joined with ':' (`ctest -R <suite>` finds
# it). A suite of the cost table (cmake/test_costs.txt, ZANTLE_TEST_OWN_ENTRIES) has an entry of its
# own, so that the long ones start first and a waiting one holds what the table says. The suites
# are listed when ctest starts (as gtest_discover_tests' PRE_TEST mode does), again only when the
# program or the configuration changed. A failing case is named in the entry's output.
#
#   zantle_suite_tests(<target> FILTER <gtest filter> TIMEOUT <s> PROCESSORS <n> [ENVIRONMENT <v>...])
set(ZANTLE_SUITE_BATCH 8 CACHE STRING "Short GoogleTest suites per ctest entry")
function(zantle_suite_tests exe)
  cmake_parse_arguments(ZS "" "FILTER;TIMEOUT;PROCESSORS" "ENVIRONMENT" ${ARGN})
  set(_props "TIMEOUT ${ZS_TIMEOUT} PROCESSORS ${ZS_PROCESSORS}")
  if(ZS_ENVIRONMENT)
    string(APPEND _props " ENVIRONMENT [=[${ZS_ENVIRONMENT}]=]")
  endif()
  set(_base "${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites")
  file(GENERATE OUTPUT "${_base}_include.cmake" CONTENT
"set(_zs_exe [==[$<TARGET_FILE:${exe}>]==])
set(_zs_filter [==[${ZS_FILTER}]==])
set(_zs_props [==[${_props}]==])
set(_zs_out [==[${_base}_tests.cmake]==])
set(_zs_self [==[${_base}_include.cmake]==])
set(_zs_batch [==[${ZANTLE_SUITE_BATCH}]==])
set(_zs_alone [==[${ZANTLE_TEST_OWN_ENTRIES}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/ZantleSuiteTestsList.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_base}_include.cmake")
endfunction()
