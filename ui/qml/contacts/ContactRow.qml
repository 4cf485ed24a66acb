import QtQuick
import Zantle

// One saved contact in the list: avatar dot, name, and phone, else email, else "Contact". Tinted
// while it is the open contact. A click shows the contact at once (the eight selected-contact
// properties from this entry), then asks the controller to open it.
Item {
    id: row
    objectName: "ContactRow"

    required property MainWindow win
    required property int index
    required property var model

    readonly property int contact_id: row.model.id
    readonly property string secondary_text: row.model.phone.length > 0 ? row.model.phone
                                             : row.model.email.length > 0 ? row.model.email : "Contact"
    readonly property bool selected: row.win !== null && row.contact_id === row.win.current_contact_id
    // The pair (avatar, texts) keeps its natural width and is centred; when it does not fit, the text
    // column shrinks and its lines elide.
    readonly property real text_preferred: Math.max(name_line.implicitWidth, secondary_line.implicitWidth)
    readonly property real available: width - 16
    readonly property bool fits: 46 + text_preferred <= available
    readonly property real text_width: fits ? text_preferred : Math.max(0, available - 46)
    readonly property real group_x: fits ? 8 + (available - 46 - text_preferred) / 2 : 8

    height: 66
    implicitHeight: 66
    Accessible.ignored: true

    Rectangle {
        objectName: "ContactRowBackground"
        anchors.fill: parent
        radius: 5
        color: row.selected ? "#eef3fb" : "#ffffff"
        Accessible.ignored: true
    }
    Rectangle {
        objectName: "ContactRowAvatar"
        x: row.group_x
        y: 0
        width: 36
        height: 36
        radius: 18
        color: "#e8edf4"
        Accessible.ignored: true

        Text {
            x: (36 - implicitWidth) / 2
            y: (36 - implicitHeight) / 2
            text: "\u2022"
            textFormat: Text.PlainText
            font.pixelSize: 19
            color: "#53657b"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    Item {
        id: text_column
        objectName: "ContactRowTexts"
        x: row.group_x + 46
        y: 0
        width: row.text_width
        height: 66
        clip: false
        readonly property real share: Math.max(0, (66 - 3 - name_line.implicitHeight - secondary_line.implicitHeight) / 2)

        Text {
            id: name_line
            objectName: "ContactRowName"
            y: 0
            width: text_column.width
            text: row.model.name
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            wrapMode: Text.NoWrap
            font.pixelSize: 12
            font.weight: 650
            color: "#20242a"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            id: secondary_line
            objectName: "ContactRowSecondary"
            y: name_line.implicitHeight + text_column.share + 3
            width: text_column.width
            text: row.secondary_text
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            wrapMode: Text.NoWrap
            font.pixelSize: 10
            color: "#717a85"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    MouseArea {
        objectName: "ContactRowTouch"
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onClicked: {
            // A row torn down under the click (its list or panel gone) reaches no window.
            const w = row.win
            if (!w)
                return
            const m = row.model
            w.current_contact_id = m.id
            w.selected_contact_name = m.name
            w.selected_contact_phone = m.phone
            w.selected_contact_email = m.email
            w.selected_contact_address = m.address
            w.contact_verified = m.verified
            w.secure_session_active = m.session_active
            w.selected_contact_safety_number = m.safety_number
            w.open_chat(m.id)
        }
    }
}
