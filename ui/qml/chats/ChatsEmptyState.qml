import QtQuick

// The chats panel without conversations: a heading and a hint, centred in the height it is given.
Item {
    id: empty
    objectName: "ChatsEmptyState"

    implicitWidth: 272
    implicitHeight: texts.implicitHeight
    Accessible.ignored: true

    Column {
        id: texts
        width: empty.width
        y: Math.max(0, (empty.height - implicitHeight) / 2)
        spacing: 8

        Text {
            objectName: "EmptyStateTitle"
            width: parent.width
            text: "No conversations"
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 13
            color: "#737c86"
        }
        Text {
            objectName: "EmptyStateHint"
            width: parent.width
            text: "Import a Zantle contact card to begin."
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            font.pixelSize: 10
            color: "#9097a0"
        }
    }
}
