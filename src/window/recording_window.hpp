#pragma once
// The tests' window: every property of main_window.table with its initial value, and a record of the
// application's writes. Generated from the table like the port it implements.
#include "src/window/main_window_port.hpp"
#include "src/window/recording_window.gen.hpp"  // IWYU pragma: export
