import QtQuick
import QtQuick.Layouts
import Zantle

// The privacy choices: two toggles and the retention interval. Each click asks the controller for the
// new setting; the labels change only when the controller writes the stored values back.
ColumnLayout {
    id: privacy
    objectName: "PrivacyChoices"

    required property MainWindow win

    spacing: 12

    SharedWidthRow {
        objectName: "PrivacyToggleRow"
        Layout.fillWidth: true
        spacing: 0
        ActionButton {
            objectName: "ReadReceiptsToggle"
            text: privacy.win && privacy.win.read_receipts_enabled ? "Read receipts: on" : "Read receipts: off"
            Layout.preferredWidth: implicitWidth
            onClicked: {
                const w = privacy.win
                if (w)
                    w.set_privacy_indicators(!w.read_receipts_enabled, w.typing_indicators_enabled)
            }
        }
        ActionButton {
            objectName: "TypingToggle"
            text: privacy.win && privacy.win.typing_indicators_enabled ? "Typing: on" : "Typing: off"
            Layout.preferredWidth: implicitWidth
            onClicked: {
                const w = privacy.win
                if (w)
                    w.set_privacy_indicators(w.read_receipts_enabled, !w.typing_indicators_enabled)
            }
        }
    }
    ProfileText {
        text: "Local private-media retention"
        font.pixelSize: 12
        color: "#515963"
        Layout.fillWidth: true
        Layout.preferredWidth: 0
    }
    SharedWidthRow {
        objectName: "RetentionRow"
        Layout.fillWidth: true
        spacing: 0
        Repeater {
            model: [[0, "Keep"], [7, "7 days"], [30, "30 days"], [90, "90 days"]]
            delegate: ActionButton {
                required property var modelData
                objectName: "Retention" + modelData[0]
                text: (privacy.win && privacy.win.retention_days === modelData[0] ? "✓ " : "") + modelData[1]
                Layout.preferredWidth: implicitWidth
                onClicked: {
                    if (privacy.win)
                        privacy.win.set_media_retention(modelData[0])
                }
            }
        }
    }
}
