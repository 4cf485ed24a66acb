// The parts of MainWindow that the table does not generate.
#include "ui/qt/main_window.gen.hpp"

namespace zantle::ui {

void MainWindow::close_preview() {
  set_preview_open(false);
  set_preview_image(window::person_icon());
}

}  // namespace zantle::ui
