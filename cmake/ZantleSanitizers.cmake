# AddressSanitizer + UBSan for the test build, at -O0: the heavy Asio/Beast units compile twice as fast.
# ZANTLE_LINE_TABLES_ONLY: debug information as line tables (-g1), enough for the sanitizers' stack
# traces (file:line), for a twentieth less compile time and smaller links than full -g; turn it off
# to see local variables in a debugger.
option(ZANTLE_LINE_TABLES_ONLY "Line tables only (-g1) in the sanitizer build" ON)
# UBSan's null and alignment checks instrument every member access and dereference: at -O0 they are a
# fifth of the compile time and a quarter of its memory. AddressSanitizer reports every null
# dereference itself, and no code here reads a multi-byte value through a cast pointer; the clang
# fuzz build keeps both checks on the decoders.
if(ZANTLE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=alignment,null -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -O0)
  if(ZANTLE_LINE_TABLES_ONLY)
    add_compile_options(-g1)
  endif()
  add_link_options(-fsanitize=address,undefined)
  # Each of the two dozen programs carries its own copy of the line tables: compressed, each program is
  # a quarter smaller and the test folder 1.3 GB smaller, for no measurable link time; the sanitizers' stack
  # traces read compressed sections.
  add_link_options(-Wl,--compress-debug-sections=zlib)
  # ctest starts a test program once per test: without position independence the loader has no
  # relocations to apply to these large instrumented programs, and each start takes half the time.
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
endif()

# libFuzzer targets: clang only.
function(zantle_fuzzer name)
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()

if(ZANTLE_FUZZ)
  # Every library is instrumented for coverage; only the fuzz targets link the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g -O1)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 16 implements C++20 concepts but still announces 201907, which hides libstdc++ 12's
    # <expected>; announce the level it implements.
    add_compile_options(-Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L
                        "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${PROJECT_SOURCE_DIR}/fuzz/kj_compare_shim.hpp>")
  endif()
endif()
