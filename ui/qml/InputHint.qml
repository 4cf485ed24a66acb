import QtQuick

// The grey prompt over an empty input field.
Text {
    textFormat: Text.PlainText
    color: "#9299a2"
    font.pixelSize: 13
    height: 40
    verticalAlignment: Text.AlignVCenter
    elide: Text.ElideRight
}
