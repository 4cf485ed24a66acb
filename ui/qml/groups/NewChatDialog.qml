import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zantle

// The card that starts a chat: tick one to seven contacts, then "Chat" with one or "Create group"
// with several (named). Everything shown comes from the window; the backdrop below takes the rest of
// the window's input. No keys are handled here (Escape does not close it).
Item {
    id: dialog
    objectName: "NewChatDialog"

    required property MainWindow win

    readonly property int picked: win.selected_recipient_count

    Rectangle {
        id: card
        objectName: "NewChatCard"
        width: 480
        height: 540
        x: (dialog.width - width) / 2
        y: (dialog.height - height) / 2
        color: "#ffffff"
        border.width: 1
        border.color: "#d9dee5"
        radius: 12
        Accessible.ignored: true

        ColumnLayout {
            x: 22
            y: 22
            width: 436
            height: 496
            spacing: 12

            Text {
                Layout.fillWidth: true
                text: "New chat"
                textFormat: Text.PlainText
                font.pixelSize: 22
                font.weight: 700
                color: "#20242a"
            }
            Text {
                objectName: "NewChatSubtitle"
                Layout.fillWidth: true
                text: dialog.picked > 1 ? dialog.picked + " recipients \u00b7 Brisel group" : "Choose recipients"
                textFormat: Text.PlainText
                color: "#737c86"
            }
            ListView {
                objectName: "RecipientList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: 50
                clip: true
                model: dialog.win.new_chat_rows
                currentIndex: -1
                highlightFollowsCurrentItem: false
                keyNavigationEnabled: false
                boundsBehavior: Flickable.StopAtBounds
                Accessible.role: Accessible.List
                ScrollBar.vertical: ScrollBar {
                    policy: ScrollBar.AsNeeded
                }
                delegate: RecipientRowView {
                    win: dialog.win
                }
            }
            Loader {
                Layout.fillWidth: true
                Layout.preferredHeight: 66
                active: dialog.picked > 1
                visible: active
                sourceComponent: NewGroupNameSection {
                    win: dialog.win
                }
            }
            Text {
                objectName: "NewChatNotice"
                Layout.fillWidth: true
                text: dialog.win.new_chat_status
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.pixelSize: 11
                color: "#737c86"
            }
            Item {
                Layout.fillWidth: true
                Layout.preferredHeight: 38

                ActionButton {
                    objectName: "NewChatCancel"
                    text: "Cancel"
                    onClicked: dialog.win.new_chat_dialog_open = false
                }
                ActionButton {
                    objectName: "NewChatAction"
                    x: parent.width - width
                    primary: true
                    text: dialog.picked > 1 ? "Create group" : "Chat"
                    enabled: dialog.picked === 1
                             || (dialog.picked >= 2 && dialog.win.can_create_group
                                 && dialog.win.new_group_title.length > 0)
                    onClicked: dialog.win.create_group()
                }
            }
        }
    }
}
