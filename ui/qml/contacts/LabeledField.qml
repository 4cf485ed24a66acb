import QtQuick
import QtQuick.Layouts
import Zantle

// The labelled single-line text field: a caption above a white box holding the input and, while the
// input is empty, its grey hint. The owner binds `text` to a window property and writes every edit
// back from `edited`:
//     LabeledField { label: "Name"; placeholder: "Required"; text: win.contact_form_name
//                    onEdited: (value) => win.contact_form_name = value }
// An edit is any change of the input's text that the owner did not make: typing, pasting, deleting,
// undo, or an assistive tool's set-value. Nothing is trimmed, limited or filtered.
Item {
    id: field

    property string label: ""
    property string placeholder: ""
    property string text: ""
    // The input itself, for the owner's focus order and for tests.
    readonly property alias input: input
    signal edited(string value)

    implicitWidth: 406
    implicitHeight: 66
    Layout.minimumHeight: 66
    Layout.maximumHeight: 66
    Layout.preferredHeight: 66
    Accessible.ignored: true

    // The owner's writes reach the input without a binding an edit could break.
    onTextChanged: {
        if (input.text !== field.text)
            input.text = field.text
    }

    Text {
        objectName: "LabeledFieldCaption"
        x: 0
        y: 0
        width: field.width
        height: 21
        text: field.label
        textFormat: Text.PlainText
        font.pixelSize: 12
        font.weight: 600
        color: "#515963"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Rectangle {
        objectName: "LabeledFieldBox"
        x: 0
        y: 26
        width: field.width
        height: 40
        color: "#ffffff"
        border.width: 1
        border.color: "#cfd4dc"
        radius: 5
        Accessible.ignored: true

        Loader {
            objectName: "LabeledFieldHint"
            active: input.text.length === 0
            visible: active
            x: 11
            y: 0
            width: Math.max(0, parent.width - 22)
            height: 40
            sourceComponent: InputHint {
                text: field.placeholder
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        TextInput {
            id: input
            objectName: "LabeledFieldInput"
            x: 10
            y: 0
            width: Math.max(0, parent.width - 20)
            height: 40
            clip: true
            font.pixelSize: 13
            color: "#20242a"
            verticalAlignment: TextInput.AlignVCenter
            // The input's own cap would cut a longer text: an owner's write would show short and the
            // next edit would write the cut text back.
            maximumLength: 1048576
            selectByMouse: true
            activeFocusOnTab: true
            // Exposed as a text input; its caption precedes it, it has no name of its own.
            Accessible.role: Accessible.EditableText
            selectionColor: palette.highlight
            selectedTextColor: palette.highlightedText
            Component.onCompleted: text = field.text
            onTextChanged: {
                if (text !== field.text)
                    field.edited(text)
            }
        }
    }
}
