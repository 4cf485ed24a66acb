import QtQuick
import QtTest
import Zantle
import ZantleTest

// The contacts panel, its rows, the address book page, the details pane and the contact editor
// against a real MainWindow, with the scripted controller recording every callback.
Item {
    id: area
    width: 1220
    height: 760

    Component {
        id: panel_component
        ContactsPanel {
            win: harness_window
            width: 300
            height: 700
        }
    }
    Component {
        id: page_component
        AddressBookPage {
            win: harness_window
            width: 840
            height: 760
        }
    }
    Component {
        id: editor_component
        Item {
            width: area.width
            height: area.height
            property alias panel: panel_under
            ContactsPanel {
                id: panel_under
                win: harness_window
                width: 300
                height: 700
            }
            ModalBackdrop {
                anchors.fill: parent
            }
            ContactEditorDialog {
                objectName: "Editor"
                win: harness_window
                anchors.fill: parent
            }
        }
    }

    readonly property var ada: ({id: 4, name: "Ada", phone: "", email: "ada@example.invalid", address: "ZZZ0:a",
                                 safety_number: "11111 22222", session_active: true, verified: true})
    readonly property var bo: ({id: 9, name: "Bo", phone: "+1 000", email: "bo@example.invalid", address: "",
                                safety_number: "33333 44444", session_active: false, verified: false})

    TestCase {
        name: "Contacts"
        when: windowShown

        function init() {
            const w = harness_window
            ScreensDouble.set_contacts([])
            w.current_contact_id = -1
            w.selected_contact_name = ""
            w.selected_contact_phone = ""
            w.selected_contact_email = ""
            w.selected_contact_address = ""
            w.selected_contact_safety_number = ""
            w.contact_verified = false
            w.secure_session_active = false
            w.network_status = "connected"
            w.network_detail = ""
            w.status_text = ""
            w.conversation_status = ""
            w.active_page = 1
            w.contact_editor_open = false
            w.remove_contact_confirmation_open = false
            ScreensDouble.clear()
        }

        // Created and drawn once, so the layouts have placed everything a click aims at.
        function make(component, properties) {
            const item = createTemporaryObject(component, area, properties || {})
            verify(item)
            waitForRendering(item)
            return item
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
        function find_all(item, name, out) {
            if (item.objectName === name)
                out.push(item)
            for (let i = 0; i < item.children.length; ++i)
                find_all(item.children[i], name, out)
            return out
        }
        function rows_of(panel) {
            const list = find(panel, "ContactsList")
            verify(list)
            // Layouts place the list before the next frame.
            tryVerify(() => list.width > 0 && list.height > 0)
            list.forceLayout()
            return find_all(list.contentItem, "ContactRow", []).sort((a, b) => a.y - b.y)
        }
        function select(w, entry) {
            w.current_contact_id = entry.id
            w.selected_contact_name = entry.name
            w.selected_contact_phone = entry.phone
            w.selected_contact_email = entry.email
            w.selected_contact_address = entry.address
            w.selected_contact_safety_number = entry.safety_number
            w.contact_verified = entry.verified
            w.secure_session_active = entry.session_active
        }

        // ---- Panel

        function test_list_and_empty_state_exclude_each_other() {
            const p = make(panel_component)
            for (const rows of [[], [area.ada, area.bo], [area.ada], []]) {
                ScreensDouble.set_contacts(rows)
                const has = rows.length > 0
                compare(find(p, "ContactsListSlot").active, has, rows.length)
                compare(find(p, "ContactsEmptySlot").active, !has, rows.length)
                if (has)
                    compare(find(p, "ContactsList").count, rows.length)
                else
                    compare(find(p, "ContactsEmptyTitle").text, "No contacts yet")
            }
        }

        function test_connection_problem_only_when_not_exactly_connected() {
            const p = make(panel_component)
            const line = find(p, "ContactsConnectionProblem")
            for (const status of ["connected", "Connected", "", "connecting"]) {
                for (const detail of ["", "x"]) {
                    harness_window.network_status = status
                    harness_window.network_detail = detail
                    compare(line.text, status === "connected" ? "" : detail, status + "/" + detail)
                }
            }
        }

        function test_secondary_line_falls_back_data() {
            return [
                {tag: "phone wins", phone: "+1 5", email: "e@x", shown: "+1 5"},
                {tag: "spaces are a phone", phone: "  ", email: "e@x", shown: "  "},
                {tag: "email", phone: "", email: "e@x", shown: "e@x"},
                {tag: "neither", phone: "", email: "", shown: "Contact"},
            ]
        }
        function test_secondary_line_falls_back(data) {
            const p = make(panel_component)
            ScreensDouble.set_contacts([{id: 1, name: "", phone: data.phone, email: data.email}])
            const row = rows_of(p)[0]
            compare(find(row, "ContactRowSecondary").text, data.shown)
            compare(find(row, "ContactRowName").text, "")
            compare(row.height, 66)
        }

        function test_tint_follows_the_id_through_a_reordered_model() {
            const p = make(panel_component)
            ScreensDouble.set_contacts([area.ada, area.bo])
            harness_window.current_contact_id = 9
            let rows = rows_of(p)
            compare(String(find(rows[0], "ContactRowBackground").color), "#ffffff")
            compare(String(find(rows[1], "ContactRowBackground").color), "#eef3fb")
            ScreensDouble.set_contacts([area.bo, area.ada])
            rows = rows_of(p)
            compare(find(rows[0], "ContactRowName").text, "Bo")
            compare(String(find(rows[0], "ContactRowBackground").color), "#eef3fb")
            compare(String(find(rows[1], "ContactRowBackground").color), "#ffffff")
            harness_window.current_contact_id = -1
            compare(String(find(rows[0], "ContactRowBackground").color), "#ffffff")
        }

        function test_short_row_is_centred_long_row_elides() {
            const p = make(panel_component)
            ScreensDouble.set_contacts([{id: 1, name: "Ada", phone: "12"},
                                        {id: 2, name: "W".repeat(200), phone: ""}])
            const rows = rows_of(p)
            const short_avatar = find(rows[0], "ContactRowAvatar")
            verify(short_avatar.x > 8, "a short row is centred as a group")
            const long_avatar = find(rows[1], "ContactRowAvatar")
            compare(long_avatar.x, 8)
            compare(long_avatar.width, 36)
            const name = find(rows[1], "ContactRowName")
            verify(name.truncated)
            compare(name.width, 272 - 16 - 46)
        }

        function test_click_writes_the_selection_in_order_then_opens() {
            const p = make(panel_component)
            ScreensDouble.set_contacts([area.ada, area.bo])
            const order = []
            const names = ["current_contact_id", "selected_contact_name", "selected_contact_phone",
                           "selected_contact_email", "selected_contact_address", "contact_verified",
                           "secure_session_active", "selected_contact_safety_number"]
            // Start from values every write changes.
            harness_window.selected_contact_phone = "old"
            harness_window.selected_contact_address = "old"
            harness_window.contact_verified = true
            harness_window.secure_session_active = true
            const watchers = names.map(n => {
                const f = () => order.push(n)
                harness_window[n + "_changed"].connect(f)
                return [n, f]
            })
            let seen = null
            const on_call = (name, args) => {
                if (name === "open_chat")
                    seen = {id: harness_window.current_contact_id, number: harness_window.selected_contact_safety_number,
                            page: harness_window.active_page}
            }
            ScreensDouble.called.connect(on_call)
            mouseClick(rows_of(p)[1])
            ScreensDouble.called.disconnect(on_call)
            for (const [n, f] of watchers)
                harness_window[n + "_changed"].disconnect(f)
            compare(order, names)
            compare(ScreensDouble.calls(), [["open_chat", 9]])
            compare(seen, {id: 9, number: "33333 44444", page: 1})
            compare(harness_window.selected_contact_address, "")
            compare(harness_window.selected_contact_phone, "+1 000")
            verify(!harness_window.contact_verified)
            // The selected row again: the same writes and a second open.
            mouseClick(rows_of(p)[1])
            compare(ScreensDouble.names(), ["open_chat", "open_chat"])
        }

        function test_import_and_add_buttons() {
            const p = make(panel_component)
            mouseClick(find(p, "ContactsImportCard"))
            compare(ScreensDouble.calls(), [["import_contact_card"]])
            const add = find(p, "ContactsAddButton")
            compare(add.width, 34)
            compare(add.height, 32)
            compare(find(p, "ContactsImportCard").width, 95)
            compare(add.x + add.width, 272, "the add button ends at the panel's right edge")
        }

        function test_hostile_texts_show_literally() {
            const p = make(panel_component)
            const hostile = "<img src=\"http://127.0.0.1:9/\"><b>x</b>\u202e\n"
            ScreensDouble.set_contacts([{id: 1, name: hostile, phone: hostile}])
            harness_window.status_text = hostile
            harness_window.network_status = "disconnected"
            harness_window.network_detail = hostile
            const row = rows_of(p)[0]
            for (const t of [find(row, "ContactRowName"), find(row, "ContactRowSecondary"),
                             find(p, "ContactsStatus"), find(p, "ContactsConnectionProblem")]) {
                compare(t.textFormat, Text.PlainText)
                compare(t.text, hostile)
            }
        }

        // ---- Page

        function test_page_state_over_rows_and_id_data() {
            return [
                {tag: "empty book", rows: 0, id: -1, empty: true, prompt: false, details: false},
                {tag: "none chosen", rows: 2, id: -1, empty: false, prompt: true, details: false},
                {tag: "chosen", rows: 2, id: 5, empty: false, prompt: false, details: true},
                {tag: "chosen in an empty book", rows: 0, id: 5, empty: true, prompt: false, details: true},
                {tag: "below minus one", rows: 2, id: -2, empty: false, prompt: false, details: false},
            ]
        }
        function test_page_state_over_rows_and_id(data) {
            ScreensDouble.set_contacts([area.ada, area.bo].slice(0, data.rows))
            harness_window.current_contact_id = data.id
            const page = make(page_component)
            compare(find(page, "AddressBookEmptySlot").active, data.empty)
            compare(find(page, "ChooseContactSlot").active, data.prompt)
            compare(find(page, "ContactDetailsSlot").active, data.details)
        }

        // What each state says and where it stands on an 840 x 760 page (W = 772, 28 px margins).
        function test_empty_book_and_prompt_texts_and_places() {
            ScreensDouble.set_contacts([])
            harness_window.current_contact_id = -1
            let page = make(page_component)
            const state = find(page, "AddressBookEmptyState")
            const heading = find(state, "AddressBookEmptyHeading")
            const description = find(state, "AddressBookEmptyDescription")
            const button = find(state, "AddressBookAddContact")
            const footnote = find(state, "AddressBookEmptyFootnote")
            compare(heading.text, "Your address book is empty")
            compare(description.text, "Save names, phone numbers, email addresses, and Zantle addresses here.")
            compare(button.text, "Add a contact")
            verify(button.primary)
            compare(footnote.text, "Contact details are protected for your Windows account.")
            for (const t of [heading, description, footnote]) {
                compare(t.textFormat, Text.PlainText)
                compare(t.width, 772)
                compare(t.horizontalAlignment, Text.AlignHCenter)
            }
            compare(button.width, 772)
            compare(button.height, 38)
            const disc = find(state, "AddressBookEmptyDisc")
            compare(disc.mapToItem(page, 0, 0).x, 34)
            // The packed column, 12 px apart, centred between the margins.
            const gaps = () => [disc.mapToItem(page, 0, 0).y - 28,
                                760 - 28 - (footnote.mapToItem(page, 0, 0).y + footnote.implicitHeight)]
            tryVerify(() => Math.abs(gaps()[0] - gaps()[1]) <= 1, 5000, String(gaps()))
            verify(gaps()[0] > 100)
            const top = disc.mapToItem(page, 0, 0).y
            compare(heading.mapToItem(page, 0, 0).y, top + 64 + 12)
            compare(button.mapToItem(page, 0, 0).y, description.mapToItem(page, 0, 0).y + description.implicitHeight + 12)
            compare(footnote.mapToItem(page, 0, 0).y, button.mapToItem(page, 0, 0).y + 38 + 12)
            verify(!find(page, "ChooseContactPrompt"))

            ScreensDouble.set_contacts([area.ada, area.bo])
            verify(!find(page, "AddressBookEmptyState"))
            const prompt = find(page, "ChooseContactPrompt")
            const title = find(prompt, "ChooseContactTitle")
            const hint = find(prompt, "ChooseContactHint")
            compare(title.text, "Choose a contact")
            compare(hint.text, "Select a name from the address book.")
            compare(title.font.pixelSize, 18)
            compare(hint.font.pixelSize, 12)
            compare(hint.mapToItem(page, 0, 0).y, title.mapToItem(page, 0, 0).y + title.implicitHeight + 8)
            const prompt_gaps = () => [title.mapToItem(page, 0, 0).y - 28,
                                       760 - 28 - (hint.mapToItem(page, 0, 0).y + hint.implicitHeight)]
            tryVerify(() => Math.abs(prompt_gaps()[0] - prompt_gaps()[1]) <= 1, 5000, String(prompt_gaps()))
            verify(prompt_gaps()[0] > 100)
        }

        function test_three_openers_overwrite_junk() {
            ScreensDouble.set_contacts([area.bo])
            select(harness_window, area.bo)
            const page = make(page_component)
            const panel = make(panel_component)
            const junk = () => {
                harness_window.editing_contact_id = 77
                harness_window.contact_form_name = "junk"
                harness_window.contact_form_phone = "junk"
                harness_window.contact_form_email = "junk"
                harness_window.contact_form_address = "junk"
                harness_window.contact_editor_open = false
            }
            const form = () => [harness_window.editing_contact_id, harness_window.contact_form_name,
                                harness_window.contact_form_phone, harness_window.contact_form_email,
                                harness_window.contact_form_address, harness_window.contact_editor_open]
            junk()
            mouseClick(find(panel, "ContactsAddButton"))
            compare(form(), [-1, "", "", "", "", true])
            junk()
            mouseClick(find(page, "ContactDetailsEdit"))
            compare(form(), [9, "Bo", "+1 000", "bo@example.invalid", "", true])
            // The empty page's opener.
            junk()
            ScreensDouble.set_contacts([])
            harness_window.current_contact_id = -1
            mouseClick(find(page, "AddressBookAddContact"))
            compare(form(), [-1, "", "", "", "", true])
            compare(ScreensDouble.calls(), [])
        }

        function test_verification_swaps_everything_at_once() {
            ScreensDouble.set_contacts([area.bo])
            select(harness_window, area.bo)
            harness_window.selected_contact_address = "ZZZ0:b"
            const page = make(page_component)
            compare(find(page, "ContactDetailsSubtitle").text, "Saved contact \u00b7 identity not verified")
            compare(find(find(page, "ContactAddressRow"), "ContactFieldValue").text, "Saved \u00b7 not verified")
            compare(find(page, "ContactSafetyExplanation").text, "Compare this safety number with your contact:")
            compare(find(page, "ContactSafetyNumber").text, "33333 44444")
            const compared = find(page, "ContactCompared")
            const remove_x = find(page, "ContactRemove").x
            mouseClick(compared)
            compare(ScreensDouble.calls(), [["mark_identity_verified", 9]])
            harness_window.contact_verified = true
            compare(find(page, "ContactDetailsSubtitle").text, "Zantle identity verified")
            compare(String(find(page, "ContactDetailsSubtitle").color), "#287a46")
            compare(find(find(page, "ContactAddressRow"), "ContactFieldValue").text, "Identity verified")
            compare(find(page, "ContactSafetyExplanation").text, "Safety number: 33333 44444")
            compare(find(page, "ContactSafetyNumber"), null)
            compare(find(page, "ContactCompared"), null)
            verify(find(page, "ContactOpenChat"))
            tryVerify(() => find(page, "ContactRemove").x < remove_x)
            // An empty address reads "Not available yet" even when verified.
            harness_window.selected_contact_address = ""
            compare(find(find(page, "ContactAddressRow"), "ContactFieldValue").text, "Not available yet")
            compare(find(find(page, "ContactPhoneRow"), "ContactFieldValue").text, "+1 000")
            harness_window.selected_contact_phone = ""
            compare(find(find(page, "ContactPhoneRow"), "ContactFieldValue").text, "Not added")
        }

        function test_comparison_needs_a_safety_number() {
            ScreensDouble.set_contacts([area.bo])
            select(harness_window, area.bo)
            harness_window.selected_contact_safety_number = ""
            const page = make(page_component)
            const compared = find(page, "ContactCompared")
            verify(!compared.enabled)
            mouseClick(compared)
            compare(ScreensDouble.calls(), [])
        }

        function test_open_chat_leaves_the_page_first() {
            ScreensDouble.set_contacts([area.ada])
            select(harness_window, area.ada)
            const page = make(page_component)
            let page_at_call = -1
            const on_call = (name, args) => { page_at_call = harness_window.active_page }
            ScreensDouble.called.connect(on_call)
            mouseClick(find(page, "ContactOpenChat"))
            ScreensDouble.called.disconnect(on_call)
            compare(ScreensDouble.calls(), [["open_chat", 4]])
            compare(page_at_call, 0)
        }

        function test_remove_only_asks() {
            ScreensDouble.set_contacts([area.bo])
            select(harness_window, area.bo)
            const page = make(page_component)
            mouseClick(find(page, "ContactRemove"))
            compare(harness_window.pending_remove_contact_id, 9)
            compare(harness_window.pending_remove_contact_name, "Bo")
            verify(harness_window.remove_contact_confirmation_open)
            compare(ScreensDouble.calls(), [])
        }

        function test_taller_window_grows_the_gap_only() {
            ScreensDouble.set_contacts([area.bo])
            select(harness_window, area.bo)
            harness_window.conversation_status = "Compare and verify this contact's safety number before messaging."
            const page = make(page_component, {height: 700})
            const measure = () => {
                const card = find(page, "ContactFieldCard")
                const box = find(page, "ContactSafetyBox")
                const row = find(page, "ContactActionRow")
                const pane = find(page, "ContactDetailsPane")
                return {card: card.mapToItem(page, 0, 0).y, box_from_bottom: page.height - box.mapToItem(page, 0, 0).y,
                        row_from_bottom: page.height - row.mapToItem(page, 0, 0).y, gap: find(page, "ContactDetailsGap").height,
                        pane_x: pane.mapToItem(page, 0, 0).x, pane_w: pane.width}
            }
            tryVerify(() => find(page, "ContactDetailsPane").width > 0)
            const before = measure()
            page.height = 900
            tryVerify(() => measure().gap - before.gap === 200)
            const after = measure()
            compare(after.card, before.card)
            compare(after.box_from_bottom, before.box_from_bottom)
            compare(after.row_from_bottom, before.row_from_bottom)
            compare(after.gap - before.gap, 200)
            compare(before.pane_x, 34)
            compare(before.pane_w, 840 - 68)
            compare(find(page, "ContactSafetyBox").height, 76)
            compare(find(page, "ContactFieldCard").height, 204)
        }

        // ---- Editor

        function test_editor_title_follows_the_sign_data() {
            return [{tag: "-5", id: -5, title: "Add contact"}, {tag: "-1", id: -1, title: "Add contact"},
                    {tag: "0", id: 0, title: "Edit contact"}, {tag: "7", id: 7, title: "Edit contact"}]
        }
        function test_editor_title_follows_the_sign(data) {
            harness_window.editing_contact_id = data.id
            const e = make(editor_component)
            compare(find(e, "ContactEditorTitle").text, data.title)
        }

        function test_editor_save_needs_a_raw_name_data() {
            return [{tag: "empty", name: "", enabled: false}, {tag: "space", name: " ", enabled: true},
                    {tag: "a", name: "a", enabled: true}]
        }
        function test_editor_save_needs_a_raw_name(data) {
            harness_window.contact_form_name = data.name
            harness_window.contact_editor_open = true
            const e = make(editor_component)
            const save = find(e, "ContactEditorSave")
            compare(save.enabled, data.enabled)
            mouseClick(save)
            compare(ScreensDouble.names(), data.enabled ? ["save_contact"] : [])
            compare(harness_window.contact_editor_open, !data.enabled)
        }

        function test_editor_saves_distinct_values_in_owner_order_once() {
            harness_window.editing_contact_id = 7
            harness_window.contact_form_name = " N "
            harness_window.contact_form_phone = "P"
            harness_window.contact_form_email = " E"
            harness_window.contact_form_address = "A "
            harness_window.contact_editor_open = true
            const e = make(editor_component)
            let open_at_call = false
            const on_call = () => { open_at_call = harness_window.contact_editor_open }
            ScreensDouble.called.connect(on_call)
            mouseClick(find(e, "ContactEditorSave"))
            ScreensDouble.called.disconnect(on_call)
            compare(ScreensDouble.calls(), [["save_contact", 7, " N ", "P", " E", "A "]])
            verify(open_at_call, "the handler runs before the editor closes")
            verify(!harness_window.contact_editor_open)
        }

        function test_editor_cancel_keys_and_backdrop() {
            harness_window.editing_contact_id = -1
            harness_window.contact_form_name = "Kept"
            harness_window.contact_editor_open = true
            const e = make(editor_component)
            const name = find(e, "ContactEditorName")
            name.input.forceActiveFocus()
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Enter)
            keyClick(Qt.Key_Escape)
            // Tab moves between the editor's own fields.
            keyClick(Qt.Key_Tab)
            verify(find(e, "Editor").activeFocus || find(e, "ContactEditorPhone").input.activeFocus)
            // Presses on the backdrop, over the panel's buttons, reach nothing below.
            const import_button = find(e.panel, "ContactsImportCard")
            mouseClick(import_button)
            mouseWheel(import_button, 10, 10, 0, -120)
            compare(ScreensDouble.calls(), [])
            verify(harness_window.contact_editor_open)
            mouseClick(find(e, "ContactEditorCancel"))
            verify(!harness_window.contact_editor_open)
            compare(harness_window.contact_form_name, "Kept")
            compare(ScreensDouble.calls(), [])
        }

        function test_editor_card_stays_centred() {
            harness_window.contact_editor_open = true
            const e = make(editor_component)
            const card = find(e, "ContactEditorCard")
            compare(card.width, 450)
            compare(card.height, 492)
            tryCompare(card, "x", (1220 - 450) / 2)
            e.width = 400
            e.height = 300
            tryCompare(card, "x", (400 - 450) / 2)
            tryCompare(card, "y", (300 - 492) / 2)
        }
    }
}
