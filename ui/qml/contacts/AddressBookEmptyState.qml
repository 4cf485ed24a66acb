import QtQuick
import QtQuick.Layouts
import Zantle

// The address book page while the book is empty: an address-book icon on a pale disc, the heading,
// what the book holds, "Add a contact" and the protection note, packed and centred vertically. The
// disc keeps to the left edge; the texts are centred in the full width.
Item {
    id: empty
    objectName: "AddressBookEmptyState"

    required property MainWindow win
    readonly property real block_height: 64 + heading.implicitHeight + description.implicitHeight + 38
                                         + footnote.implicitHeight + 4 * 12

    implicitHeight: block_height
    Layout.minimumWidth: Math.max(64, heading.implicitWidth, 84, footnote.implicitWidth)
    Accessible.ignored: true

    Item {
        id: block
        y: Math.max(0, (empty.height - empty.block_height) / 2)
        width: empty.width
        height: empty.block_height

        Rectangle {
            id: disc
            objectName: "AddressBookEmptyDisc"
            x: 0
            y: 0
            width: 64
            height: 64
            radius: 32
            color: "#eef3fb"
            Accessible.ignored: true

            Image {
                x: 18
                y: 18
                width: 28
                height: 28
                sourceSize.width: 28
                sourceSize.height: 28
                smooth: true
                source: "qrc:/Zantle/icons/address_book.svg"
                Accessible.role: Accessible.Graphic
                Accessible.name: ""
            }
        }
        Text {
            id: heading
            objectName: "AddressBookEmptyHeading"
            y: disc.height + 12
            width: empty.width
            text: "Your address book is empty"
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.NoWrap
            font.pixelSize: 20
            font.weight: 700
            color: "#20242a"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            id: description
            objectName: "AddressBookEmptyDescription"
            y: heading.y + heading.implicitHeight + 12
            width: empty.width
            text: "Save names, phone numbers, email addresses, and Zantle addresses here."
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            font.pixelSize: 12
            color: "#707984"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        ActionButton {
            objectName: "AddressBookAddContact"
            y: description.y + description.implicitHeight + 12
            width: Math.max(empty.width, 84)
            height: 38
            text: "Add a contact"
            primary: true
            onClicked: {
                const w = empty.win
                w.editing_contact_id = -1
                w.contact_form_name = ""
                w.contact_form_phone = ""
                w.contact_form_email = ""
                w.contact_form_address = ""
                w.contact_editor_open = true
            }
        }
        Text {
            id: footnote
            objectName: "AddressBookEmptyFootnote"
            y: description.y + description.implicitHeight + 12 + 38 + 12
            width: empty.width
            text: "Contact details are protected for your Windows account."
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.NoWrap
            font.pixelSize: 10
            color: "#7c848e"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
