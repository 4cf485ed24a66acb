# Run by ctest (see ZantleSuiteTests.cmake): lists the program's suites once per build of it and
# adds one entry per suite that has a case to run. A new configuration (other properties) or a new
# version of this script lists them again too: the properties are written into the list.
if(NOT EXISTS "${_zs_out}" OR "${_zs_exe}" IS_NEWER_THAN "${_zs_out}" OR
   "${_zs_self}" IS_NEWER_THAN "${_zs_out}" OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${_zs_out}")
  execute_process(COMMAND "${_zs_exe}" --gtest_list_tests "--gtest_filter=${_zs_filter}"
                  OUTPUT_VARIABLE _zs_list ERROR_VARIABLE _zs_err RESULT_VARIABLE _zs_rc TIMEOUT 60)
  if(NOT _zs_rc EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${_zs_exe} failed (${_zs_rc}):\n${_zs_list}${_zs_err}")
  endif()
  # Parameter comments ("# GetParam() = ...") may hold anything, list separators included.
  string(REGEX REPLACE "#[^\n]*" "" _zs_list "${_zs_list}")
  string(REPLACE ";" "" _zs_list "${_zs_list}")
  string(REPLACE "\n" ";" _zs_lines "${_zs_list}")
  set(_zs_script "")
  set(_zs_suite "")
  set(_zs_live FALSE)
  macro(_zs_flush)
    if(_zs_live)
      string(APPEND _zs_script
             "add_test([==[${_zs_suite}]==] [==[${_zs_exe}]==] [==[--gtest_filter=${_zs_suite}.*]==])\n"
             "set_tests_properties([==[${_zs_suite}]==] PROPERTIES ${_zs_props})\n")
    endif()
  endmacro()
  foreach(_zs_line IN LISTS _zs_lines)
    if(_zs_line MATCHES "^([^ ]+)\\. *$")
      _zs_flush()
      set(_zs_suite "${CMAKE_MATCH_1}")
      set(_zs_live FALSE)
    elseif(_zs_line MATCHES "^  +([^ ]+)")
      # A disabled case or suite is not run, as before.
      if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_" AND NOT _zs_suite MATCHES "(^|/)DISABLED_")
        set(_zs_live TRUE)
      endif()
    endif()
  endforeach()
  _zs_flush()
  file(WRITE "${_zs_out}" "${_zs_script}")
endif()
include("${_zs_out}")
