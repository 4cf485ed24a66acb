import QtQuick
import QtQuick.Layouts

// The program's push button: its look follows enabled, primary and danger alone (no hover, pressed
// or focus look); a click reaches `clicked` only while enabled.
Rectangle {
    id: button

    property string text: ""
    property string icon: ""
    property bool show_icon: false
    property bool primary: false
    property bool danger: false
    signal clicked()

    implicitHeight: 38
    // Preferred: the content (icon, 6 px, label), with 12 px on either side of a caption so that it
    // never runs to the button's edges; never under the minimum.
    readonly property real side_padding: text.length > 0 ? 12 : 0
    implicitWidth: Math.max(text.length > 0 ? 84 : 34, content.implicitWidth + 2 * side_padding)
    Layout.minimumWidth: text.length > 0 ? 84 : 34
    Layout.preferredHeight: 38
    radius: 8
    color: !enabled ? "#e5e7eb" : danger ? "#b4232d" : primary ? "#3a76f0" : "#f7f8fa"
    border.width: (primary || danger) ? 0 : 1
    border.color: "#d8dce2"
    Accessible.ignored: true

    Row {
        id: content
        anchors.centerIn: parent
        spacing: 6

        Loader {
            objectName: "ActionButtonIcon"
            active: button.show_icon
            visible: active
            anchors.verticalCenter: parent.verticalCenter
            sourceComponent: Image {
                width: 16
                height: 16
                sourceSize.width: 16
                sourceSize.height: 16
                source: button.icon
                smooth: true
            }
        }
        Loader {
            objectName: "ActionButtonCaption"
            active: button.text.length > 0
            visible: active
            anchors.verticalCenter: parent.verticalCenter
            sourceComponent: Text {
                text: button.text
                textFormat: Text.PlainText
                font.pixelSize: 13
                font.weight: 600
                verticalAlignment: Text.AlignVCenter
                color: !button.enabled ? "#8a9099" : (button.primary || button.danger) ? "#ffffff" : "#252a31"
            }
        }
    }

    MouseArea {
        anchors.fill: parent
        enabled: button.enabled
        onClicked: button.clicked()
    }
}
