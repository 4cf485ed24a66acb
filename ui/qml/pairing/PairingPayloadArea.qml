import QtQuick
import QtQuick.Controls
import Zantle

// The payload text, two-way with `pairing_input`. Text from the clipboard comes in only through
// the window's paste (Ctrl+V and Shift+Insert are routed to it), which refuses what no pairing
// payload can be; a middle-click paste and a drop are refused here.
Rectangle {
    id: frame
    objectName: "PairingPayloadFrame"

    required property MainWindow win
    readonly property alias text_area: area

    color: "#ffffff"
    border.width: 1
    border.color: "#cfd4dc"
    radius: 5
    Accessible.ignored: true

    ScrollView {
        anchors.fill: parent
        anchors.margins: 8
        clip: true

        TextArea {
            id: area
            objectName: "PairingPayloadInput"
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.WordWrap
            font.pixelSize: 10
            color: "#20242a"
            selectByMouse: true
            padding: 0
            background: null
            Component.onCompleted: text = frame.win.pairing_input
            onTextChanged: {
                if (text !== frame.win.pairing_input)
                    frame.win.pairing_input = text
            }
            Keys.onPressed: (event) => {
                if (event.matches(StandardKey.Paste)
                        || (event.key === Qt.Key_Insert && (event.modifiers & Qt.ShiftModifier))) {
                    event.accepted = true
                    frame.win.paste_pairing_payload()
                }
            }

            // The window's writes (a paste, "Clear pending", a frame taken) replace the text.
            Connections {
                target: frame.win
                function onPairing_input_changed() {
                    if (area.text !== frame.win.pairing_input)
                        area.text = frame.win.pairing_input
                }
            }
            // The selection paste of X11's middle button.
            MouseArea {
                anchors.fill: parent
                acceptedButtons: Qt.MiddleButton
            }
            DropArea {
                anchors.fill: parent
                onEntered: (drag) => { drag.accepted = true }
                onDropped: (drop) => { drop.accepted = false }
            }
        }
    }
}
