// libFuzzer target: own-device history as a linked device drives it. This device (A) and its linked
// device (A2) share an identity; A gave A2 consent. Each input runs on a fresh copy of A's real
// secure-state store and is a sequence of records separated by NUL bytes, each a kind letter and a
// JSON text in which "@I" stands for the identity ID, "@L" for A's device ID, "@D" for A2's, "@P"
// and "@Q" for a contact's identity and device, "@V" for the record ID of the contact's history
// visibility, "@N" for the clock's time and "@K" for 1,024 letters
// (so that short inputs reach the size bounds):
//   F  a history control frame A2 sends over the own-device route (a rich envelope; one that reads
//      but is not in its canonical form is taken in its canonical form);
//   B  a history batch A2's route delivers for import;
//   J  a history entry A's journal writer appends (so that answers have something to carry);
//   S  "<record id>=<bytes>": a record of the private-history scope as stored (a damaged or older
//      cache, journal or route state);
//   A  the answer to A2's pending request (or to "after,limit" in the text);
//   R  the synchronized rows of the contact's conversation, as the message list reads them (a text
//      of digits sets the retention period in seconds).
// Invariants: what an accepted frame or import stored loads again; an accepted frame is in the route
// state's window; an answer is a valid batch that still fits the relay frame that carries it; the
// synchronized rows are at most the newest hundred.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz/fuzz_temp_folder.hpp"
#include "src/conversations/conversation_receiver.hpp"
#include "src/device_history/history_frames.hpp"
#include "src/device_history/history_import.hpp"
#include "src/device_history/imported_history.hpp"
#include "src/device_history/synchronized_rows.hpp"
#include "src/address_book/safety_number.hpp"
#include "src/identity/device_roster.hpp"
#include "src/identity/identity_keys.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/records/record_json.hpp"
#include "src/records/rich_checks.hpp"
#include "src/secure_store/extension_records.hpp"
#include "src/secure_store/pending_queue.hpp"
#include "src/secure_store/rich_delivery_checks.hpp"
#include "src/secure_store/store.hpp"
#include "fuzz/identity_fuzz_support.hpp"


