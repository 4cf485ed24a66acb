# ccache and mold when present; a job pool that caps parallel heavy compiles.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_link_options(-fuse-ld=mold)
elseif(MOLD_PROGRAM AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_link_options(-fuse-ld=mold)
endif()

# Beast/Asio/TLS translation units take ~3 GB each at -O0; give them their own small pool.
cmake_host_system_information(RESULT ZANTLE_TOTAL_MEM QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR ZANTLE_HEAVY_JOBS "${ZANTLE_TOTAL_MEM} / 4096")
if(ZANTLE_HEAVY_JOBS LESS 1)
  set(ZANTLE_HEAVY_JOBS 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS heavy_compile=${ZANTLE_HEAVY_JOBS})
# Unity batches take up to ~3.5 GB each at -O0 under the sanitizers: one job per 3 GB of memory
# (most batches take far less, and the largest rarely meet).
math(EXPR ZANTLE_UNITY_JOBS "${ZANTLE_TOTAL_MEM} / 3072")
if(ZANTLE_UNITY_JOBS LESS 1)
  set(ZANTLE_UNITY_JOBS 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS unity_compile=${ZANTLE_UNITY_JOBS})

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Debug CACHE STRING "Build type" FORCE)
endif()
