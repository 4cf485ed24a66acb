# One library per folder: sources are every .cpp below src/, tests every .cpp below tests/,
# built into one test executable per library.
function(zantle_library target dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/src/*.cpp ${dir}/src/*.c)
  if(_srcs)
    add_library(${target} STATIC ${_srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    zantle_warnings(${target})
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
  target_link_libraries(${_exe} PRIVATE ${lib} ${ZT_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${_exe} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${_exe} PRIVATE
    ZANTLE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZANTLE_TESTDATA_DIR="${dir}/tests/vectors"
    ZANTLE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  zantle_warnings(${_exe})
  gtest_discover_tests(${_exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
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
  endforeach()
  target_include_directories(${target} SYSTEM PUBLIC ${_outdir})
  target_link_libraries(${target} PUBLIC CapnProto::capnp)
endfunction()
