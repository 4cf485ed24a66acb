import QtQuick
import Zantle

// The foot of a verified conversation: the status line, the staged file, the reply and edit bar and
// the input row ("Attach…", the message field, "Send"). The text lives in the window: a user edit
// writes it and reports typing once; a program write reports nothing. Enter sends nothing.
Item {
    id: composer
    objectName: "MessageComposer"

    required property MainWindow win

    readonly property real inner_width: Math.max(0, width - 36)

    implicitWidth: 36 + 74 + 8 + 84 + 8
    implicitHeight: column.implicitHeight + 24
    Accessible.ignored: true

    Column {
        id: column
        x: 18
        y: 12
        width: composer.inner_width
        spacing: 8

        Text {
            objectName: "ComposerStatus"
            width: parent.width
            text: composer.win.conversation_status
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: 10
            color: "#737c86"
        }
        Loader {
            width: parent.width
            active: composer.win.staged_file_label.length > 0
            visible: active
            sourceComponent: StagedAttachmentChip {
                win: composer.win
            }
        }
        Loader {
            width: parent.width
            active: composer.win.selected_message_id.length > 0
            visible: active
            sourceComponent: ReplyEditBar {
                win: composer.win
            }
        }
        Item {
            id: input_row
            objectName: "ComposerInputRow"
            width: parent.width
            height: 44

            Loader {
                id: attach_loader
                height: 38
                active: composer.win.rich_ready
                visible: active
                sourceComponent: ActionButton {
                    objectName: "AttachFileButton"
                    text: "Attach\u2026"
                    onClicked: composer.win.attach_file(composer.win.current_contact_id)
                }
            }
            Rectangle {
                id: frame
                objectName: "ComposerField"
                x: attach_loader.active ? attach_loader.width + 8 : 0
                width: Math.max(0, input_row.width - x - 8 - send.width)
                height: 44
                color: "#ffffff"
                border.width: 1
                border.color: "#dde1e6"
                radius: 6
                Accessible.ignored: true

                TextInput {
                    id: field
                    objectName: "ComposerInput"
                    x: 10
                    width: Math.max(0, frame.width - 20)
                    height: 44
                    clip: true
                    text: composer.win.composer_text
                    // Large enough that no text the user can paste is cut behind the window's back.
                    maximumLength: 1048576
                    verticalAlignment: TextInput.AlignVCenter
                    font.pixelSize: 13
                    color: "#20242a"
                    selectByMouse: true
                    Accessible.role: Accessible.EditableText
                    Accessible.name: ""
                    onTextChanged: {
                        const w = composer.win
                        if (text !== w.composer_text) {
                            w.composer_text = text
                            w.send_typing_indicator(w.current_contact_id, text)
                        }
                    }
                    Keys.onReturnPressed: (event) => { event.accepted = true }
                    Keys.onEnterPressed: (event) => { event.accepted = true }
                }
            }
            ActionButton {
                id: send
                objectName: "SendButton"
                x: input_row.width - width
                width: 74
                height: 44
                primary: true
                text: "Send"
                enabled: composer.win.contact_verified
                         && (composer.win.composer_text.length > 0 || composer.win.staged_file_label.length > 0)
                onClicked: composer.win.send_message(composer.win.current_contact_id, composer.win.composer_text)
            }
        }
    }
}