namespace fuzz_device_history_frames {
namespace {

using namespace zantle;
using namespace zantle::device_history;
namespace fs = std::filesystem;

constexpr std::int64_t kClock = 1'800'000'000;
constexpr std::string_view kRoute = "00000000-0000-4000-8000-0000000001f5";

[[noreturn]] void fail() { std::abort(); }

brisel::SecretBytes store_key() {
  brisel::SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(0x40 + i);
  return key;
}

brisel::SecretBytes secret_text(std::string_view s) {
  return brisel::SecretBytes(brisel::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

LocalDeviceKeys must(IdResult<LocalDeviceKeys> keys) {
  if (!keys) fail();
  return std::move(*keys);
}

struct Fixture {
  ScopedUnixClock clock{[] { return kClock; }};
  CredentialVerifier verify = identity_credential_verifier();
  LocalDeviceKeys a = must(generate_identity_keys(RootKeyAuthorizationTestAccess::make()));
  LocalDeviceKeys a2 = must(create_device_keys(a.identity_keypair.view()));
  LocalDeviceKeys peer = must(generate_identity_keys(RootKeyAuthorizationTestAccess::make()));
  AddressBook book;
  // The same book with the contact, verified, whose conversation the synchronized rows show.
  AddressBook rows_book;
  std::string scope;
  fs::path pristine;
  fs::path work;

  Fixture() {
    book.identity_id = a.identity_id;
    book.device_id = a.device_id;
    book.device_keypair = a.device_keypair.clone();
    book.device_credential = a.device_credential;
    DeviceRosterBody body;
    body.version = 3;
    body.identity_id = a.identity_id;
    body.revision = 1;
    body.devices = {DeviceRosterEntry{a.device_credential, {}, {}}, DeviceRosterEntry{a2.device_credential, {}, {}}};
    auto roster = sign_device_roster(a.identity_keypair.view(), body);
    if (!roster) fail();
    book.device_roster = *roster;
    rows_book.identity_id = a.identity_id;
    rows_book.device_id = a.device_id;
    rows_book.device_keypair = a.device_keypair.clone();
    rows_book.device_credential = a.device_credential;
    rows_book.device_roster = *roster;
    SavedContact contact;
    contact.id = 1;
    contact.zantle_address = peer.identity_id;
    contact.peer_roster_locally_trusted = true;
    contact.verified_identity_id = peer.identity_id;
    contact.verified_safety_number = safety_number(a.identity_id, peer.identity_id);
    contact.locally_verified = true;
    rows_book.contacts.push_back(std::move(contact));
    auto s = private_history_scope(book);
    if (!s) fail();
    scope = *s;
    const fs::path dir = fs::temp_directory_path() / fmt::format("zantle-fuzz-history-{}", ::getpid());
    fs::remove_all(dir);
    pristine = dir / "pristine";
    work = dir / "work";
    {
      auto store = secure_store::open_secure_state_database_with_key(pristine / "secure-state.db", store_key());
      if (!store) fail();
      if (!set_private_history_consent(*store, book, a2.device_id, true)) fail();
    }
    // Only the database and its marker: closing the last connection folds the log back in.
    for (const auto& e : fs::directory_iterator(pristine)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with("-wal") || name.ends_with("-shm")) fail();
    }
  }

  // A's store as consent left it.
  secure_store::SecureStore fresh_store() {
    fs::remove_all(work);
    fs::copy(pristine, work, fs::copy_options::recursive);
    auto store = secure_store::open_secure_state_database_with_key(work / "secure-state.db", store_key());
    if (!store) fail();
    return std::move(*store);
  }

  std::string substitute(std::string_view in) const {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '@' && i + 1 < in.size()) {
        const char c = in[i + 1];
        const std::string* with = nullptr;
        if (c == 'I') with = &a.identity_id;
        else if (c == 'L') with = &a.device_id;
        else if (c == 'D') with = &a2.device_id;
        else if (c == 'P') with = &peer.identity_id;
        else if (c == 'Q') with = &peer.device_id;
        if (with) {
          out += *with;
          ++i;
          continue;
        }
        if (c == 'V') {
          out += history_visibility_id(peer.identity_id);
          ++i;
          continue;
        }
        if (c == 'N') {
          out += std::to_string(kClock);
          ++i;
          continue;
        }
        if (c == 'K') {
          out.append(1024, 'k');
          ++i;
          continue;
        }
      }
      out += in[i];
    }
    return out;
  }
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture();
    fuzz_support::remove_at_exit(made->pristine.parent_path());
    return made;
  }();
  return *f;
}

// The route state as stored; nothing when the stored record does not read (an 'S' record can
// leave it so, and every reader refuses it then).
std::optional<history::RouteState> route_state(secure_store::SecureStore& store) {
  auto& f = fixture();
  auto loaded = load_route_state(store, f.scope, history::route_record_id(kRoute));
  if (!loaded) return std::nullopt;
  return loaded->value_or(history::RouteState{});
}

// A frame as the own-device route hands it over, after the checks the MLS layer makes.
void frame(secure_store::SecureStore& store, const std::string& text) {
  auto& f = fixture();
  auto rich = decode_rich_envelope(text, f.verify);
  if (!rich) {
    auto read = read_rich_envelope(text);
    if (!read) return;
    auto canonical = encode_rich_envelope(*read, f.verify);
    if (!canonical) return;
    rich = decode_rich_envelope(canonical->str(), f.verify);
    if (!rich) return;
  }
  if (rich->identity_id != f.book.identity_id || rich->device_id != f.a2.device_id) return;
  if (!secure_store::check_rich_delivery_sender(*rich, rich->message_id, f.book.identity_id, f.a2.device_id, f.verify))
    return;
  // A message ID already processed is taken as the same delivery again, and changes nothing.
  auto seen = secure_store::is_event_processed(store, kRoute, rich->message_id);
  if (!seen) fail();
  const brisel::SecretBytes provider(secret_text("{\"provider\":1}"));
  auto received = receive_own_device_history_control(store, f.book, f.a2.device_credential, kRoute, *rich, provider,
                                                     f.verify);
  if (!received || *seen) return;
  // Just written by the accepted frame, so it reads.
  const auto state = route_state(store);
  if (!state || state->received < rich->sequence || !state->received_hashes.contains(rich->sequence)) fail();
  if (std::holds_alternative<RichEvent::HistoryRelay>(rich->event.value)) {
    if (!load_imported_history(store, f.scope, f.a2.device_id)) fail();
  }
}

