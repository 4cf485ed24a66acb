import QtQuick

// Every text of the profile screens: shown as plain text whatever it holds (ids, labels and statuses
// come from other devices and must never be read as markup or fetch anything), exposed to
// accessibility as a text labelled with what it shows.
Text {
    textFormat: Text.PlainText
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
