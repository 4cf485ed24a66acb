# Precompiled headers (ZANTLE_PCH): the heavy third-party headers most files of a target read.
# Measured with g++ 12 at -O0 under the sanitizers, they save little (template instantiation and
# code generation dominate, and the header is large to load), so they are off unless asked for.
option(ZANTLE_PCH "Precompile the common heavy headers of each library and test executable" OFF)
set(ZANTLE_PCH_COMMON
  <algorithm> <functional> <map> <memory> <mutex> <optional> <string> <string_view>
  <unordered_map> <variant> <vector> <fmt/format.h>)
set(ZANTLE_PCH_ASYNC
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>)
set(ZANTLE_PCH_TESTS <gtest/gtest.h> <gmock/gmock.h>)

# Adds the precompiled headers to `target`: the common set, plus Asio's coroutine headers,
# nlohmann and the Cap'n Proto runtime where a quarter or more of `sources` include them.
function(zantle_pch target)
  if(NOT ZANTLE_PCH)
    return()
  endif()
  set(_headers ${ZANTLE_PCH_COMMON})
  list(LENGTH ARGN _n)
  set(_asio 0)
  set(_json 0)
  set(_capnp 0)
  foreach(_src ${ARGN})
    file(STRINGS ${_src} _inc REGEX "^#include [<\"](boost/asio|brisel-tools/src/(runtime|spawn|sleep|timeout|task_group)\\.hpp)")
    if(_inc)
      math(EXPR _asio "${_asio} + 1")
    endif()
    file(STRINGS ${_src} _inc REGEX "^#include [<\"](nlohmann/|brisel-tools/src/json/)")
    if(_inc)
      math(EXPR _json "${_json} + 1")
    endif()
    file(STRINGS ${_src} _inc REGEX "^#include [<\"](capnp/|.*\\.capnp\\.h)")
    if(_inc)
      math(EXPR _capnp "${_capnp} + 1")
    endif()
  endforeach()
  if(_n GREATER 0)
    math(EXPR _quarter "(${_n} + 3) / 4")
    if(NOT _asio LESS _quarter)
      list(APPEND _headers ${ZANTLE_PCH_ASYNC})
    endif()
    if(NOT _json LESS _quarter AND TARGET nlohmann_json::nlohmann_json)
      list(APPEND _headers <nlohmann/json.hpp>)
    endif()
    if(NOT _capnp LESS _quarter)
      list(APPEND _headers <capnp/message.h> <capnp/serialize.h>)
    endif()
  endif()
  target_precompile_headers(${target} PRIVATE ${_headers} ${ZANTLE_PCH_EXTRA})
endfunction()

# Unity builds (ZANTLE_UNITY): each library and test executable compiles its files in batches of
# ZANTLE_UNITY_BATCH, one translation unit a batch, so the Asio, fmt and GoogleTest templates and their
# debug information are made once a batch instead of once a file. At -O0 about half of each object's
# code is such inline and template code that every batch makes again, so the batches are large; they
# compile in the unity_compile job pool, which holds as many at once as the memory fits. The Beast/TLS units stay single
# (see zantle_split_heavy), and so do the files in ZANTLE_UNITY_APART (paths from the project root):
# files that cannot share a unit with a neighbour. Keep file-local names (anonymous namespace, static,
# using-declarations) unique within a library or test program (small folders share units), and spell
# GoogleTest's namespace `::testing` inside ours: a neighbour's `using testing::X` or a project
# `testing` namespace is otherwise in scope.
option(ZANTLE_UNITY "Compile each library and test executable in batches of files (unity build)" ON)
set(ZANTLE_UNITY_BATCH 32 CACHE STRING "Files per unity batch")
# Asio's implementation compiles in a unit of its own (brisel-tools/src/asio_impl.cpp).
set(ZANTLE_UNITY_APART brisel-tools/src/asio_impl.cpp)