void import(secure_store::SecureStore& store, const std::string& text) {
  auto& f = fixture();
  auto batch = records::decode_record_json<DeviceHistoryBatch>(text);
  if (!batch) return;
  auto update = import_history_batch(store, f.book, f.a2.device_credential, *batch);
  if (!update) return;
  if (!secure_store::commit_extension_updates(store, std::span(&*update, 1))) fail();
  auto loaded = load_imported_history(store, f.scope, f.a2.device_id);
  if (!loaded) fail();
}

// Appends an entry as the journal writer does: its compact JSON under the next sequence.
void journal(secure_store::SecureStore& store, const std::string& text) {
  auto& f = fixture();
  auto entry = records::decode_record_json<HistoryEntry>(text);
  if (!entry) return;
  auto loaded = load_history_journal(store, f.scope);
  if (!loaded) return;
  history::Journal j = loaded->value_or(history::Journal{});
  auto json = records::encode_record_compact(*entry);
  if (!json) return;
  auto appended = history::append_journal_entry(j, history::journal_key(*entry), json->bytes());
  if (!appended || !appended->sequence) return;
  secure_store::ExtensionUpdate u{f.scope, {}, {}};
  u.writes.push_back({history::event_record_id(*appended->sequence), brisel::SecretBytes(json->bytes())});
  for (auto s : appended->dropped) u.removals.push_back(history::event_record_id(s));
  auto index = encode_history_journal(j);
  if (!index) return;
  u.writes.push_back({"journal", brisel::SecretBytes(index->bytes())});
  (void)secure_store::commit_extension_updates(store, std::span(&u, 1));
}

void stored(secure_store::SecureStore& store, const std::string& text) {
  auto& f = fixture();
  const auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return;
  secure_store::ExtensionUpdate u{f.scope, {}, {}};
  u.writes.push_back({text.substr(0, eq), secret_text(std::string_view(text).substr(eq + 1))});
  (void)secure_store::commit_extension_updates(store, std::span(&u, 1));
}

void answer(secure_store::SecureStore& store, const std::string& text) {
  auto& f = fixture();
  const history::RouteState state = route_state(store).value_or(history::RouteState{});
  std::uint64_t after = state.pending_after.value_or(0);
  std::uint16_t limit = state.pending_limit;
  if (!state.pending_after) {
    unsigned long long a = 0;
    unsigned l = 0;
    if (std::sscanf(text.c_str(), "%llu,%u", &a, &l) != 2) return;
    after = a;
    limit = static_cast<std::uint16_t>(l);
  }
  auto batch = build_history_answer(store, f.book, f.a2.device_id, after, limit, f.verify);
  if (!batch || !*batch) return;
  if (!validate_device_history_batch(**batch, f.verify)) fail();
  // The answer goes out as one relay frame; one that cannot be encoded would be asked for again
  // and again.
  const RichEnvelopeV3 relay{3, "00000000-0000-4000-8000-0000000003e8", f.book.identity_id, f.book.device_id, 1, 4,
                             static_cast<std::uint64_t>(kClock), RichEvent{RichEvent::HistoryRelay{std::move(**batch)}}};
  if (!encode_rich_envelope(relay, f.verify)) fail();
}

void rows(secure_store::SecureStore& store, const std::string& text) {
  auto& f = fixture();
  Privacy privacy;
  if (!text.empty() && text.size() < 19 && text.find_first_not_of("0123456789") == std::string::npos)
    privacy.retention_seconds = std::stoull(text);
  auto shown = synchronized_history_rows(f.rows_book, store, 1,
                                         [&](const AddressBook&, SecureStore&) -> HistoryResult<Privacy> { return privacy; });
  if (!shown) return;
  if (shown->size() > kMaxSynchronizedRows) fail();
  wipe_rows(*shown);
}

}  // namespace
}  // namespace fuzz_device_history_frames

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_device_history_frames;
  auto& f = fixture();
  auto store = f.fresh_store();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t pos = 0;
  while (pos < input.size()) {
    std::size_t end = input.find('\0', pos);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view record = input.substr(pos, end - pos);
    pos = end + 1;
    if (record.empty()) continue;
    const std::string text = f.substitute(record.substr(1));
    switch (record[0]) {
      case 'F': frame(store, text); break;
      case 'B': import(store, text); break;
      case 'J': journal(store, text); break;
      case 'S': stored(store, text); break;
      case 'A': answer(store, text); break;
      case 'R': rows(store, text); break;
      default: break;
    }
  }
  return 0;
}
