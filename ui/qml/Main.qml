import QtQuick
import Zantle
import QtQuick.Window
import QtQuick.Layouts

// The window: the shell (rail, list column, content area), then the overlays in stacking order. Every
// page, panel, overlay and dialog exists only while its condition on the window's properties holds.
Window {
    id: root

    required property MainWindow win
    required property ConsentPrompt consent
    readonly property bool modal_open: consent.open || win.preview_open || win.new_chat_dialog_open || win.contact_editor_open
                                       || win.remove_contact_confirmation_open
                                       || win.delete_conversation_confirmation_open
                                       || win.new_identity_confirmation_open || win.pairing_dialog_open
                                       || win.recovery_dialog_open

    title: "Zantle"
    width: 1220
    height: 760
    minimumWidth: 940
    minimumHeight: 620
    color: "#FFFFFF"

    function in_shell(item) {
        for (let i = item; i; i = i.parent) {
            if (i === shell)
                return true
        }
        return false
    }
    function guard_focus() {
        if (root.modal_open && root.in_shell(root.activeFocusItem))
            focus_sink.forceActiveFocus()
    }
    onActiveFocusItemChanged: guard_focus()
    onModal_openChanged: guard_focus()

    // Takes the keyboard focus from the shell while a dialog or the preview is open.
    Item {
        id: focus_sink
        objectName: "ModalFocusSink"
        Accessible.ignored: true
    }

    Item {
        id: shell
        objectName: "Shell"
        anchors.fill: parent
        // Under a dialog or the preview nothing of the shell takes input: the overlays take every
        // pointer event and the focus guard below keeps the keyboard off it. The shell itself stays
        // enabled, so each button keeps the look of its own flag.

        NavigationRail {
            id: rail
            win: root.win
            x: 0
            width: 78
            height: parent.height
        }
        Rectangle {
            x: 78
            width: 1
            height: parent.height
            color: "#ECEEF1"
            Accessible.ignored: true
        }
        Rectangle {
            id: list_column
            objectName: "ListColumn"
            x: 79
            width: 300
            height: parent.height
            color: "#FFFFFF"
            Accessible.ignored: true

            ColumnLayout {
                anchors.fill: parent
                anchors.topMargin: 14
                anchors.bottomMargin: 14
                spacing: 12

                Loader {
                    active: root.win.active_page === 0 || root.win.active_page === 3
                    visible: active
                    Layout.preferredWidth: 272
                    Layout.alignment: Qt.AlignHCenter
                    Layout.fillHeight: true
                    sourceComponent: ChatsPanel { win: root.win }
                }
                Loader {
                    active: root.win.active_page === 1
                    visible: active
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    sourceComponent: ContactsPanel { win: root.win }
                }
                Loader {
                    active: root.win.active_page === 2
                    visible: active
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    sourceComponent: ProfilePanel { win: root.win }
                }
                Item {
                    // The flexible space when no panel takes the height.
                    Layout.fillHeight: true
                    visible: root.win.active_page < 0 || root.win.active_page > 3
                }
                Rectangle {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 1
                    color: "#E2E5E9"
                    Accessible.ignored: true
                }
                NodeStatus {
                    win: root.win
                    Layout.preferredWidth: 272
                    Layout.alignment: Qt.AlignHCenter
                }
            }
        }
        Rectangle {
            x: 379
            width: 1
            height: parent.height
            color: "#ECEEF1"
            Accessible.ignored: true
        }
        Item {
            id: content_area
            objectName: "ContentArea"
            x: 380
            width: Math.max(0, parent.width - 380)
            height: parent.height

            Loader {
                anchors.fill: parent
                active: root.win.active_page === 3
                visible: active
                sourceComponent: GroupPane { win: root.win }
            }
            Loader {
                anchors.fill: parent
                active: root.win.active_page === 0
                visible: active
                sourceComponent: ConversationPane { win: root.win }
            }
            Loader {
                anchors.fill: parent
                active: root.win.active_page === 1
                visible: active
                sourceComponent: AddressBookPage { win: root.win }
            }
            Loader {
                anchors.fill: parent
                active: root.win.active_page === 2
                visible: active
                sourceComponent: ProfilePage { win: root.win }
            }
        }
    }

    Loader {
        anchors.fill: parent
        active: root.win.preview_open
        visible: active
        sourceComponent: PreviewOverlay { win: root.win }
    }
    Loader {
        anchors.fill: parent
        active: root.win.new_chat_dialog_open
        visible: active
        sourceComponent: ModalBackdrop {}
    }
    Loader {
        anchors.fill: parent
        active: root.win.new_chat_dialog_open
        visible: active
        sourceComponent: NewChatDialog { win: root.win }
    }
    Loader {
        anchors.fill: parent
        active: root.win.contact_editor_open
        visible: active
        sourceComponent: ModalBackdrop {}
    }
    Loader {
        anchors.fill: parent
        active: root.win.contact_editor_open
        visible: active
        sourceComponent: ContactEditorDialog { win: root.win }
    }
    Loader {
        anchors.fill: parent
        active: root.win.remove_contact_confirmation_open
        visible: active
        sourceComponent: ModalBackdrop {}
    }
    Loader {
        anchors.fill: parent
        active: root.win.remove_contact_confirmation_open
        visible: active
        sourceComponent: RemoveContactConfirmation { win: root.win }
    }
    Loader {
        anchors.fill: parent
        active: root.win.delete_conversation_confirmation_open
        visible: active
        sourceComponent: ModalBackdrop {}
    }
    Loader {
        anchors.fill: parent
        active: root.win.delete_conversation_confirmation_open
        visible: active
        sourceComponent: DeleteConversationConfirmation { win: root.win }
    }
    Loader {
        anchors.fill: parent
        active: root.win.new_identity_confirmation_open
        visible: active
        sourceComponent: ModalBackdrop {}
    }
    Loader {
        anchors.fill: parent
        active: root.win.new_identity_confirmation_open
        visible: active
        sourceComponent: NewIdentityConfirmation { win: root.win }
    }
    Loader {
        anchors.fill: parent
        active: root.win.pairing_dialog_open
        visible: active
        sourceComponent: ModalBackdrop {}
    }
    Loader {
        anchors.fill: parent
        active: root.win.pairing_dialog_open
        visible: active
        sourceComponent: PairingDialog { win: root.win }
    }
    Loader {
        anchors.fill: parent
        active: root.win.recovery_dialog_open
        visible: active
        sourceComponent: ModalBackdrop {}
    }
    Loader {
        anchors.fill: parent
        active: root.win.recovery_dialog_open
        visible: active
        sourceComponent: RecoveryDialog { win: root.win }
    }
    // The consent card lies above everything, on a backdrop of its own.
    Loader {
        anchors.fill: parent
        active: root.consent.open
        visible: active
        sourceComponent: ModalBackdrop {}
    }
    Loader {
        anchors.fill: parent
        active: root.consent.open
        visible: active
        sourceComponent: ConsentCard { consent: root.consent }
    }
}