# Batches are made per folder (a component, a concern of the messenger, a test folder: the first
# folder below a library's src/ or tests/), so a file added to a large folder reshuffles only that
# folder's batches: the others keep their units, and ccache its objects. Folders of fewer than half a
# batch share units with their small neighbours, so a file added to one of them can move the next
# small folders of the target to another unit.
function(zantle_unity target)
  if(NOT ZANTLE_UNITY)
    return()
  endif()
  cmake_parse_arguments(ZU "" "BATCH" "" ${ARGN})
  if(NOT ZU_BATCH)
    set(ZU_BATCH ${ZANTLE_UNITY_BATCH})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  get_target_property(_pool ${target} JOB_POOL_COMPILE)
  if(NOT _pool)
    set_target_properties(${target} PROPERTIES JOB_POOL_COMPILE unity_compile)
  endif()
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_base ${target} SOURCE_DIR)
  set(_abs_list)
  foreach(_src ${_sources})
    if(NOT _src MATCHES "\\.(cpp|cc|cxx|c)$")
      continue()
    endif()
    get_filename_component(_abs ${_src} ABSOLUTE BASE_DIR ${_base})
    list(APPEND _abs_list ${_abs})
  endforeach()
  list(SORT _abs_list)
  # First the folders' sizes, then each folder's files in equal shares of at most ZU_BATCH: a folder
  # of 40 makes two units of 20, not one of 32 and one of 8.
  set(_ids)
  foreach(_abs ${_abs_list})
    file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_abs})
    get_filename_component(_dir ${_rel} DIRECTORY)
    string(REGEX MATCH "^(libs/[^/]+/|brisel-core/|brisel-tools/|platform/)?[^/]*(/[^/]+)?" _key "${_dir}")
    string(MAKE_C_IDENTIFIER "u_${_key}" _id)
    if(NOT DEFINED _count_${_id})
      set(_count_${_id} 0)
    endif()
    math(EXPR _count_${_id} "${_count_${_id}} + 1")
    list(APPEND _ids ${_id})
  endforeach()
  # Folders of fewer than half a batch share units with the next small folders of the target, in
  # path order, up to ZU_BATCH files a unit (a folder is never split): a unit of one to a few files
  # pays the headers' parse and their inline code for little.
  set(_folders ${_ids})
  list(REMOVE_DUPLICATES _folders)
  math(EXPR _small "${ZU_BATCH} / 2")
  set(_pack)
  set(_pack_size 0)
  foreach(_id ${_folders})
    if(_count_${_id} LESS _small)
      math(EXPR _with "${_pack_size} + ${_count_${_id}}")
      if(NOT _pack OR _with GREATER ZU_BATCH)
        set(_pack ${_id}_pack)
        set(_with ${_count_${_id}})
      endif()
      set(_pack_size ${_with})
      set(_group_${_id} ${_pack})
    endif()
  endforeach()
  set(_i 0)
  foreach(_abs ${_abs_list})
    list(GET _ids ${_i} _id)
    math(EXPR _i "${_i} + 1")
    if(DEFINED _group_${_id})
      set_source_files_properties(${_abs} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "${_group_${_id}}")
      continue()
    endif()
    if(NOT DEFINED _seen_${_id})
      set(_seen_${_id} 0)
    endif()
    math(EXPR _chunks "(${_count_${_id}} + ${ZU_BATCH} - 1) / ${ZU_BATCH}")
    math(EXPR _chunk "${_seen_${_id}} * ${_chunks} / ${_count_${_id}}")
    math(EXPR _seen_${_id} "${_seen_${_id}} + 1")
    set_source_files_properties(${_abs} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "${_id}_${_chunk}")
  endforeach()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ takes an included .cpp for a header and then reports its file-local types held by its own
    # classes; in a batch they are still the one file's.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  foreach(_rel ${ZANTLE_UNITY_APART})
    if(EXISTS ${PROJECT_SOURCE_DIR}/${_rel})
      set_source_files_properties(${PROJECT_SOURCE_DIR}/${_rel} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# Translation units that instantiate Beast or Asio's TLS stream take ~3 GB each: they compile in
# an object library of their own (<target>_heavy) that runs in the small heavy_compile pool.
function(zantle_split_heavy target out_var)
  set(_light)
  set(_heavy)
  foreach(_src ${ARGN})
    file(STRINGS ${_src} _inc REGEX "^#include <boost/(beast|asio/ssl)")
    if(_inc)
      list(APPEND _heavy ${_src})
    else()
      list(APPEND _light ${_src})
    endif()
  endforeach()
  if(_heavy)
    add_library(${target}_heavy OBJECT ${_heavy})
    set_target_properties(${target}_heavy PROPERTIES JOB_POOL_COMPILE heavy_compile)
    target_include_directories(${target}_heavy PRIVATE ${PROJECT_SOURCE_DIR})
    zantle_warnings(${target}_heavy)
  endif()
  set(${out_var} ${_light} PARENT_SCOPE)
endfunction()

# One library per folder: sources are every .cpp below src/, tests every .cpp below tests/,
# built into one test executable per library.
function(zantle_library target dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/src/*.cpp ${dir}/src/*.c)
  if(_srcs)
    zantle_split_heavy(${target} _light ${_srcs})
    add_library(${target} STATIC ${_light})
    zantle_unity(${target})
    if(TARGET ${target}_heavy)
      target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_heavy>)
    endif()
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    zantle_warnings(${target})
    zantle_pch(${target} ${_light})
  else()
    # Not built yet: an interface target keeps dependants configuring.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
  endif()
endfunction()

# Public dependencies of a zantle_library, whether it has sources yet or not.
function(zantle_link target)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${target} INTERFACE ${ARGN})
  else()
    target_link_libraries(${target} PUBLIC ${ARGN})
  endif()
  if(TARGET ${target}_heavy)
    target_link_libraries(${target}_heavy PRIVATE ${ARGN})
  endif()
endfunction()

# What a test keeps busy, in ctest's PROCESSORS, which `make test` counts in half cores (it runs
# `ctest -j <2 x JOBS>`): a test that computes all along (a unit test, a benchmark's single pass, a
# fuzz replay) holds a core, ZANTLE_TEST_CPU; one that mostly waits on timers in other processes
# (most namespace tests) half of one, ZANTLE_TEST_CPU_WAITING. Every test asks for one of them;
# where a test keeps less (or more) busy than its kind, cmake/test_costs.txt gives its measured figure.
set(ZANTLE_TEST_CPU 2)
set(ZANTLE_TEST_CPU_WAITING 1)
# Three cores, for the few that run several busy processes (ctest runs a test that asks for more
# than -j alone).
set(ZANTLE_TEST_CPU_BUSY 6)

# The order tests start in. ctest starts the tests of highest COST first, and once a build folder
# has run them, by what it measured (Testing/Temporary/CTestCostData.txt). A fresh clone, as CI
# builds, has no measurement: a long test would start wherever its number puts it, and one that
# starts last sets the end of the run (the two busiest namespace tests ran alone for the last 205 s
# of a 2-core run that way). cmake/test_costs.txt gives the long tests their seconds;
# a namespace test not yet listed there takes its group's cost, every other test none.
set(ZANTLE_TEST_COST_NETNS 5)
set(ZANTLE_TEST_COST_NETNS_BUSY 100)
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/test_costs.txt _zantle_cost_lines REGEX "^[^#]")
set(_script "# Generated from cmake/test_costs.txt: the long tests start first.\n")
set(_direct)
foreach(_line ${_zantle_cost_lines})
  if(NOT _line MATCHES "^([A-Za-z0-9_./]+) +([0-9]+)( +([0-9]+))?$")
    message(FATAL_ERROR "cmake/test_costs.txt: not \"<test name> <seconds> [<half cores>]\": ${_line}")
  endif()
  set(_name ${CMAKE_MATCH_1})
  set(_seconds ${CMAKE_MATCH_2})
  set(_props "COST ${_seconds}")
  if(CMAKE_MATCH_4)
    set(ZANTLE_TEST_PROCESSORS_${_name} ${CMAKE_MATCH_4})
    string(APPEND _props " PROCESSORS ${CMAKE_MATCH_4}")
  endif()
  set(ZANTLE_TEST_COST_${_name} ${_seconds})
  string(APPEND _script "set_tests_properties([==[${_name}]==] PROPERTIES ${_props})\n")
  if(NOT _name MATCHES "\\.")
    list(APPEND _direct ${_name})
  endif()
  # A unit test runs in its suite's entry (zantle_suite_tests): the suite costs what its cases do.
  if(_name MATCHES "^([^.]+)\\.")
    set(_suite ${CMAKE_MATCH_1})
    if(NOT DEFINED _suite_cost_${_suite})
      list(APPEND _suites ${_suite})
      set(_suite_cost_${_suite} 0)
    endif()
    math(EXPR _suite_cost_${_suite} "${_suite_cost_${_suite}} + ${_seconds}")
  endif()
endforeach()
foreach(_suite ${_suites})
  # A suite listed by its own name keeps the figure given for it.
  if(_suite IN_LIST _direct)
    continue()
  endif()
  string(APPEND _script "set_tests_properties([==[${_suite}]==] PROPERTIES COST ${_suite_cost_${_suite}})\n")
endforeach()
# The suites the table names keep a ctest entry of their own (ZantleSuiteTests.cmake).
set(ZANTLE_TEST_OWN_ENTRIES ${_suites} ${_direct})
# Discovered GoogleTest cases exist only when ctest runs the discovery: this script, included
# after the discovery's own, gives them their costs (a name it does not find is passed over).
set(ZANTLE_TEST_COSTS_SCRIPT ${PROJECT_BINARY_DIR}/zantle_test_costs.cmake)
file(CONFIGURE OUTPUT ${ZANTLE_TEST_COSTS_SCRIPT} CONTENT "${_script}" @ONLY)

# Gives the tests the calling directory added by name (add_test) their cost, and where the table
# gives it, what they keep busy.
function(zantle_test_costs)
  get_property(_tests DIRECTORY PROPERTY TESTS)
  foreach(_t ${_tests})
    if(DEFINED ZANTLE_TEST_COST_${_t})
      set_tests_properties(${_t} PROPERTIES COST ${ZANTLE_TEST_COST_${_t}})
    endif()
    if(DEFINED ZANTLE_TEST_PROCESSORS_${_t})
      set_tests_properties(${_t} PROPERTIES PROCESSORS ${ZANTLE_TEST_PROCESSORS_${_t}})
    endif()
  endforeach()
endfunction()

# Gives every test of the calling directory that asks for no PROCESSORS a whole core.
function(zantle_tests_hold_a_core)
  get_property(_tests DIRECTORY PROPERTY TESTS)
  foreach(_t ${_tests})
    get_test_property(${_t} PROCESSORS _p)
    if(NOT _p)
      set_tests_properties(${_t} PROPERTIES PROCESSORS ${ZANTLE_TEST_CPU})
    endif()
  endforeach()
endfunction()

# zantle_tests(<library target> <dir> [LIBS extra...])
function(zantle_tests lib dir)
  if(NOT ZANTLE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ZT "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
  if(NOT _tests)
    return()
  endif()
  set(_exe ${lib}_tests)
  add_executable(${_exe} ${_tests})
  zantle_unity(${_exe})
  target_sources(${_exe} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/test_stdout_line_buffered.cpp)
  set_source_files_properties(${PROJECT_SOURCE_DIR}/cmake/test_stdout_line_buffered.cpp TARGET_DIRECTORY ${_exe}
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  set(ZANTLE_PCH_EXTRA ${ZANTLE_PCH_TESTS})
  zantle_pch(${_exe} ${_tests})
  target_link_libraries(${_exe} PRIVATE ${lib} ${ZT_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${_exe} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${_exe} PRIVATE
    ZANTLE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZANTLE_TESTDATA_DIR="${dir}/tests/vectors"
    ZANTLE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  zantle_warnings(${_exe})
  # The namespace tests start whole nodes and wait on their timers: they run beside the other tests
  # (each makes namespaces of names unique to its process, so none shares anything with another),
  # each holding what it keeps busy (half a core, a core or three, measured alone with
  # user + system time against wall time), and with a longer limit: a network's start-up and its
  # safety-routed traffic take minutes on a loaded machine.
  set(_netns "*Netns.*:*NetnsRestart.*")
  # Half a core or less.
  set(_netns_waiting "NodeConvergenceNetns.ThirdNode*:NodeConvergenceNetns.NodeSearch*:NodeConvergenceNetns.PeerInfos*:NodeConvergenceNetns.FindNodeToASink*:StorageManagerNetns.*:DhtTransactionNetns.*:DhtNetns.ARecord*:RoutingDomainsNetns.LocalNetwork*:RoutesNetns.SafeStatus*")
  # Two programs and their nodes: two and a half to three cores.
  set(_netns_busy "MailboxNetns.*:ConversationNetns.*")
  # The unit tests: one entry a suite (ZantleSuiteTests.cmake); the namespace tests below one a case.
  zantle_suite_tests(${_exe} FILTER "-${_netns}" TIMEOUT 300 PROCESSORS ${ZANTLE_TEST_CPU})
  # After every discovery of this directory (the ones below included): the listed tests' costs.
  cmake_language(DEFER CALL set_property DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${ZANTLE_TEST_COSTS_SCRIPT})
  # Each discovery starts the program once more when ctest starts: only programs with namespace
  # tests make the others.
  set(_has_netns FALSE)
  foreach(_t ${_tests})
    file(STRINGS ${_t} _found REGEX "TEST(_F|_P)?\\([A-Za-z0-9_]*Netns[A-Za-z0-9_]*," LIMIT_COUNT 1)
    if(_found)
      set(_has_netns TRUE)
      break()
    endif()
  endforeach()
  if(NOT _has_netns)
    return()
  endif()
  gtest_discover_tests(${_exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       TEST_FILTER "${_netns}:-${_netns_waiting}:${_netns_busy}"
                       PROPERTIES TIMEOUT 600 PROCESSORS ${ZANTLE_TEST_CPU} COST ${ZANTLE_TEST_COST_NETNS})
  gtest_discover_tests(${_exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${_netns_waiting}"
                       PROPERTIES TIMEOUT 600 PROCESSORS ${ZANTLE_TEST_CPU_WAITING} COST ${ZANTLE_TEST_COST_NETNS})
  # Their nodes allocate all along, and AddressSanitizer unwinds and stores the stack of every
  # allocation and free: at its default of 30 frames that was a sixteenth of their CPU. A report
  # keeps the nearest frames; every check stays.
  gtest_discover_tests(${_exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${_netns_busy}"
                       PROPERTIES TIMEOUT 600 PROCESSORS ${ZANTLE_TEST_CPU_BUSY} COST ${ZANTLE_TEST_COST_NETNS_BUSY}
                                  ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::malloc_context_size=8")
endfunction()

# Cap'n Proto schemas: generated C++ is compiled into <target>, outputs under the binary dir.
function(zantle_capnp target)
  set(_outdir ${CMAKE_CURRENT_BINARY_DIR}/capnp)
  file(MAKE_DIRECTORY ${_outdir})
  foreach(_schema ${ARGN})
    get_filename_component(_abs ${_schema} ABSOLUTE)
    get_filename_component(_name ${_schema} NAME)
    get_filename_component(_dir ${_abs} DIRECTORY)
    set(_hdr ${_outdir}/${_name}.h)
    set(_src ${_outdir}/${_name}.c++)
    add_custom_command(
      OUTPUT ${_hdr} ${_src}
      COMMAND ${CAPNP_EXECUTABLE} compile -o${CAPNPC_CXX_EXECUTABLE}:${_outdir}
              --src-prefix=${_dir} -I${CAPNP_INCLUDE_DIRECTORY} ${_abs}
      DEPENDS ${_abs}
      COMMENT "capnp ${_name}")
    target_sources(${target} PRIVATE ${_src})
    # Generated code compiles on its own: it is not ours to keep free of collisions.
    set_source_files_properties(${_src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    list(APPEND _generated ${_hdr})
  endforeach()
  target_include_directories(${target} SYSTEM PUBLIC ${_outdir})
  target_link_libraries(${target} PUBLIC CapnProto::capnp)
  if(TARGET ${target}_heavy)
    # The heavy files may read the generated headers: generate them first.
    add_custom_target(${target}_capnp_headers DEPENDS ${_generated})
    add_dependencies(${target}_heavy ${target}_capnp_headers)
    target_include_directories(${target}_heavy SYSTEM PRIVATE ${_outdir})
    target_link_libraries(${target}_heavy PRIVATE CapnProto::capnp)
  endif()
endfunction()
