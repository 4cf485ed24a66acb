import QtQuick
import QtQuick.Layouts
import Zantle

// The contacts section's content area: the empty book's invitation, the prompt to choose a contact,
// or the chosen contact's details. Each state exists only while its own condition holds (they are
// evaluated separately, so the odd combinations the controller never writes show both or none).
Item {
    id: page
    objectName: "AddressBookPage"

    required property MainWindow win
    readonly property int row_count: page.win.contact_rows.count
    readonly property int shown_id: page.win.current_contact_id
    readonly property bool show_empty: row_count === 0
    readonly property bool show_prompt: row_count > 0 && shown_id === -1
    readonly property bool show_details: shown_id >= 0
    readonly property real content_width: Math.max(0, width - 68)

    implicitWidth: column.implicitWidth + 68
    implicitHeight: column.implicitHeight + 56
    Accessible.ignored: true

    ColumnLayout {
        id: column
        x: 34
        y: 28
        width: page.content_width
        height: Math.max(0, page.height - 56)
        spacing: 0

        Loader {
            objectName: "AddressBookEmptySlot"
            active: page.show_empty
            visible: active
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: implicitHeight
            sourceComponent: AddressBookEmptyState { win: page.win }
        }
        Loader {
            objectName: "ChooseContactSlot"
            active: page.show_prompt
            visible: active
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: implicitHeight
            sourceComponent: ChooseContactPrompt {}
        }
        Loader {
            objectName: "ContactDetailsSlot"
            active: page.show_details
            visible: active
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: implicitHeight
            sourceComponent: ContactDetailsPane { win: page.win }
        }
    }
}
