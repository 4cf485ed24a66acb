import QtQuick

// A text that always stays on one line: line breaks in the value (names from contact cards may hold
// them) show as spaces, and what does not fit ends in an ellipsis. Never interpreted as markup.
Text {
    property string value: ""

    text: value.replace(/[\r\n\u2028\u2029\u0085\u000b\u000c]+/g, " ")
    textFormat: Text.PlainText
    wrapMode: Text.NoWrap
    maximumLineCount: 1
    elide: Text.ElideRight
    Accessible.name: value
}
