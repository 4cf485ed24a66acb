import QtQuick
import QtTest
import Zantle

// The labelled text field against a real MainWindow property: the two-way link, the hint, and a box
// that never grows.
Item {
    id: area
    width: 800
    height: 600

    Component {
        id: field_component
        LabeledField {
            width: 406
            label: "Name"
            placeholder: "Required"
            text: harness_window.contact_form_name
            onEdited: (value) => harness_window.contact_form_name = value
        }
    }

    TestCase {
        name: "LabeledField"
        when: windowShown

        function init() {
            harness_window.contact_form_name = ""
        }

        function find(item, name) {
            if (item.objectName === name)
                return item
            for (let i = 0; i < item.children.length; ++i) {
                const found = find(item.children[i], name)
                if (found)
                    return found
            }
            return null
        }

        function test_hint_follows_the_text() {
            const f = createTemporaryObject(field_component, area)
            compare(find(f, "LabeledFieldHint").item.text, "Required")
            compare(find(f, "LabeledFieldCaption").text, "Name")
            f.input.forceActiveFocus()
            keyClick(Qt.Key_A)
            compare(harness_window.contact_form_name, "a")
            verify(!find(f, "LabeledFieldHint").active)
            keyClick(Qt.Key_Backspace)
            compare(harness_window.contact_form_name, "")
            verify(find(f, "LabeledFieldHint").active)
            // A single space is a text: the hint goes, nothing is trimmed.
            keyClick(Qt.Key_Space)
            compare(harness_window.contact_form_name, " ")
            verify(!find(f, "LabeledFieldHint").active)
        }

        function test_owner_writes_show_at_once_and_survive_edits() {
            harness_window.contact_form_name = "Ada"
            const f = createTemporaryObject(field_component, area)
            compare(f.input.text, "Ada")
            verify(!find(f, "LabeledFieldHint").active)
            f.input.forceActiveFocus()
            f.input.cursorPosition = 3
            keyClick(Qt.Key_B)
            compare(harness_window.contact_form_name, "Adab")
            // A write after an edit still reaches the input (no binding was lost to the edit).
            harness_window.contact_form_name = "Bo"
            compare(f.input.text, "Bo")
            harness_window.contact_form_name = ""
            compare(f.input.text, "")
            verify(find(f, "LabeledFieldHint").active)
        }

        function test_markup_and_long_text_stay_literal_on_one_line() {
            const f = createTemporaryObject(field_component, area)
            const long_text = "<b>x</b>\u202e" + "w".repeat(400)
            harness_window.contact_form_name = long_text
            compare(f.input.text, long_text)
            compare(f.height, 66)
            compare(find(f, "LabeledFieldBox").height, 40)
            compare(find(f, "LabeledFieldBox").y, 26)
            compare(f.input.width, 386)
            verify(f.input.clip)
        }

        // The field keeps whatever is pasted or set, however long (the toolkit's input would cut it
        // at 32767 characters on its own): an owner's write and an edit both arrive whole.
        function test_long_text_is_kept_whole() {
            const f = createTemporaryObject(field_component, area)
            const long_text = "ZZZ0".repeat(12000)
            harness_window.contact_form_name = long_text
            compare(f.input.text.length, long_text.length)
            harness_window.contact_form_name = ""
            f.input.insert(0, long_text)
            compare(harness_window.contact_form_name.length, long_text.length)
            compare(harness_window.contact_form_name, long_text)
        }

        function test_disabled_field_takes_no_edits() {
            harness_window.contact_form_name = "Kept"
            const f = createTemporaryObject(field_component, area, {enabled: false})
            mouseClick(f.input)
            keyClick(Qt.Key_X)
            compare(harness_window.contact_form_name, "Kept")
            compare(f.input.text, "Kept")
        }
    }
}
