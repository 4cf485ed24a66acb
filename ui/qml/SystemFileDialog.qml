// The file dialog behind platform::FileDialog: created for one request and shown modally over
// the window; the C++ side waits for its answer in a nested event loop.
import QtQuick
import QtQuick.Dialogs

FileDialog {
    objectName: "SystemFileDialog"
    modality: Qt.ApplicationModal
}
