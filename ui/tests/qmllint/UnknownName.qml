import QtQuick
import Zantle

// Names a window property that does not exist: qmllint must refuse this file.
Item {
    required property MainWindow win
    visible: win.status_message.length > 0
}
