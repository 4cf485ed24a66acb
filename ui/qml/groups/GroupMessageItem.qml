import QtQuick
import Zantle

// One message of the group pane: text and send time on the sender's colour, 80 high whatever the text
// (cut inside the row), with "Reply" while the message can be answered.
Rectangle {
    id: row
    objectName: "GroupMessageItem"

    required property MainWindow win
    required property int index
    required property var model

    width: ListView.view ? ListView.view.width : 400
    height: 80
    color: model.outgoing ? "#eaf1ff" : "#f1f2f4"
    clip: true
    Accessible.ignored: true

    Text {
        id: body
        objectName: "GroupMessageText"
        x: 10
        y: 10
        width: Math.max(0, row.width - 20)
        height: Math.max(0, Math.min(implicitHeight, row.height - 20 - meta.height - (reply_loader.active ? 38 : 0)))
        clip: true
        text: row.model.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: "#20242a"
    }
    Text {
        id: meta
        objectName: "GroupMessageMeta"
        x: 10
        y: body.y + body.height
        width: Math.max(0, row.width - 20)
        text: row.model.meta
        textFormat: Text.PlainText
        wrapMode: Text.NoWrap
        font.pixelSize: 10
        color: "#737c86"
    }
    Loader {
        id: reply_loader
        x: 10
        y: meta.y + meta.height
        width: Math.max(84, row.width - 20)
        height: 38
        active: row.model.live
        visible: active
        sourceComponent: ActionButton {
            objectName: "GroupReplyButton"
            text: "Reply"
            onClicked: {
                row.win.group_reply_id = row.model.id
                row.win.retain_group_composer()
            }
        }
    }
}
