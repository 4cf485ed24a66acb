import QtQuick
import Zantle

// One entry of the conversation list: the trust shield, the title and the status line. A click opens
// the one-to-one or group conversation; the card is tinted while it is the one open.
Rectangle {
    id: row
    objectName: "ConversationRow"

    required property MainWindow win
    required property int index
    required property string title
    required property string subtitle
    required property string group_id
    required property int contact_id
    required property bool ready

    readonly property bool is_group: group_id.length > 0
    readonly property bool is_open: is_group ? (win.active_page === 3 && win.current_group_id === group_id)
                                             : (win.active_page === 0 && win.current_contact_id === contact_id)

    width: ListView.view ? ListView.view.width : 272
    height: 62
    radius: 6
    color: is_open ? "#eef3fb" : "#ffffff"
    Accessible.ignored: true

    Image {
        objectName: "ConversationRowShield"
        x: 10
        y: 10
        width: 18
        height: 18
        sourceSize.width: 36
        sourceSize.height: 36
        source: row.ready ? "qrc:/Zantle/icons/shield_trusted.svg" : "qrc:/Zantle/icons/shield_untrusted.svg"
        Accessible.role: Accessible.Graphic
        Accessible.name: ""
    }
    Column {
        x: 38
        y: 10 + Math.max(0, (42 - implicitHeight) / 2)
        width: Math.max(0, row.width - 48)
        spacing: 3

        ElidedLine {
            objectName: "ConversationRowTitle"
            width: parent.width
            value: row.title
            font.pixelSize: 13
            font.weight: 600
            color: "#20242a"
        }
        ElidedLine {
            objectName: "ConversationRowDetail"
            width: parent.width
            value: row.subtitle
            font.pixelSize: 10
            color: "#737c86"
        }
    }
    MouseArea {
        anchors.fill: parent
        Accessible.ignored: true
        onClicked: {
            if (row.is_group) {
                row.win.active_page = 3
                row.win.open_group_conversation(row.group_id)
            } else {
                row.win.active_page = 0
                row.win.open_chat(row.contact_id)
            }
        }
    }
}
