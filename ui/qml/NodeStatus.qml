import QtQuick
import Zantle

// "BRISEL NODE" and the node's state word with its dot.
Column {
    id: node
    objectName: "NodeStatus"

    required property MainWindow win
    readonly property color dot_color: win.network_status === "connected" ? "#23834B"
                                      : win.network_status === "connecting" ? "#D19A18" : "#C43B43"
    readonly property color text_color: win.network_status === "connected" ? "#23834B"
                                       : win.network_status === "connecting" ? "#B27E0D" : "#C43B43"

    width: 272
    spacing: 5

    Text {
        width: 272
        text: "BRISEL NODE"
        textFormat: Text.PlainText
        font.pixelSize: 10
        font.weight: 700
        color: "#7C848E"
    }
    Row {
        spacing: 6
        Rectangle {
            objectName: "NodeStatusDot"
            anchors.verticalCenter: parent.verticalCenter
            width: 8
            height: 8
            radius: 4
            color: node.dot_color
            Accessible.ignored: true
        }
        Text {
            objectName: "NodeStatusText"
            text: node.win.network_status
            textFormat: Text.PlainText
            font.pixelSize: 11
            font.weight: 600
            color: node.text_color
        }
    }
}
