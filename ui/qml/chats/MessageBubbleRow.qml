import QtQuick
import Zantle

// One message of the open conversation: a bubble at the start (incoming) or the end (outgoing) of its
// row, with the text, the time-and-status line and, while the rich session is ready and the message
// is live, its actions. The bubble is as tall as what it holds, so a long message is read whole and a
// short one without actions is not padded out to an action row's height; it keeps the pane's 18 px
// margin on either side, as the group pane's messages do.
Item {
    id: row
    objectName: "MessageBubbleRow"

    required property MainWindow win
    required property int index
    required property var model

    readonly property bool outgoing: model.outgoing
    readonly property bool shows_actions: win.rich_ready && model.live

    width: ListView.view ? ListView.view.width : 600
    readonly property real margin: 18
    height: 9 + body.implicitHeight + 4 + meta.implicitHeight + (actions_loader.active ? 4 + 38 : 0) + 9
    Accessible.ignored: true

    Rectangle {
        id: bubble
        objectName: "MessageBubble"
        // The widest of the unwrapped text, the meta line and the actions, plus the padding.
        readonly property real preferred: 18 + Math.max(body.implicitWidth, meta.implicitWidth,
                                                        actions_loader.active ? actions_loader.implicitWidth : 0)
        width: Math.max(100, Math.min(560, row.width - 2 * row.margin, preferred))
        height: row.height
        x: row.outgoing ? row.width - row.margin - width : row.margin
        radius: 8
        color: row.outgoing ? "#eaf1ff" : "#f1f2f4"
        clip: true
        Accessible.ignored: true

        Text {
            id: body
            objectName: "MessageText"
            x: 9
            y: 9
            width: bubble.width - 18
            height: implicitHeight
            text: row.model.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            verticalAlignment: Text.AlignTop
            font.pixelSize: 13
            color: "#20242a"
        }
        Text {
            id: meta
            objectName: "MessageMeta"
            x: 9
            y: body.y + body.height + 4
            width: bubble.width - 18
            text: row.model.meta
            textFormat: Text.PlainText
            wrapMode: Text.NoWrap
            horizontalAlignment: Text.AlignRight
            font.pixelSize: 9
            color: "#737c86"
        }
        Loader {
            id: actions_loader
            x: 9
            y: meta.y + meta.height + 4
            width: bubble.width - 18
            height: 38
            active: row.shows_actions
            visible: active
            sourceComponent: MessageActions {
                win: row.win
                message_id: row.model.id
                attachment_id: row.model.attachment_id
                outgoing: row.model.outgoing
                attachment_complete: row.model.attachment_complete
            }
        }
    }
}
