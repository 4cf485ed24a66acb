import QtQuick
import Zantle

// The chats column: header with the new-chat button, the conversation list (or the empty state), and
// at the foot the network explanation and the status line. The list and the spacer below it share
// the free height; the list never gets less than 50.
Item {
    id: panel
    objectName: "ChatsPanel"

    required property MainWindow win

    readonly property bool has_rows: win.chat_rows.count > 0
    readonly property int gap: 12
    // Height left for the list (or empty state) and the spacer once the fixed cells are placed.
    // An empty foot text takes no height.
    readonly property real network_height: network_line.text.length > 0 ? network_line.implicitHeight : 0
    readonly property real status_height: status_line.text.length > 0 ? status_line.implicitHeight : 0
    readonly property real free_height: Math.max(0, height - header.height - network_height - status_height - 4 * gap)
    readonly property real body_height: has_rows ? Math.max(50, free_height / 2)
                                                 : Math.max(empty_loader.implicitHeight, free_height / 2)

    implicitWidth: 272
    implicitHeight: header.height + 50 + network_height + status_height + 4 * gap

    Item {
        id: header
        objectName: "ChatsHeader"
        width: panel.width
        height: Math.max(title.implicitHeight, 32)

        Text {
            id: title
            text: "Chats"
            textFormat: Text.PlainText
            height: header.height
            font.pixelSize: 21
            font.weight: 700
            color: "#20242a"
        }
        ActionButton {
            objectName: "NewChatButton"
            x: header.width - width
            y: 0
            width: 34
            height: 32
            show_icon: true
            icon: "qrc:/Zantle/icons/plus.svg"
            onClicked: panel.win.start_new_chat()
        }
    }
    Loader {
        id: list_loader
        y: header.height + panel.gap
        width: panel.width
        height: panel.body_height
        active: panel.has_rows
        visible: active
        sourceComponent: ConversationList {
            win: panel.win
        }
    }
    Loader {
        id: empty_loader
        y: header.height + panel.gap
        width: panel.width
        height: panel.body_height
        active: !panel.has_rows
        visible: active
        sourceComponent: ChatsEmptyState {}
    }
    Text {
        id: network_line
        objectName: "NetworkExplanation"
        y: panel.height - panel.status_height - panel.gap - panel.network_height
        width: panel.width
        text: panel.win.network_status === "connected" ? "" : panel.win.network_detail
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.pixelSize: 10
        color: "#a23c35"
    }
    Text {
        id: status_line
        objectName: "ChatsStatusLine"
        y: panel.height - panel.status_height
        width: panel.width
        text: panel.win.status_text
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.pixelSize: 10
        color: "#858c95"
    }
}
