import QtQuick
import Zantle

// The chats panel of the list column. Its rows are the chats surfaces' (ConversationRow); this panel
// holds the list while there are rows and the empty state while there are none.
Item {
    id: panel
    objectName: "ChatsPanel"

    required property MainWindow win

    implicitHeight: 200

    Loader {
        anchors.fill: parent
        active: panel.win.chat_rows.count > 0
        visible: active
        sourceComponent: ListView {
            objectName: "ConversationList"
            clip: true
            model: panel.win.chat_rows
            Accessible.role: Accessible.List
            delegate: Item {
                id: row
                required property int index
                required property string title
                required property string subtitle
                required property string group_id
                required property int contact_id
                width: ListView.view.width
                height: 52
                Column {
                    x: 14
                    anchors.verticalCenter: parent.verticalCenter
                    Text {
                        text: row.title
                        textFormat: Text.PlainText
                        font.pixelSize: 13
                        font.weight: 600
                        color: "#20242a"
                    }
                    Text {
                        text: row.subtitle
                        textFormat: Text.PlainText
                        font.pixelSize: 11
                        color: "#737c86"
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: {
                        if (row.group_id.length > 0) {
                            panel.win.active_page = 3
                            panel.win.open_group_conversation(row.group_id)
                        } else {
                            panel.win.active_page = 0
                            panel.win.open_chat(row.contact_id)
                        }
                    }
                }
            }
        }
    }
    Loader {
        x: 14
        active: panel.win.chat_rows.count === 0
        visible: active
        sourceComponent: EmptyState {
            title: "No conversations"
            hint: "Import a Zantle contact card to begin."
            title_size: 13
            title_color: "#737c86"
        }
    }
}
