import QtQuick
import QtQuick.Layouts

// A field label of the recovery dialog.
Text {
    Layout.preferredWidth: 556
    textFormat: Text.PlainText
    font.pixelSize: 12
    font.weight: 600
    color: "#515963"
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
