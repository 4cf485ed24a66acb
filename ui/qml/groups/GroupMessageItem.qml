import QtQuick
import Zantle

// One message of the group pane on the sender's colour: the whole text word-wrapped, the send time
// under it and, while the message can be answered, "Reply" at its own width, laid out as the
// one-to-one bubbles are. The row grows with its text (never lower than 80), so nothing is cut
// under the time line.
Rectangle {
    id: row
    objectName: "GroupMessageItem"

    required property MainWindow win
    required property int index
    required property var model

    width: ListView.view ? ListView.view.width : 400
    height: Math.max(80, 10 + body.implicitHeight + 4 + meta.implicitHeight
                         + (reply_loader.active ? 4 + reply_loader.height : 0) + 10)
    color: model.outgoing ? "#eaf1ff" : "#f1f2f4"
    clip: true
    Accessible.ignored: true

    Text {
        id: body
        objectName: "GroupMessageText"
        x: 10
        y: 10
        width: Math.max(0, row.width - 20)
        text: row.model.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        verticalAlignment: Text.AlignTop
        color: "#20242a"
    }
    Text {
        id: meta
        objectName: "GroupMessageMeta"
        x: 10
        y: body.y + body.implicitHeight + 4
        width: Math.max(0, row.width - 20)
        text: row.model.meta
        textFormat: Text.PlainText
        wrapMode: Text.NoWrap
        font.pixelSize: 10
        color: "#737c86"
    }
    // Sized by its button: "Reply" is as wide as its caption asks (84 at the least), not the row.
    Loader {
        id: reply_loader
        x: 10
        y: meta.y + meta.implicitHeight + 4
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
