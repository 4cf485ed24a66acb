import QtQuick
import QtTest
import Zantle
import ZantleTest

// The profile page and panel against a real MainWindow, with the scripted profile controller double
// serving the callbacks (it records them and writes back what the real handlers write first).
Item {
    id: top
    width: 900
    height: 760

    Component {
        id: page_component
        ProfilePage {}
    }
    Component {
        id: panel_component
        ProfilePanel {}
    }
    Component {
        id: double_component
        ProfileControllerDouble {}
    }
    // The window's own switch: the page exists while the profile section is active.
    Component {
        id: section_component
        Loader {
            property int built: 0
            active: harness_window.active_page === 2
            sourceComponent: ProfilePage {
                win: harness_window
                width: 560
                height: 500
            }
            onLoaded: built += 1
        }
    }

    TestCase {
        id: test
        name: "Profile"
        when: windowShown

        property var ctl: null
        property var shown_page: null

        function init() {
            const w = harness_window
            w.active_page = 0
            w.local_identity_id = ""
            w.local_device_id = ""
            w.identity_busy = false
            w.identity_locked = false
            w.identity_status = ""
            w.identity_status_is_error = false
            w.local_storage_locked = false
            w.legacy_identity_warning = ""
            w.local_device_authorized = false
            w.root_key_available = false
            w.roster_status = "No signed device roster is available."
            w.profile_name = ""
            w.profile_phone = ""
            w.profile_email = ""
            w.profile_status = ""
            w.read_receipts_enabled = false
            w.typing_indicators_enabled = false
            w.retention_days = 0
            w.pairing_dialog_open = false
            w.recovery_dialog_open = false
            w.new_identity_confirmation_open = false
            ctl = createTemporaryObject(double_component, top, {window: w})
            ctl.set_roster_rows([])
        }

        function make_page(width) {
            const page = createTemporaryObject(page_component, top, {win: harness_window, width: width || 560,
                                                                     height: 700})
            verify(page)
            shown_page = page
            return page
        }

        function find(item, name) {
            if (!item)
                return null
            if (item.objectName === name)
                return item
            const kids = item.children
            for (let i = 0; i < kids.length; ++i) {
                const found = find(kids[i], name)
                if (found)
                    return found
            }
            if (item.contentItem && item.contentItem !== item)
                return find(item.contentItem, name)
            return null
        }

        function find_all(item, name, out) {
            out = out || []
            if (!item)
                return out
            if (item.objectName === name)
                out.push(item)
            const kids = item.children
            for (let i = 0; i < kids.length; ++i)
                find_all(kids[i], name, out)
            return out
        }

        // Every Text item below `item` (including the loaded and delegated ones).
        function texts(item, out) {
            out = out || []
            if (!item)
                return out
            if (item.textFormat !== undefined && item.elide !== undefined && item.wrapMode !== undefined
                    && item.lineCount !== undefined)
                out.push(item)
            const kids = item.children
            for (let i = 0; i < kids.length; ++i)
                texts(kids[i], out)
            return out
        }

        function text_shown(item, wanted) {
            return texts(item).some(t => t.visible && t.text === wanted)
        }

        function calls_named(name) {
            return ctl.calls.filter(c => c.name === name)
        }

        // Scrolls the page until the item is in view, then clicks it like a user.
        function click(item) {
            verify(item, "no item to click")
            if (shown_page && shown_page.contentItem) {
                const flick = shown_page.contentItem
                const top_y = item.mapToItem(flick.contentItem, 0, 0).y
                if (top_y < flick.contentY || top_y + item.height > flick.contentY + flick.height) {
                    flick.contentY = Math.max(0, Math.min(top_y - 40, flick.contentHeight - flick.height))
                    waitForRendering(shown_page)
                }
            }
            mouseClick(item)
        }

        function rows(list) {
            return find_all(list, "DeviceRosterRow").filter(r => r.visible)
        }

        // ---- identity card --------------------------------------------------------------------

        function test_identity_card_states_data() {
            const none_hint = "The root key will be kept in the OS credential vault; this device key will be kept in the protected address book. Phone and email remain optional."
            const lock_hint = "Unlock with Windows verification to use your saved identity and messages."
            return [
                {tag: "none", id: "", locked: false, busy: false, storage: false, state: "No identity on this device",
                 hint: none_hint, label: "Create identity", enabled: true, primary: true, call: "create_identity"},
                {tag: "none, storage locked", id: "", locked: false, busy: false, storage: true,
                 state: "No identity on this device", hint: none_hint, label: "Create identity", enabled: false,
                 primary: true, call: ""},
                {tag: "creating", id: "", locked: false, busy: true, storage: false, state: "No identity on this device",
                 hint: none_hint, label: "Creating…", enabled: false, primary: false, call: ""},
                {tag: "created", id: "ZZZ0-ID", locked: false, busy: false, storage: false,
                 state: "Zantle identity created", hint: "Zantle ID: ZZZ0-ID", label: "Copy Zantle ID", enabled: true,
                 primary: false, call: "copy_identity_id"},
                {tag: "created, storage locked", id: "ZZZ0-ID", locked: false, busy: false, storage: true,
                 state: "Zantle identity created", hint: "Zantle ID: ZZZ0-ID", label: "Copy Zantle ID",
                 enabled: false, primary: false, call: ""},
                {tag: "created and busy", id: "ZZZ0-ID", locked: false, busy: true, storage: false,
                 state: "Zantle identity created", hint: "Zantle ID: ZZZ0-ID", label: "Creating…", enabled: false,
                 primary: false, call: ""},
                {tag: "locked with an id", id: "ZZZ0-ID", locked: true, busy: false, storage: false,
                 state: "Saved identity locked", hint: lock_hint, label: "Unlock identity", enabled: true,
                 primary: false, call: "unlock_identity"},
                {tag: "locked, storage locked", id: "ZZZ0-ID", locked: true, busy: false, storage: true,
                 state: "Saved identity locked", hint: lock_hint, label: "Unlock identity", enabled: true,
                 primary: false, call: "unlock_identity"},
                {tag: "locked without an id", id: "", locked: true, busy: false, storage: false,
                 state: "Saved identity locked", hint: lock_hint, label: "Unlock identity", enabled: true,
                 primary: true, call: "unlock_identity"},
                {tag: "unlocking", id: "ZZZ0-ID", locked: true, busy: true, storage: true,
                 state: "Saved identity locked", hint: lock_hint, label: "Unlocking…", enabled: false, primary: false,
                 call: ""},
            ]
        }

        function test_identity_card_states(data) {
            const w = harness_window
            w.local_identity_id = data.id
            w.identity_locked = data.locked
            w.identity_busy = data.busy
            w.local_storage_locked = data.storage
            const page = make_page()
            compare(find(page, "IdentityStateText").text, data.state)
            compare(find(page, "IdentityHint").text, data.hint)
            const button = find(page, "IdentityActionButton")
            compare(button.text, data.label)
            compare(button.enabled, data.enabled)
            compare(button.primary, data.primary)
            compare(find(page, "PairDeviceButton").enabled, !data.storage)
            ctl.clear_calls()
            click(button)
            const names = ctl.calls.map(c => c.name)
            compare(names, data.call ? [data.call] : [])
        }

        function test_identity_card_height_follows_state_data() {
            return [
                {tag: "none", id: "", warning: "", status: "", floor: 126},
                {tag: "none with status", id: "", warning: "", status: "Waiting for Windows Security approval…", floor: 168},
                {tag: "none, warning ignored", id: "", warning: "Rotate me.", status: "", floor: 126},
                {tag: "id", id: "ZZZ0-ID", warning: "", status: "", floor: 190},
                {tag: "id with status keeps 190", id: "ZZZ0-ID", warning: "", status: "Saved identity unlocked.", floor: 190},
                {tag: "id with warning", id: "ZZZ0-ID", warning: "Rotate me.", status: "", floor: 226},
            ]
        }

        function test_identity_card_height_follows_state(data) {
            const w = harness_window
            w.local_identity_id = data.id
            w.legacy_identity_warning = data.warning
            w.identity_status = data.status
            const page = make_page(900)
            const card = find(page, "IdentityCard")
            // A floor, not a cap: the warning shows without an identity too, and its card grows to fit.
            tryCompare(card, "height", Math.max(data.floor, card.content_height))
            if (data.tag !== "none, warning ignored")
                compare(card.height, data.floor)
            // The next section starts right under the card.
            const heading = find(page, "RosterHeading")
            tryVerify(() => Math.abs(heading.y - (card.y + card.height + 12)) < 1)
        }

        function test_long_status_grows_the_card_and_moves_the_roster() {
            const w = harness_window
            const page = make_page(560)
            const card = find(page, "IdentityCard")
            const heading = find(page, "RosterHeading")
            tryCompare(card, "height", 126)
            waitForRendering(page)
            const before = heading.y
            w.identity_status_is_error = true
            w.identity_status = "Could not start identity creation: the platform key provider refused the request because the protected store reported that its folder is not writable by this user account, so nothing was created."
            const line = find(page, "IdentityStatusLine").item
            tryVerify(() => line.lineCount >= 3, 2000, "the status wraps to three lines or more")
            tryVerify(() => Math.abs(card.height - Math.max(168, card.content_height)) < 0.5)
            // Longer still: the card grows past its floor, keeps the line inside, and the roster moves down.
            w.identity_status = w.identity_status.repeat(3)
            tryVerify(() => card.height > 168, 2000, "card grows past its floor: " + card.height)
            waitForRendering(page)
            fuzzyCompare(card.height, card.content_height, 0.5)
            verify(line.y + line.height + 13 <= card.height + 0.5, "status line inside the card")
            fuzzyCompare(heading.y, card.y + card.height + 12, 1)
            verify(heading.y > before)
            w.identity_status = ""
            tryCompare(card, "height", 126)
            tryCompare(heading, "y", before)
        }

        function test_identity_notices_come_and_go() {
            const w = harness_window
            const page = make_page()
            const device = find(page, "ThisDeviceLine")
            const warning = find(page, "LegacyWarning")
            const rotate = find(page, "RotateIdentity")
            const status = find(page, "IdentityStatusLine")
            verify(!device.active && !warning.active && !rotate.active && !status.active)
            w.local_device_id = "dev-1"
            verify(device.active)
            compare(device.item.text, "This device: dev-1")
            compare(String(device.item.color), "#606975")
            w.local_identity_id = "ZZZ0-ID"
            w.legacy_identity_warning = "This identity used a legacy sync code that included its root key. Rotate it before trusting it for secure messaging."
            verify(warning.active && rotate.active)
            compare(warning.item.text, w.legacy_identity_warning)
            compare(String(warning.item.color), "#a23c35")
            compare(rotate.item.text, "Rotate identity")
            verify(rotate.item.danger)
            // The action row keeps its order: identity button, Rotate, Pair.
            const action = find(page, "IdentityActionButton")
            const pair = find(page, "PairDeviceButton")
            waitForRendering(page)
            verify(action.x < rotate.x && rotate.x < pair.x)
            fuzzyCompare(rotate.x, action.x + action.width + 8, 1)
            w.legacy_identity_warning = ""
            verify(!warning.active && !rotate.active)
            waitForRendering(page)
            fuzzyCompare(pair.x, action.x + action.width + 8, 1)
            w.local_device_id = ""
            verify(!device.active)
            // Status colours: error over busy, busy over done; empty hides it whatever the flags say.
            w.identity_status_is_error = true
            verify(!status.active)
            w.identity_status = "x"
            w.identity_busy = true
            compare(String(status.item.color), "#b13f39")
            w.identity_status_is_error = false
            compare(String(status.item.color), "#a77a15")
            w.identity_busy = false
            compare(String(status.item.color), "#23834b")
            // No gap is left where absent notices were: the action row follows the hint directly.
            w.identity_status = ""
            waitForRendering(page)
            const hint = find(page, "IdentityHint")
            const row = find(page, "IdentityActionRow")
            fuzzyCompare(row.y, hint.y + hint.height + 6, 1)
        }

        function test_create_identity_through_the_double() {
            const w = harness_window
            const page = make_page()
            const button = find(page, "IdentityActionButton")
            click(button)
            compare(w.identity_busy, true)
            compare(button.text, "Creating…")
            verify(!button.enabled)
            compare(find(page, "IdentityStatusLine").item.text, "Waiting for Windows Security approval…")
            compare(String(find(page, "IdentityStatusLine").item.color), "#a77a15")
            click(button)
            compare(calls_named("create_identity").length, 1)
            ctl.finish_identity("ZZZ0-NEW", "dev-new")
            compare(button.text, "Copy Zantle ID")
            compare(find(page, "IdentityHint").text, "Zantle ID: ZZZ0-NEW")
            compare(String(find(page, "IdentityStatusLine").item.color), "#23834b")
        }

        // ---- openers ---------------------------------------------------------------------------

        function test_pair_a_device_resets_then_opens() {
            const w = harness_window
            w.pairing_input = "old input"
            w.pairing_qr_text = "old frame"
            w.pairing_status = "old status"
            const page = make_page()
            click(find(page, "PairDeviceButton"))
            const resets = calls_named("reset_pairing_dialog")
            compare(resets.length, 1)
            compare(resets[0].pairing_open, false, "the dialog opens only after the reset")
            compare(w.pairing_input, "")
            compare(w.pairing_qr_text, "")
            compare(w.pairing_status,
                    "Create a short-lived invitation on the existing device, then exchange the signed QR payloads.")
            compare(w.pairing_dialog_open, true)
        }

        function test_encrypted_recovery_clears_then_opens() {
            const w = harness_window
            w.recovery_passphrase = "typed before"
            w.recovery_passphrase_confirmation = "typed before"
            w.recovery_status = "old status"
            const page = make_page()
            const button = find(page, "RecoveryButton")
            verify(button.enabled)
            click(button)
            compare(w.recovery_passphrase, "")
            compare(w.recovery_passphrase_confirmation, "")
            compare(w.recovery_status, "Use a long, unique passphrase and store it separately from the recovery file.")
            compare(w.recovery_dialog_open, true)
            compare(ctl.calls.length, 0)
        }

        function test_rotate_identity_only_opens_the_confirmation() {
            const w = harness_window
            w.local_identity_id = "ZZZ0-ID"
            w.legacy_identity_warning = "Rotate me."
            const page = make_page()
            const rotate = find(page, "RotateIdentity").item
            click(rotate)
            compare(w.new_identity_confirmation_open, true)
            click(rotate)
            compare(w.new_identity_confirmation_open, true)
            compare(ctl.calls.length, 0)
        }

        // ---- device roster ---------------------------------------------------------------------

        function test_roster_buttons_follow_identity_authorization_and_root_key() {
            const w = harness_window
            const page = make_page()
            const renew = find(page, "RenewPublishButton")
            const refresh = find(page, "RefreshRosterButton")
            const sync = find(page, "SyncNowButton")
            for (let mask = 0; mask < 8; ++mask) {
                const id = (mask & 1) !== 0, auth = (mask & 2) !== 0, key = (mask & 4) !== 0
                w.local_identity_id = id ? "ZZZ0-ID" : ""
                w.local_device_authorized = auth
                w.root_key_available = key
                const tag = "id " + id + " authorized " + auth + " root key " + key
                compare(renew.enabled, id && auth && key, tag)
                compare(refresh.enabled, id, tag)
                compare(sync.enabled, id && auth, tag)
                verify(find(page, "RecoveryButton").enabled)
            }
            w.local_identity_id = "ZZZ0-ID"
            w.local_device_authorized = true
            w.root_key_available = true
            ctl.clear_calls()
            click(renew)
            click(refresh)
            click(sync)
            compare(ctl.calls.map(c => c.name), ["publish_device_roster", "refresh_device_roster", "sync_devices"])
            w.roster_status = "Revision 4 · 2/3 active · this device is authorized"
            compare(find(page, "RosterStatus").text, w.roster_status)
            compare(find(page, "RosterStatus").Accessible.name, w.roster_status)
        }

        function test_roster_rows_data() {
            const cases = []
            const kinds = [
                {kind: "this", this_device: true, revoked: false},
                {kind: "this revoked", this_device: true, revoked: true},
                {kind: "revoked", this_device: false, revoked: true},
                {kind: "active", this_device: false, revoked: false},
            ]
            for (const k of kinds)
                for (let mask = 0; mask < 8; ++mask)
                    cases.push({tag: k.kind + " auth " + !!(mask & 1) + " key " + !!(mask & 2) + " sharing " + !!(mask & 4),
                                this_device: k.this_device, revoked: k.revoked, auth: (mask & 1) !== 0,
                                key: (mask & 2) !== 0, sharing: (mask & 4) !== 0})
            return cases
        }

        function test_roster_rows(data) {
            const w = harness_window
            w.local_identity_id = "ZZZ0-ID"
            w.local_device_authorized = data.auth
            w.root_key_available = data.key
            ctl.set_roster_rows([{device_id: "dev-a", label: "dev-a · " + (data.revoked ? "REVOKED" : "ACTIVE"),
                                  history_sharing: data.sharing, this_device: data.this_device, revoked: data.revoked}])
            const page = make_page(700)
            const list = find(page, "RosterList")
            tryVerify(() => rows(list).length === 1)
            const row = rows(list)[0]
            const label = find(row, "RosterRowLabel")
            compare(label.text, "dev-a · " + (data.revoked ? "REVOKED" : "ACTIVE"))
            compare(String(label.color), data.revoked ? "#8a9099" : "#3f4853")
            const revoke = find(row, "RevokeButton")
            const other_active = !data.this_device && !data.revoked
            compare(revoke.text, data.this_device ? "This device" : data.revoked ? "Revoked" : "Revoke")
            compare(revoke.danger, other_active)
            compare(revoke.enabled, other_active && data.auth && data.key)
            const history = find(row, "HistorySharingButton")
            compare(history !== null, other_active)
            ctl.clear_calls()
            click(revoke)
            if (history) {
                compare(history.text, data.sharing ? "Stop history sharing" : "Share Brisel history")
                compare(history.enabled, data.auth)
                compare(history.danger || history.primary, false)
                click(history)
            }
            const expected = []
            if (revoke.enabled)
                expected.push(["revoke_device", ["dev-a"]])
            if (history && history.enabled)
                expected.push(["set_history_sharing", ["dev-a", !data.sharing]])
            compare(ctl.calls.map(c => [c.name, c.args]), expected)
            // Row geometry: 34 high, buttons 38 from the row's top, flush right.
            compare(row.height, 34)
            compare(revoke.height, 38)
            compare(revoke.y, 0)
            fuzzyCompare(revoke.mapToItem(row, revoke.width, 0).x, row.width, 1)
        }

        function test_row_label_colour_by_pixel() {
            const w = harness_window
            ctl.set_roster_rows([{device_id: "a", label: "█████", this_device: false, revoked: false},
                                 {device_id: "b", label: "█████", this_device: false, revoked: true}])
            const page = make_page(700)
            const list = find(page, "RosterList")
            tryVerify(() => rows(list).length === 2)
            waitForRendering(page)
            const image = grabImage(page)
            const seen = rows(list).map(r => {
                const label = find(r, "RosterRowLabel")
                const p = label.mapToItem(page, Math.min(4, label.width / 2), label.height / 2)
                return String(image.pixel(Math.round(p.x), Math.round(p.y)))
            })
            compare(seen, ["#3f4853", "#8a9099"])
        }

        function test_a_record_turned_revoked_keeps_its_row() {
            const w = harness_window
            w.local_identity_id = "ZZZ0-ID"
            w.local_device_authorized = true
            w.root_key_available = true
            const base = [{device_id: "dev-this", label: "dev-this · ACTIVE", this_device: true},
                          {device_id: "dev-b", label: "dev-b · ACTIVE", history_sharing: true},
                          {device_id: "dev-c", label: "dev-c · ACTIVE"}]
            ctl.set_roster_rows(base)
            const page = make_page(700)
            const list = find(page, "RosterList")
            tryVerify(() => rows(list).length === 3)
            const row = rows(list).find(r => r.device_id === "dev-b")
            verify(find(row, "HistorySharingButton"))
            const changed = base.slice()
            changed[1] = {device_id: "dev-b", label: "dev-b · REVOKED", revoked: true}
            ctl.set_roster_rows(changed)
            const after = rows(list).find(r => r.device_id === "dev-b")
            verify(after === row, "the same row instance shows the changed record")
            compare(find(row, "RosterRowLabel").text, "dev-b · REVOKED")
            compare(String(find(row, "RosterRowLabel").color), "#8a9099")
            compare(find(row, "HistorySharingButton"), null)
            compare(find(row, "RevokeButton").text, "Revoked")
            verify(!find(row, "RevokeButton").enabled)
            ctl.set_roster_rows([])
            tryVerify(() => rows(list).length === 0)
        }

        function test_roster_card_grows_but_the_list_keeps_its_minimum() {
            const w = harness_window
            const page = make_page(560)
            const card = find(page, "RosterCard")
            const list = find(page, "RosterList")
            tryCompare(card, "height", 336)
            verify(list.height >= 112)
            w.roster_status = "A long roster status. ".repeat(40)
            waitForRendering(page)
            verify(card.height > 336, "card grows: " + card.height)
            compare(list.height, 112)
            const recovery = find(page, "RecoveryButton")
            verify(recovery.mapToItem(card, 0, recovery.height).y <= card.height - 13 + 0.5)
            fuzzyCompare(find(page, "ContactCardDivider").y, card.y + card.height + 12, 1)
        }

        function test_many_rows_scroll_inside_the_card() {
            const rows_in = []
            for (let i = 0; i < 64; ++i)
                rows_in.push({device_id: "dev-" + i, label: "dev-" + i + " · ACTIVE"})
            ctl.set_roster_rows(rows_in)
            const page = make_page(700)
            const card = find(page, "RosterCard")
            const list = find(page, "RosterList")
            tryCompare(card, "height", 336)
            compare(list.count, 64)
            verify(list.contentHeight > list.height)
        }

        // ---- contact card ----------------------------------------------------------------------

        function test_preview_fallbacks_and_id_colour() {
            const w = harness_window
            const page = make_page()
            compare(find(page, "PreviewName").text, "Your name")
            compare(find(page, "PreviewPhone").text, "No phone number")
            compare(find(page, "PreviewEmail").text, "No email address")
            compare(find(page, "PreviewId").text, "Zantle ID · not set up")
            compare(String(find(page, "PreviewId").color), "#8a6c32")
            w.profile_name = " "
            w.profile_phone = "+0 000"
            w.profile_email = "a@example.invalid"
            w.local_identity_id = "ZZZ0-ID"
            compare(find(page, "PreviewName").text, " ")
            compare(find(page, "PreviewPhone").text, "+0 000")
            compare(find(page, "PreviewEmail").text, "a@example.invalid")
            compare(find(page, "PreviewId").text, "ZZZ0-ID")
            compare(String(find(page, "PreviewId").color), "#303741")
            w.profile_phone = ""
            compare(find(page, "PreviewPhone").text, "No phone number")
            compare(find(page, "CardPreview").height, 118)
        }

        function test_copy_card_enabled_by_any_of_four_strings() {
            const w = harness_window
            const page = make_page()
            const copy = find(page, "CopyContactCardButton")
            verify(!copy.enabled)
            verify(find(page, "CopyRichCodeButton").enabled)
            verify(find(page, "SaveProfileButton").enabled)
            for (const prop of ["profile_name", "profile_phone", "profile_email", "local_identity_id"]) {
                w[prop] = " "
                verify(copy.enabled, prop)
                w[prop] = ""
                verify(!copy.enabled, prop)
            }
        }

        function test_card_actions_pass_name_phone_email_in_order() {
            const w = harness_window
            w.profile_name = "N"
            w.profile_phone = "P"
            w.profile_email = "E"
            const page = make_page()
            click(find(page, "SaveProfileButton"))
            click(find(page, "CopyContactCardButton"))
            click(find(page, "CopyRichCodeButton"))
            compare(ctl.calls.map(c => [c.name, c.args]),
                    [["save_profile", ["N", "P", "E"]], ["copy_contact_card", ["N", "P", "E"]],
                     ["copy_rich_contact_code", []]])
            // The copy row shows the profile's own line, not the general status line.
            compare(find(page, "ProfileStatus").text, "Profile saved. Copy the card to share it.")
            w.status_text = "A chat error"
            compare(find(page, "ProfileStatus").text, "Profile saved. Copy the card to share it.")
            w.profile_name = ""
            w.profile_phone = ""
            w.profile_email = ""
            ctl.clear_calls()
            click(find(page, "SaveProfileButton"))
            compare(ctl.calls[0].args, ["", "", ""])
        }

        function test_fields_write_their_properties_and_follow_writes() {
            const w = harness_window
            const page = make_page()
            const name = find(page, "DisplayNameField")
            const phone = find(page, "PhoneField")
            compare(name.label, "Display name")
            compare(name.placeholder, "Your name")
            compare(phone.placeholder, "Optional")
            compare(find(page, "EmailField").placeholder, "Optional")
            click(name.input)
            keyClick(Qt.Key_A)
            keyClick(Qt.Key_Space)
            compare(w.profile_name, "a ")
            compare(find(page, "PreviewName").text, "a ")
            verify(find(page, "CopyContactCardButton").enabled)
            w.profile_phone = "+0 111"
            compare(phone.input.text, "+0 111")
            w.profile_phone = ""
            compare(phone.input.text, "")
            verify(find(phone, "LabeledFieldHint").active)
        }

        function test_locked_storage_disables_the_inputs_and_pairing() {
            const w = harness_window
            w.profile_name = "Kept"
            const page = make_page()
            const name = find(page, "DisplayNameField")
            click(name.input)
            verify(name.input.activeFocus)
            w.local_storage_locked = true
            for (const field of ["DisplayNameField", "PhoneField", "EmailField"])
                verify(!find(page, field).input.enabled, field)
            verify(!find(page, "PairDeviceButton").enabled)
            keyClick(Qt.Key_B)
            compare(w.profile_name, "Kept")
            compare(name.input.text, "Kept")
            // Buttons keep their own rules.
            verify(find(page, "SaveProfileButton").enabled)
            verify(find(page, "CopyRichCodeButton").enabled)
            w.local_storage_locked = false
            verify(name.input.enabled)
        }

        // ---- privacy ---------------------------------------------------------------------------

        function test_privacy_toggles_pass_the_whole_pair_data() {
            return [
                {tag: "off off", rr: false, ti: false},
                {tag: "on off", rr: true, ti: false},
                {tag: "off on", rr: false, ti: true},
                {tag: "on on", rr: true, ti: true},
            ]
        }

        function test_privacy_toggles_pass_the_whole_pair(data) {
            const w = harness_window
            w.read_receipts_enabled = data.rr
            w.typing_indicators_enabled = data.ti
            ctl.refusing = true
            const page = make_page()
            const receipts = find(page, "ReadReceiptsToggle")
            const typing = find(page, "TypingToggle")
            compare(receipts.text, data.rr ? "Read receipts: on" : "Read receipts: off")
            compare(typing.text, data.ti ? "Typing: on" : "Typing: off")
            click(receipts)
            click(typing)
            compare(ctl.calls.map(c => c.args), [[!data.rr, data.ti], [data.rr, !data.ti]])
            // Refused: the labels stay.
            compare(receipts.text, data.rr ? "Read receipts: on" : "Read receipts: off")
            compare(typing.text, data.ti ? "Typing: on" : "Typing: off")
        }

        function test_toggles_follow_the_written_back_values() {
            const w = harness_window
            w.read_receipts_enabled = true
            const page = make_page()
            click(find(page, "TypingToggle"))
            compare(find(page, "TypingToggle").text, "Typing: on")
            click(find(page, "ReadReceiptsToggle"))
            compare(ctl.calls.map(c => c.args), [[true, true], [false, true]])
            compare(find(page, "ReadReceiptsToggle").text, "Read receipts: off")
        }

        function test_retention_marks_and_clicks() {
            const w = harness_window
            const page = make_page()
            const labels = () => [0, 7, 30, 90].map(v => find(page, "Retention" + v).text)
            const table = [[0, ["✓ Keep", "7 days", "30 days", "90 days"]],
                           [7, ["Keep", "✓ 7 days", "30 days", "90 days"]],
                           [30, ["Keep", "7 days", "✓ 30 days", "90 days"]],
                           [90, ["Keep", "7 days", "30 days", "✓ 90 days"]],
                           [14, ["Keep", "7 days", "30 days", "90 days"]]]
            for (const [days, expected] of table) {
                w.retention_days = days
                compare(labels(), expected, "retention " + days)
            }
            // Refused: nothing moves; accepted: the mark follows the write-back; a re-click calls again.
            ctl.refusing = true
            click(find(page, "Retention30"))
            compare(labels(), ["Keep", "7 days", "30 days", "90 days"])
            ctl.refusing = false
            click(find(page, "Retention30"))
            compare(labels(), ["Keep", "7 days", "✓ 30 days", "90 days"])
            click(find(page, "Retention30"))
            compare(ctl.calls.map(c => c.args[0]), [30, 30, 30])
            compare(find(page, "ProfileStatus").text,
                    "Local retention updated. Remote and exported copies cannot be recalled.")
        }

        // Every button row of the page spans its row: each button starts from its label's width and
        // the rest of the row is added to the buttons in equal shares, whichever of them are present.
        function test_button_rows_share_the_spare_width_equally() {
            const w = harness_window
            w.local_identity_id = "ZZZ0-ID"
            const page = make_page(900)
            waitForRendering(page)
            const check_row = (row_name, names, gap) => {
                const row = find(page, row_name)
                const buttons = names.map(n => find(page, n)).map(b => b.item !== undefined ? b.item : b)
                const first = buttons[0].mapToItem(row, 0, 0).x
                const last = buttons[buttons.length - 1]
                fuzzyCompare(first, 0, 1, row_name + " starts at its left edge")
                fuzzyCompare(last.mapToItem(row, last.width, 0).x, row.width, 1, row_name + " ends at its right edge")
                const share = buttons[0].width - buttons[0].implicitWidth
                verify(share > 10, row_name + " has spare width to share")
                for (let i = 0; i < buttons.length; ++i) {
                    fuzzyCompare(buttons[i].width - buttons[i].implicitWidth, share, 1, row_name + " share " + names[i])
                    if (i > 0)
                        fuzzyCompare(buttons[i].mapToItem(row, 0, 0).x,
                                     buttons[i - 1].mapToItem(row, buttons[i - 1].width, 0).x + gap, 1,
                                     row_name + " gap before " + names[i])
                }
            }
            check_row("IdentityActionRow", ["IdentityActionButton", "PairDeviceButton"], 8)
            w.legacy_identity_warning = "ZZZ0 legacy warning"
            waitForRendering(page)
            check_row("IdentityActionRow", ["IdentityActionButton", "RotateIdentity", "PairDeviceButton"], 8)
            check_row("RosterActionRow", ["RenewPublishButton", "RefreshRosterButton", "SyncNowButton"], 8)
            check_row("PrivacyToggleRow", ["ReadReceiptsToggle", "TypingToggle"], 0)
            check_row("RetentionRow", ["Retention0", "Retention7", "Retention30", "Retention90"], 0)
            // A label that grows keeps the row full: the share shrinks for every button alike.
            w.retention_days = 30
            waitForRendering(page)
            check_row("RetentionRow", ["Retention0", "Retention7", "Retention30", "Retention90"], 0)
        }

        // ---- page life cycle and panel ---------------------------------------------------------

        function test_leaving_and_returning_builds_a_new_page_at_the_top() {
            const w = harness_window
            w.profile_name = "Kept name"
            const section = createTemporaryObject(section_component, top)
            w.active_page = 2
            const first = section.item
            verify(first)
            first.contentItem.contentY = 200
            w.active_page = 2
            compare(section.item, first, "setting the same page again rebuilds nothing")
            w.active_page = 1
            compare(section.item, null)
            w.active_page = 2
            verify(section.item)
            compare(section.built, 2)
            compare(section.item.contentItem.contentY, 0)
            compare(find(section.item, "PreviewName").text, "Kept name")
            compare(find(section.item, "DisplayNameField").input.text, "Kept name")
            verify(!find(find(section.item, "DisplayNameField"), "LabeledFieldHint").active)
            verify(find(find(section.item, "PhoneField"), "LabeledFieldHint").active)
        }

        function test_narrow_page_keeps_margins_and_scrolls() {
            const page = make_page(560)
            const column = find(page, "ProfileColumn")
            waitForRendering(page)
            compare(column.x, 34)
            compare(column.width, page.availableWidth - 68)
            verify(page.contentHeight > page.height)
        }

        function test_panel_fallback_and_live_explanation() {
            const w = harness_window
            const panel = createTemporaryObject(panel_component, top, {win: w, width: 300, height: 600})
            compare(find(panel, "ProfilePanelHeading").text, "Your profile")
            const name = find(panel, "ProfilePanelName")
            const explanation = find(panel, "ProfilePanelExplanation")
            compare(name.text, "Your contact card")
            compare(explanation.text,
                    "Share optional contact details. Create an identity to add your Zantle address.")
            w.local_identity_id = "ZZZ0-ID"
            compare(explanation.text,
                    "Your Zantle address is included in your signed contact card. Phone and email are optional.")
            w.profile_name = "  "
            compare(name.text, "  ")
            w.profile_name = "A very long display name that would never fit into the panel's width on one line"
            compare(name.lineCount, 1)
            compare(name.mapToItem(panel, 0, 0).x, 14)
            compare(name.width, 272)
            compare(explanation.width, 272)
            compare(explanation.Accessible.name, explanation.text)
        }

        // ---- accessibility and plain text -----------------------------------------------------

        function test_accessible_roles_and_labels() {
            const w = harness_window
            w.roster_status = "Revision 1 · 1/1 active · this device is authorized"
            w.local_device_id = "dev-1"
            w.identity_status = "Saved identity unlocked."
            ctl.set_roster_rows([{device_id: "dev-1", label: "dev-1 · ACTIVE", this_device: true}])
            const page = make_page(700)
            const expected = [
                "Your Zantle identity",
                "The root signing key is kept in the OS credential vault. This device's key and its root-signed credential are kept in the protected address book.",
                "No identity on this device", "DEVICE ROSTER", "Signed roster status", w.roster_status,
                "Signed device rosters protect device membership. Messaging checks for device changes automatically. Pairing and recovery may require Windows verification.",
                "CONTACT CARD",
                "Save optional details to share. The copied card is plain text and may be visible to apps where you paste it.",
                "CONTACT CARD PREVIEW", "Your name", "No phone number", "No email address", "Zantle ID · not set up",
                "Local private-media retention", "This device: dev-1", "Saved identity unlocked.", "dev-1 · ACTIVE"]
            tryVerify(() => rows(find(page, "RosterList")).length === 1)
            const labelled = texts(page).filter(t => t.Accessible.role === Accessible.StaticText)
            const names = labelled.map(t => t.Accessible.name)
            for (const e of expected)
                verify(names.indexOf(e) >= 0, "exposed as text: " + e)
            for (const t of labelled)
                if (t.objectName !== "ActionButtonCaption")
                    compare(t.Accessible.name, t.text)
            compare(find(page, "IdentityIcon").Accessible.role, Accessible.Graphic)
            compare(find(page, "RosterIcon").Accessible.role, Accessible.Graphic)
            compare(find(page, "RosterList").Accessible.role, Accessible.List)
            w.roster_status = "Changed"
            compare(find(page, "RosterStatus").Accessible.name, "Changed")
        }

        function test_every_text_is_plain_and_nothing_is_fetched() {
            const w = harness_window
            const port = ctl.listen()
            verify(port > 0)
            const bait = "<b>x</b><img src=\"http://127.0.0.1:" + port + "/\">\u202Eevil\u202C"
            w.local_identity_id = bait
            w.local_device_id = bait
            w.identity_status = bait
            w.legacy_identity_warning = bait
            w.roster_status = bait
            w.profile_name = bait
            w.profile_phone = bait
            w.profile_email = bait
            w.profile_status = bait
            ctl.set_roster_rows([{device_id: bait, label: bait}, {device_id: "b", label: bait, revoked: true}])
            const page = make_page(700)
            const panel = createTemporaryObject(panel_component, top, {win: w, width: 300, height: 600})
            tryVerify(() => rows(find(page, "RosterList")).length === 2)
            waitForRendering(page)
            const all = texts(page).concat(texts(panel))
            verify(all.length > 30)
            for (const t of all)
                compare(t.textFormat, Text.PlainText, "plain text: " + t.objectName + " " + t.text)
            verify(texts(page).some(t => t.text === "Zantle ID: " + bait))
            // Give a fetch every chance to happen before checking that none did.
            wait(50)
            compare(ctl.connections, 0)
        }
    }
}
