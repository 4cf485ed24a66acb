import QtQuick
import Zantle

// The group composer: the one-line field (every user edit writes the text and asks for it to be
// kept; program writes ask nothing; Enter sends nothing) and "Send", enabled only while the shown
// composer state belongs to this group, is kept, and holds text.
Item {
    id: composer
    objectName: "GroupComposerRow"

    required property MainWindow win

    implicitHeight: 44
    height: 44
    Accessible.ignored: true

    Rectangle {
        id: box
        objectName: "GroupComposerField"
        width: Math.max(0, composer.width - send.width)
        height: 44
        color: "transparent"
        border.width: 1
        border.color: "#dde1e6"
        Accessible.ignored: true

        TextInput {
            objectName: "GroupComposerInput"
            x: 10
            width: Math.max(0, box.width - 20)
            height: 44
            clip: true
            text: composer.win.group_composer_text
            // The field has no limit of its own that a paste could meet unseen: anything this cap
            // would cut is far over the 65,536 bytes an unsent group message may hold, so the
            // kept text is refused with "The unsent message is too long." and Send stays off. The
            // cap only bounds the layout of a line no message could carry.
            maximumLength: 1048576
            verticalAlignment: TextInput.AlignVCenter
            selectByMouse: true
            Accessible.role: Accessible.EditableText
            Accessible.name: ""
            onTextChanged: {
                const w = composer.win
                if (text !== w.group_composer_text) {
                    w.group_composer_text = text
                    w.retain_group_composer()
                }
            }
            Keys.onReturnPressed: (event) => { event.accepted = true }
            Keys.onEnterPressed: (event) => { event.accepted = true }
        }
    }
    ActionButton {
        id: send
        objectName: "GroupSendButton"
        x: composer.width - width
        y: 0
        text: "Send"
        primary: true
        enabled: composer.win.group_composer_ready && !composer.win.group_text_unretained
                 && composer.win.group_composer_text.length > 0
        onClicked: composer.win.group_action("send", composer.win.group_composer_text, composer.win.group_reply_id)
    }
}
