import QtQuick
import Zantle
import QtQuick.Layouts

// The attachment preview at window size with its one button.
Rectangle {
    id: overlay
    objectName: "PreviewOverlay"

    required property MainWindow win

    color: "#18212d"
    Accessible.ignored: true

    // Presses on the overlay stay on it.
    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: (wheel) => { wheel.accepted = true }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 12

        Image {
            objectName: "PreviewPicture"
            Layout.fillWidth: true
            Layout.fillHeight: true
            source: overlay.win.preview_image
            // A decrypted attachment stays out of the toolkit's shared pixmap cache.
            cache: false
            fillMode: Image.PreserveAspectFit
            sourceSize.width: width
            sourceSize.height: height
            smooth: true
            Accessible.role: Accessible.Graphic
        }
        ActionButton {
            objectName: "ClosePreviewButton"
            Layout.fillWidth: true
            Layout.minimumWidth: 84
            Layout.preferredHeight: 38
            text: "Close preview"
            onClicked: overlay.win.close_preview()
        }
    }
}
