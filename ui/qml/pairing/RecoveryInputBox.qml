import QtQuick
import QtQuick.Layouts
import Zantle

// One input of the recovery dialog: a white box holding a single-line input whose text the owner
// binds to a window property and writes back from `edited`. A `secret` box masks each character with
// one dot and never hands its text to the clipboard (copy, cut and the selection paste buffer) or,
// through the window's accessibility factory, to assistive tools.
Rectangle {
    id: box

    property string text: ""
    property bool secret: false
    readonly property alias input: input
    signal edited(string value)
    // Reading it installs the accessibility factory that describes a secret input without its text.
    readonly property bool described_without_text: PassphraseAccessibility.installed

    implicitHeight: 40
    Layout.preferredHeight: 40
    Layout.minimumHeight: 40
    Layout.maximumHeight: 40
    color: "#ffffff"
    border.width: 1
    border.color: "#cfd4dc"
    radius: 5
    Accessible.ignored: true

    onTextChanged: {
        if (input.text !== box.text)
            input.text = box.text
    }

    TextInput {
        id: input
        objectName: box.secret ? "RecoveryPassphraseInput" : "RecoveryPathInput"
        x: 10
        y: 0
        width: Math.max(0, box.width - 20)
        height: 40
        clip: true
        // The toolkit's own cap, written out: a passphrase it could cut is far over the 1,024 bytes
        // the export and the import accept, so a cut one is refused with the length rule's text and
        // never seals a recovery file its owner could not open. A path that long names no file.
        maximumLength: 32767
        font.pixelSize: 12
        color: "#20242a"
        verticalAlignment: TextInput.AlignVCenter
        echoMode: box.secret ? TextInput.Password : TextInput.Normal
        passwordCharacter: "\u25cf"
        passwordMaskDelay: 0
        // A passphrase cannot be selected with the mouse, so no selection of it reaches X11's buffer.
        selectByMouse: !box.secret
        persistentSelection: false
        activeFocusOnTab: true
        // Exposed as a text input; its caption precedes it, it has no name of its own.
        Accessible.role: Accessible.EditableText
        Component.onCompleted: {
            if (box.secret)
                PassphraseAccessibility.forget_clear_description(input)
            text = box.text
        }
        onTextChanged: {
            if (text !== box.text)
                box.edited(text)
        }
        Keys.onPressed: (event) => {
            if (box.secret && (event.matches(StandardKey.Copy) || event.matches(StandardKey.Cut)
                               || event.matches(StandardKey.SelectAll)))
                event.accepted = true
        }
    }
}
