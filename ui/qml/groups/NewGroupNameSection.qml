import QtQuick
import Zantle

// The name of the group about to be made, shown while two or more recipients are ticked. The text
// lives in the window, so it survives the section going and coming back.
Item {
    id: section
    objectName: "NewGroupNameSection"

    required property MainWindow win

    implicitHeight: 66
    height: 66
    Accessible.ignored: true

    Text {
        width: section.width
        height: 21
        text: "Group name"
        textFormat: Text.PlainText
        font.pixelSize: 12
        font.weight: 600
        color: "#515963"
    }
    Rectangle {
        id: box
        y: 26
        width: section.width
        height: 40
        color: "#ffffff"
        border.width: 1
        border.color: "#cfd4dc"
        radius: 5
        Accessible.ignored: true

        Loader {
            x: 11
            width: Math.max(0, box.width - 22)
            height: 40
            active: section.win.new_group_title.length === 0
            visible: active
            sourceComponent: InputHint {
                objectName: "NewGroupNamePlaceholder"
                text: "Name your group"
            }
        }
        TextInput {
            objectName: "NewGroupNameInput"
            x: 10
            width: Math.max(0, box.width - 20)
            height: 40
            clip: true
            text: section.win.new_group_title
            maximumLength: 1048576
            verticalAlignment: TextInput.AlignVCenter
            font.pixelSize: 13
            color: "#20242a"
            selectByMouse: true
            Accessible.role: Accessible.EditableText
            Accessible.name: ""
            onTextChanged: if (text !== section.win.new_group_title) section.win.new_group_title = text
            Keys.onReturnPressed: (event) => { event.accepted = true }
            Keys.onEnterPressed: (event) => { event.accepted = true }
        }
    }
}
