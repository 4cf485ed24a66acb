#pragma once
// MainWindow, the window's state for QML, generated from src/window/main_window.table.
#include "ui/qt/main_window.gen.hpp"  // IWYU pragma: export
