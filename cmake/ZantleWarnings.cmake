# Warnings for our own code, treated as errors. Third-party headers come in as SYSTEM.
function(zantle_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Woverloaded-virtual
    -Wimplicit-fallthrough -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # clang (the fuzz build) has no -Wshadow=local.
    target_compile_options(${target} PRIVATE -Wshadow=local)
    # g++ 12 reports these falsely at higher optimisation levels (std::optional, std::variant).
    target_compile_options(${target} PRIVATE
      -Wno-error=maybe-uninitialized -Wno-error=dangling-pointer -Wno-error=stringop-overflow
      -Wno-error=array-bounds -Wno-error=restrict -Wno-error=stringop-overread -Wno-interference-size
      # Asio's coroutine frames pair their own operator new/delete; g++ 12 misreads it.
      -Wno-mismatched-new-delete)
  endif()
endfunction()
