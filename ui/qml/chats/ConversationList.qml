import QtQuick
import QtQuick.Controls.Basic
import Zantle

// The user's conversations, one row per chat entry in model order. Only the user scrolls it: a
// rebuilt model keeps the offset and the rows, nothing here positions the view.
ListView {
    id: list
    objectName: "ConversationList"

    required property MainWindow win

    clip: true
    model: win.chat_rows
    spacing: 0
    currentIndex: -1
    highlightFollowsCurrentItem: false
    keyNavigationEnabled: false
    boundsBehavior: Flickable.StopAtBounds
    Accessible.role: Accessible.List
    ScrollBar.vertical: ScrollBar {
        policy: ScrollBar.AsNeeded
    }
    delegate: ConversationRow {
        win: list.win
    }
}
