#pragma once
// The window's port: the row records, the property and callback names, and MainWindowPort, all
// generated from main_window.table (see generate_window.py). The application writes the window only
// through this port; the Qt window (ui/qt/) and the tests' RecordingWindow implement it.
#include "src/window/main_window_port.gen.hpp"  // IWYU pragma: export
