import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zantle

// One group conversation: title and "Details", the status line, then the parts the group's state asks
// for (editor, "Join group", the messages, "Cancel reply", "Clear composer", the composer, "Leave
// group"). The messages take the height the others leave, never less than 50.
Item {
    id: pane
    objectName: "GroupPane"

    required property MainWindow win

    Accessible.ignored: true

    ColumnLayout {
        x: 18
        y: 18
        width: Math.max(0, pane.width - 36)
        height: Math.max(0, pane.height - 36)
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 0

            ElidedLine {
                objectName: "GroupTitle"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                value: pane.win.group_title
                font.pixelSize: 22
                color: "#20242a"
            }
            ActionButton {
                objectName: "GroupDetailsButton"
                Layout.alignment: Qt.AlignTop
                text: "Details"
                onClicked: pane.win.group_details_open = !pane.win.group_details_open
            }
        }
        Text {
            objectName: "GroupStatus"
            Layout.fillWidth: true
            text: pane.win.group_status
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: 11
            color: "#737c86"
        }
        Loader {
            Layout.fillWidth: true
            active: pane.win.group_details_open && pane.win.group_is_admin
            visible: active
            sourceComponent: GroupDetailsEditor {
                win: pane.win
            }
        }
        Loader {
            Layout.fillWidth: true
            Layout.preferredHeight: 38
            active: pane.win.current_group_id.length > 0 && !pane.win.group_joined && !pane.win.group_frozen
            visible: active
            sourceComponent: ActionButton {
                objectName: "JoinGroupButton"
                primary: true
                text: "Join group"
                onClicked: pane.win.group_action("accept", "", "")
            }
        }
        ListView {
            id: messages
            objectName: "GroupMessageList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 50
            Layout.minimumWidth: 50
            clip: true
            model: pane.win.group_message_rows
            currentIndex: -1
            highlightFollowsCurrentItem: false
            keyNavigationEnabled: false
            boundsBehavior: Flickable.StopAtBounds
            Accessible.role: Accessible.List
            ScrollBar.vertical: ScrollBar {
                policy: ScrollBar.AsNeeded
            }
            delegate: GroupMessageItem {
                win: pane.win
            }
        }
        Loader {
            Layout.fillWidth: true
            Layout.preferredHeight: 38
            active: pane.win.group_reply_id.length > 0
            visible: active
            sourceComponent: ActionButton {
                objectName: "CancelReplyButton"
                text: "Cancel reply"
                onClicked: {
                    pane.win.group_reply_id = ""
                    pane.win.retain_group_composer()
                }
            }
        }
        Loader {
            Layout.fillWidth: true
            Layout.preferredHeight: 38
            active: pane.win.group_composer_text.length > 0
            visible: active
            sourceComponent: ActionButton {
                objectName: "ClearComposerButton"
                text: "Clear composer"
                onClicked: pane.win.group_action("discard", "", "")
            }
        }
        Loader {
            Layout.fillWidth: true
            Layout.preferredHeight: 44
            active: pane.win.group_joined && !pane.win.group_frozen
            visible: active
            sourceComponent: GroupComposerRow {
                win: pane.win
            }
        }
        Loader {
            Layout.fillWidth: true
            Layout.preferredHeight: 38
            active: pane.win.group_details_open && pane.win.current_group_id.length > 0
            visible: active
            sourceComponent: ActionButton {
                objectName: "LeaveGroupButton"
                text: "Leave group"
                onClicked: pane.win.group_action("leave", "", "")
            }
        }
    }
}
