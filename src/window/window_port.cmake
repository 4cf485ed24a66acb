# The window port is generated from its table into the build tree; the messenger library compiles
# the generated sources and exposes the generated headers as "src/window/...".
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ZANTLE_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
set(ZANTLE_WINDOW_TABLE ${PROJECT_SOURCE_DIR}/src/window/main_window.table)
set(ZANTLE_WINDOW_GENERATOR ${PROJECT_SOURCE_DIR}/src/window/generate_window.py)
set(_window_out ${ZANTLE_GENERATED_DIR}/src/window)
set(_window_files
  ${_window_out}/main_window_port.gen.hpp ${_window_out}/main_window_port.gen.cpp
  ${_window_out}/recording_window.gen.hpp ${_window_out}/recording_window.gen.cpp)
add_custom_command(
  OUTPUT ${_window_files}
  COMMAND Python3::Interpreter ${ZANTLE_WINDOW_GENERATOR} port ${ZANTLE_WINDOW_TABLE} ${_window_out}
  DEPENDS ${ZANTLE_WINDOW_TABLE} ${ZANTLE_WINDOW_GENERATOR}
  COMMENT "window port from main_window.table")
add_custom_target(zantle_window_port DEPENDS ${_window_files})
target_sources(zantle_app PRIVATE ${_window_out}/main_window_port.gen.cpp ${_window_out}/recording_window.gen.cpp)
target_include_directories(zantle_app PUBLIC ${ZANTLE_GENERATED_DIR})
add_dependencies(zantle_app zantle_window_port)
