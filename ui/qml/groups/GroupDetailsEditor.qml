import QtQuick
import Zantle

// The administrator's form: the group name (typed straight into the title), the member toggles, and
// one button that applies both ("Update members", or "Create group" while no group is open).
Item {
    id: editor
    objectName: "GroupDetailsEditor"

    required property MainWindow win

    implicitWidth: 84
    implicitHeight: 66 + members_label.implicitHeight + 38 + 38
    Accessible.ignored: true

    Item {
        id: name_section
        objectName: "GroupNameSection"
        width: editor.width
        height: 66

        Text {
            width: parent.width
            height: 21
            text: "Group name"
            textFormat: Text.PlainText
            font.pixelSize: 12
            font.weight: 600
            color: "#515963"
        }
        Rectangle {
            id: name_box
            y: 26
            width: parent.width
            height: 40
            color: "#ffffff"
            border.width: 1
            border.color: "#cfd4dc"
            radius: 5
            Accessible.ignored: true

            Loader {
                x: 11
                width: Math.max(0, name_box.width - 22)
                height: 40
                active: editor.win.group_title.length === 0
                visible: active
                sourceComponent: InputHint {
                    objectName: "GroupNamePlaceholder"
                    text: "Name"
                }
            }
            TextInput {
                objectName: "GroupNameInput"
                x: 10
                width: Math.max(0, name_box.width - 20)
                height: 40
                clip: true
                text: editor.win.group_title
                maximumLength: 1048576
                verticalAlignment: TextInput.AlignVCenter
                font.pixelSize: 13
                color: "#20242a"
                selectByMouse: true
                Accessible.role: Accessible.EditableText
                Accessible.name: ""
                onTextChanged: if (text !== editor.win.group_title) editor.win.group_title = text
                Keys.onReturnPressed: (event) => { event.accepted = true }
                Keys.onEnterPressed: (event) => { event.accepted = true }
            }
        }
    }
    Text {
        id: members_label
        y: 66
        width: editor.width
        text: "Members"
        textFormat: Text.PlainText
        color: "#515963"
    }
    GroupMemberStrip {
        y: members_label.y + members_label.height
        width: editor.width
        win: editor.win
    }
    ActionButton {
        objectName: "GroupEditorAction"
        y: members_label.y + members_label.height + 38
        width: Math.max(editor.width, 84)
        primary: true
        text: editor.win.current_group_id.length > 0 ? "Update members" : "Create group"
        onClicked: {
            const w = editor.win
            w.group_action(w.current_group_id.length > 0 ? "update" : "create", w.group_title, "")
        }
    }
}
