import QtQuick
import QtQuick.Layouts
import Zantle

// The contacts section's panel: header with "Import card" and the add button, the fixed note, the
// contact list (or its empty state while the book is empty), and at its foot the node's connection
// problem and the window's latest status sentence. No state of its own.
Item {
    id: panel
    objectName: "ContactsPanel"

    required property MainWindow win
    readonly property bool has_contacts: panel.win.contact_rows.count > 0

    implicitWidth: 300
    implicitHeight: column.implicitHeight

    ColumnLayout {
        id: column
        x: 14
        width: 272
        height: parent.height
        spacing: 12

        RowLayout {
            objectName: "ContactsHeader"
            Layout.preferredWidth: 272
            Layout.preferredHeight: Math.max(32, title.implicitHeight)
            Layout.maximumHeight: Math.max(32, title.implicitHeight)
            spacing: 6

            Text {
                id: title
                objectName: "ContactsTitle"
                Layout.alignment: Qt.AlignTop
                text: "Contacts"
                textFormat: Text.PlainText
                font.pixelSize: 21
                font.weight: 700
                color: "#20242a"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Item {
                Layout.fillWidth: true
            }
            ActionButton {
                objectName: "ContactsImportCard"
                Layout.alignment: Qt.AlignTop
                Layout.minimumWidth: 95
                Layout.maximumWidth: 95
                Layout.preferredWidth: 95
                Layout.preferredHeight: 32
                text: "Import card"
                onClicked: panel.win.import_contact_card()
            }
            ActionButton {
                objectName: "ContactsAddButton"
                Layout.alignment: Qt.AlignTop
                Layout.minimumWidth: 34
                Layout.maximumWidth: 34
                Layout.preferredWidth: 34
                Layout.preferredHeight: 32
                show_icon: true
                icon: "qrc:/Zantle/icons/plus_white.svg"
                primary: true
                onClicked: {
                    // The editor shows what the opener wrote; the flag comes last.
                    const w = panel.win
                    w.editing_contact_id = -1
                    w.contact_form_name = ""
                    w.contact_form_phone = ""
                    w.contact_form_email = ""
                    w.contact_form_address = ""
                    w.contact_editor_open = true
                }
            }
        }
        Text {
            objectName: "ContactsNote"
            Layout.preferredWidth: 272
            text: "Encrypted for this Windows account"
            textFormat: Text.PlainText
            font.pixelSize: 10
            color: "#4e725a"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Rectangle {
            Layout.preferredWidth: 272
            Layout.preferredHeight: 1
            Layout.minimumHeight: 1
            Layout.maximumHeight: 1
            color: "#e7e9ed"
            Accessible.ignored: true
        }
        Loader {
            objectName: "ContactsListSlot"
            active: panel.has_contacts
            visible: active
            Layout.preferredWidth: 272
            Layout.fillHeight: true
            Layout.minimumHeight: 50
            sourceComponent: ContactsList { win: panel.win }
        }
        Loader {
            objectName: "ContactsEmptySlot"
            active: !panel.has_contacts
            visible: active
            Layout.preferredWidth: 272
            Layout.fillHeight: true
            Layout.minimumHeight: implicitHeight
            sourceComponent: ContactsEmptyState {}
        }
        Text {
            objectName: "ContactsConnectionProblem"
            Layout.preferredWidth: 272
            text: panel.win.network_status === "connected" ? "" : panel.win.network_detail
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: 10
            color: "#a23c35"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            objectName: "ContactsStatus"
            Layout.preferredWidth: 272
            text: panel.win.status_text
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: 10
            color: "#858c95"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
