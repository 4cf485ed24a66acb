import QtQuick

// "Typing…" in the conversation header while the peer is typing. No timer of its own.
Text {
    objectName: "TypingIndicator"
    text: "Typing\u2026"
    textFormat: Text.PlainText
    height: 58
    verticalAlignment: Text.AlignVCenter
    font.pixelSize: 11
    color: "#737c86"
}
