import QtQuick

// The dimming layer under a modal dialog. It takes every press, wheel turn and hover, so nothing
// under an open dialog can be reached (a click must never act on a page the dialog hides).
Item {
    id: backdrop
    objectName: "ModalBackdrop"
    Accessible.ignored: true

    Rectangle {
        anchors.fill: parent
        color: "#18212d"
        opacity: 0.46
    }
    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        preventStealing: true
        acceptedButtons: Qt.AllButtons
        onWheel: (wheel) => { wheel.accepted = true }
    }
}
