import QtQuick
import Zantle

// A roster row's history button: starts or stops sharing this identity's history with that device.
// The label follows the record, which the controller rebuilds; the click only asks.
ActionButton {
    id: button
    objectName: "HistorySharingButton"

    required property MainWindow win
    required property string device_id
    required property bool history_sharing

    text: history_sharing ? "Stop history sharing" : "Share Brisel history"
    enabled: win ? win.local_device_authorized : false
    onClicked: {
        if (button.win)
            button.win.set_history_sharing(button.device_id, !button.history_sharing)
    }
}
