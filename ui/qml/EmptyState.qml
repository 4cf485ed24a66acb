import QtQuick

// What a list panel or a content area shows when it has nothing to show: a title and a hint.
Column {
    id: empty

    property string title: ""
    property string hint: ""
    property int title_size: 13
    property int title_weight: Font.Normal
    property color title_color: "#737c86"
    property int hint_size: 10
    property color hint_color: "#9097a0"
    property real text_width: 272
    property bool hint_wraps: true

    spacing: 6

    Text {
        objectName: "EmptyStateTitle"
        text: empty.title
        textFormat: Text.PlainText
        width: empty.text_width
        font.pixelSize: empty.title_size
        font.weight: empty.title_weight
        color: empty.title_color
    }
    Text {
        objectName: "EmptyStateHint"
        text: empty.hint
        textFormat: Text.PlainText
        width: empty.text_width
        wrapMode: empty.hint_wraps ? Text.WordWrap : Text.NoWrap
        font.pixelSize: empty.hint_size
        color: empty.hint_color
    }
}
