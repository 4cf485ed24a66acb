# Warnings for our own code; errors with ZANTLE_WERROR (the test build and CI). Third-party headers
# come in as SYSTEM.
function(zantle_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Woverloaded-virtual
    -Wimplicit-fallthrough)
  if(ZANTLE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # clang (the fuzz build) has no -Wshadow=local.
    target_compile_options(${target} PRIVATE -Wshadow=local)
    # g++ 12's false reports at -O2 and above (-Wmaybe-uninitialized, -Wrestrict, -Wstringop-*,
    # -Warray-bounds inside inlined standard library code) are warnings like any other (errors under
    # ZANTLE_WERROR): each place where g++ 12 is wrong is silenced there, with why
    # (brisel-tools/src/gcc_false_positive.hpp).
    target_compile_options(${target} PRIVATE -Wno-interference-size
      # Asio's coroutine frames pair their own operator new/delete; g++ 12 misreads it.
      -Wno-mismatched-new-delete)
  endif()
endfunction()
