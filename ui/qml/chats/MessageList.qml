import QtQuick
import QtQuick.Controls.Basic
import Zantle

// The open conversation's messages, first record at the top. Only the user scrolls it: a rebuilt
// model or another open contact keeps the offset; nothing here jumps to the newest message.
ListView {
    id: list
    objectName: "MessageList"

    required property MainWindow win

    clip: true
    model: win.message_rows
    // Rows stand apart and clear of the header's rule and of the composer, as the group pane's do.
    spacing: 8
    topMargin: 12
    bottomMargin: 12
    currentIndex: -1
    highlightFollowsCurrentItem: false
    keyNavigationEnabled: false
    boundsBehavior: Flickable.StopAtBounds
    Accessible.role: Accessible.List
    ScrollBar.vertical: ScrollBar {
        policy: ScrollBar.AsNeeded
    }
    delegate: MessageBubbleRow {
        win: list.win
    }
}
