// The session test of 50 contacts over a 10 MiB saved MLS provider: answered from its cache (keyed
// on the provider row, so it reads the row's nonce and the conversation's marker), against one raw
// read of the provider row, and against the uncached answer (the provider decrypted and decoded
// for every contact). Then, over two devices whose pair is Ready: one 4 KiB text promoted by the
// pump (sealed through MLS and the packet key, committed with its session, receipt and outbox row)
// against loading the provider, the MLS encryption, the packet seal and one raw SQLite transaction
// of the same rows; the receive path of such a packet against opening it, the MLS decryption and
// one raw transaction; and the 4 MiB rich projection's load against raw reads of its chunks and
// one parse.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <sqlite3.h>
#include <stdlib.h>

#include "bench/bench_registry.hpp"
#include "bench/bench_smoke.hpp"
#include "bench/rich_mesh_fixture.hpp"
#include "brisel-tools/src/gcc_false_positive.hpp"
#include "src/address_book/safety_number.hpp"
#include "src/conversations/conversation_sending.hpp"
#include "src/conversations/messaging_targets.hpp"
#include "src/conversations/pairwise_mls.hpp"
#include "src/identity/identity_keys.hpp"
#include "src/identity/root_key_authorization.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/records/text_forms.hpp"
#include "src/conversations/groups/group_state.hpp"
#include "src/records/record_json.hpp"
#include "src/secure_store/delivery.hpp"
#include "src/secure_store/extension_records.hpp"
#include "src/mailbox/packets.hpp"
#include "src/secure_store/mls_conversation.hpp"
#include "src/secure_store/mls_provider.hpp"

namespace bench_conversations {
namespace {

using namespace zantle;

const std::size_t kContacts = brisel::bench::fixture_size<std::size_t>(50, 2);
const std::size_t kPaddingEntries = brisel::bench::fixture_size<std::size_t>(10, 1);
constexpr std::size_t kPaddingBytes = 1024 * 1024;

struct BenchDevice {
  LocalDeviceKeys keys;
  std::filesystem::path dir;
  secure_store::SecureStore store;
  AddressBook book;
  ~BenchDevice() {
    store.db = brisel::sqlite::Database();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

brisel::SecretBytes bench_store_key(std::uint8_t fill) {
  brisel::SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(fill + i);
  return key;
}

std::unique_ptr<BenchDevice> bench_device(std::uint8_t fill) {
  auto d = std::make_unique<BenchDevice>();
  d->keys = std::move(*generate_identity_keys(RootKeyAuthorizationTestAccess::make()));
  std::string tmpl = (std::filesystem::temp_directory_path() / "zantle-bench-conv-XXXXXX").string();
  d->dir = ::mkdtemp(tmpl.data());
  d->store = std::move(*secure_store::open_secure_state_database_with_key(d->dir / "secure-state.db",
                                                                          bench_store_key(fill)));
  d->book.identity_id = d->keys.identity_id;
  d->book.device_id = d->keys.device_id;
  d->book.device_keypair = d->keys.device_keypair.clone();
  d->book.device_encryption_key = d->keys.device_encryption_key.clone();
  d->book.device_credential = d->keys.device_credential;
  d->book.device_roster =
      *create_initial_sync_roster(d->keys.identity_keypair.view(), d->keys.device_credential, bench_store_key(40));
  return d;
}

// A's store holds the pair's group in a provider padded to about 10 MiB; A's book lists B 50 times.
struct SessionWorld {
  std::unique_ptr<BenchDevice> a = bench_device(3);
  std::unique_ptr<BenchDevice> b = bench_device(4);
  bool ready = false;

  SessionWorld() {
    BenchDevice& inviter =
        local_device_invites(a->book.identity_id, a->book.device_id, b->book.identity_id, b->book.device_id) ? *a : *b;
    BenchDevice& joiner = &inviter == a.get() ? *b : *a;
    for (std::size_t i = 0; i < kContacts; ++i) {
      SavedContact c;
      c.id = static_cast<std::int32_t>(i + 1);
      c.zantle_address = joiner.book.identity_id;
      c.peer_roster = joiner.book.device_roster;
      c.peer_roster_locally_trusted = true;
      c.verified_identity_id = joiner.book.identity_id;
      c.verified_safety_number = safety_number(inviter.book.identity_id, joiner.book.identity_id);
      c.locally_verified = true;
      c.conversation_id = derive_conversation_id(inviter.book.identity_id, inviter.book.device_id,
                                                 joiner.book.identity_id, joiner.book.device_id);
      inviter.book.contacts.push_back(std::move(c));
    }
    auto joiner_provider = secure_store::load_mls_provider(joiner.store, joiner.book.identity_id,
                                                           joiner.book.device_id, joiner.book.device_keypair.view());
    auto made = create_key_packages(*joiner_provider, joiner.store, inviter.book.device_id, 1);
    std::vector<PeerKeyPackage> offered{{made->front().bytes, sha256(made->front().bytes), 0}};
    if (!send_conversation_invitation(inviter.book, inviter.book.contacts.front(), inviter.store, offered)) return;
    auto provider = secure_store::load_mls_provider(inviter.store, inviter.book.identity_id, inviter.book.device_id,
                                                    inviter.book.device_keypair.view());
    for (std::size_t i = 0; i < kPaddingEntries; ++i) {
      std::string value = "\"" + std::string(kPaddingBytes, 'p') + "\"";
      const std::string key = "zzz0/padding/" + std::to_string(i);
      (void)provider->storage->put(mls::BytesView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                                   mls::SecretBytes(mls::BytesView(
                                       reinterpret_cast<const std::uint8_t*>(value.data()), value.size())));
    }
    ready = static_cast<bool>(secure_store::save_mls_provider(inviter.store, *provider));
    if (&inviter != a.get()) std::swap(a, b);
  }
};

SessionWorld& world() {
  static SessionWorld w;
  return w;
}

void BM_ActiveSessionCached(benchmark::State& state) {
  auto& w = world();
  if (!w.ready) return state.SkipWithError("the session could not be set up");
  for (auto _ : state) {
    std::size_t active = 0;
    for (const auto& c : w.a->book.contacts) active += contact_has_active_session(w.a->book, c, &w.a->store);
    if (active != kContacts) return state.SkipWithError("a contact lost its session");
    benchmark::DoNotOptimize(active);
  }
}
ZANTLE_BENCHMARK(BM_ActiveSessionCached);

void BM_ActiveSessionRawRowRead(benchmark::State& state) {
  auto& w = world();
  if (!w.ready) return state.SkipWithError("the session could not be set up");
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < kContacts; ++i) {
      auto stmt = w.a->store.db.prepare("SELECT nonce, ciphertext FROM mls_provider_state WHERE id = 1");
      if (!stmt || !stmt->step()) return state.SkipWithError("no provider row");
      auto blob = secure_store::read_blob_column(*stmt, 1);
      bytes += blob ? blob->size() : 0;
    }
    benchmark::DoNotOptimize(bytes);
  }
}
ZANTLE_BENCHMARK(BM_ActiveSessionRawRowRead);

void BM_ActiveSessionUncached(benchmark::State& state) {
  auto& w = world();
  if (!w.ready) return state.SkipWithError("the session could not be set up");
  for (auto _ : state) {
    std::size_t active = 0;
    for (const auto& c : w.a->book.contacts) {
      // The answer worked out afresh each time, with no kept provider or cached answer.
      auto saved = secure_store::read_mls_provider_state(w.a->store);
      if (!saved || !*saved) return state.SkipWithError("no provider row");
      auto has = secure_store::provider_snapshot_has_group((*saved)->view(), w.a->book.identity_id,
                                                           w.a->book.device_id, w.a->book.device_keypair.view(),
                                                           c.conversation_id);
      active += has && *has;
    }
    benchmark::DoNotOptimize(active);
  }
}
ZANTLE_BENCHMARK(BM_ActiveSessionUncached);

// ---- the rich session's send and receive paths ----

using bench_rich_mesh::MeshDevice;
using bench_rich_mesh::RichMesh;

struct ReadyPairWorld {
  RichMesh mesh{2};
  std::string error;
  std::size_t next = 0;
  // Texts queued from A to B (each one send of the pair's rate window once promoted).
  std::size_t sent = 0;
  ReadyPairWorld() {
    try {
      mesh.link_all();
      const char* create =
          "CREATE TABLE IF NOT EXISTS zzz0_bench_raw (id TEXT PRIMARY KEY, v BLOB NOT NULL)";
      if (sqlite3_exec(mesh[0].store.db.handle(), create, nullptr, nullptr, nullptr) != SQLITE_OK ||
          sqlite3_exec(mesh[1].store.db.handle(), create, nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = "no raw table";
      }
    } catch (const bench_rich_mesh::MeshError& e) {
      error = e.what();
    }
  }
  std::string message_id() { return fmt::format("{:08x}-4444-4444-8444-444444444444", ++next); }
  // A queues one 4 KiB text for B; its intent id.
  std::optional<std::string> queue_text() {
    auto& a = mesh[0];
    const std::string id = message_id();
    if (!queue_rich_intent(a.book, a.contact_for(mesh[1]), a.store, id, RichEvent{RichEvent::Text{std::string(4096, 'x')}})) {
      return std::nullopt;
    }
    ++sent;
    return id;
  }
  // A's packet for B: queued, promoted, taken from the outbox (not yet carried).
  std::optional<brisel::Bytes> next_packet() {
    auto& a = mesh[0];
    if (!queue_text()) return std::nullopt;
    if (!pump_rich_session(a.book, a.contact_for(mesh[1]), a.store, *mesh.groups, mesh.files)) return std::nullopt;
    for (auto& d : mesh.outbox(a)) {
      if (mesh.carried.insert(d.delivery.message_id).second) return d.delivery.packet;
    }
    return std::nullopt;
  }
};

// A device sends a peer at most 120 deliveries an hour, which a benchmark that sends a text an
// iteration would reach after its first runs: such a benchmark takes a fresh pair (outside its
// timing) once its pair has sent half of that, the set-up's own sends far inside the other half.
constexpr std::size_t kSendsPerPair = static_cast<std::size_t>(secure_store::kMaxSendsPerWindow) / 2;

struct FreshPairs {
  std::optional<ReadyPairWorld> world;
  // The pair for the next send.
  ReadyPairWorld& next() {
    if (!world || world->sent >= kSendsPerPair) {
      // g++ 12 follows the destructor of the world just reset as if it ran again.
      BRISEL_GCC_FALSE_POSITIVE_BEGIN("-Wmaybe-uninitialized")
      world.reset();
      world.emplace();
      BRISEL_GCC_FALSE_POSITIVE_END
    }
    return *world;
  }
};

// Writes the rows in one raw transaction (each row a plain blob under its id).
bool raw_transaction(sqlite3* db, const std::vector<std::pair<std::string, brisel::ByteView>>& rows) {
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  sqlite3_stmt* insert = nullptr;
  bool ok = sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO zzz0_bench_raw VALUES (?1, ?2)", -1, &insert, nullptr) ==
            SQLITE_OK;
  for (const auto& [id, bytes] : rows) {
    if (!ok) break;
    sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  return sqlite3_exec(db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
}

void BM_PromoteRichIntent4KiB(benchmark::State& state) {
  static FreshPairs pairs;
  for (auto _ : state) {
    state.PauseTiming();
    auto& w = pairs.next();
    if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
    auto& a = w.mesh[0];
    const SavedContact& to_b = a.contact_for(w.mesh[1]);
    const bool queued = w.queue_text().has_value();
    state.ResumeTiming();
    if (!queued) return state.SkipWithError("the text could not be queued");
    if (auto r = pump_rich_session(a.book, to_b, a.store, *w.mesh.groups, w.mesh.files); !r) {
      return state.SkipWithError(r.error().c_str());
    }
    state.PauseTiming();
    try {
      w.mesh.acknowledge(a);  // the ack window never holds the next one back
    } catch (const bench_rich_mesh::MeshError& e) {
      return state.SkipWithError(e.what());
    }
    state.ResumeTiming();
  }
}
ZANTLE_BENCHMARK(BM_PromoteRichIntent4KiB);

// The floor: the provider loaded, the envelope encrypted by MLS, the packet sealed, the provider
// state encoded, and the provider state, receipt and packet written in one raw transaction.
void BM_PromoteRichIntentFloor(benchmark::State& state) {
  static ReadyPairWorld w;
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  auto& a = w.mesh[0];
  const SavedContact& to_b = a.contact_for(w.mesh[1]);
  auto target = messaging_target_for_contact(a.book, to_b);
  if (!target) return state.SkipWithError(target.error().c_str());
  auto key = outgoing_packet_key(target->pair);
  if (!key) return state.SkipWithError(key.error().c_str());
  const auto now = *unix_now_checked();
  auto envelope = groups::build_rich_envelope(w.message_id(), a.book.identity_id, a.book.device_id, 1, 4, now,
                                              RichEvent{RichEvent::Text{std::string(4096, 'x')}});
  if (!envelope) return state.SkipWithError(envelope.error().c_str());
  const auto verify = identity_credential_verifier();
  for (auto _ : state) {
    auto provider = secure_store::load_mls_provider(a.store, a.book.identity_id, a.book.device_id,
                                                    a.book.device_keypair.view());
    if (!provider) return state.SkipWithError(provider.error().c_str());
    auto ciphertext = fan_out_rich_event(*provider, to_b.conversation_id, to_b.zantle_address,
                                         target->peer_device.body.device_id, target->peer_device, *envelope, verify);
    if (!ciphertext) return state.SkipWithError(ciphertext.error().c_str());
    const mailbox::PacketMetadata metadata{*parse_uuid(envelope->message_id), *parse_uuid(to_b.conversation_id),
                                           *next_packet_sequence(), now, packet_expiry(now)};
    auto sealed = mailbox::seal_message_packet(*ciphertext, metadata, *key);
    if (!sealed) return state.SkipWithError(sealed.error().c_str());
    auto provider_state = secure_store::encode_mls_provider_state(*provider);
    if (!provider_state) return state.SkipWithError("the provider did not encode");
    const std::string receipt = brisel::encode_base64url(*sealed);
    if (!raw_transaction(a.store.db.handle(),
                         {{"provider", provider_state->view()},
                          {"receipt", brisel::ByteView(reinterpret_cast<const std::uint8_t*>(receipt.data()),
                                                       receipt.size())},
                          {"outbox", *sealed}})) {
      return state.SkipWithError("the raw transaction failed");
    }
  }
}
ZANTLE_BENCHMARK(BM_PromoteRichIntentFloor);

void BM_ReceiveRichPacket4KiB(benchmark::State& state) {
  static FreshPairs pairs;
  for (auto _ : state) {
    state.PauseTiming();
    auto& w = pairs.next();
    if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
    auto& a = w.mesh[0];
    auto& b = w.mesh[1];
    auto packet = w.next_packet();
    ConversationEvents events(b.book, *w.mesh.groups, w.mesh.files);
    state.ResumeTiming();
    if (!packet) return state.SkipWithError("no packet");
    if (auto r = w.mesh.deliver(b, a, *packet, events); !r) return state.SkipWithError(r.error().error.c_str());
    state.PauseTiming();
    try {
      w.mesh.acknowledge(a);
    } catch (const bench_rich_mesh::MeshError& e) {
      return state.SkipWithError(e.what());
    }
    state.ResumeTiming();
  }
}
ZANTLE_BENCHMARK(BM_ReceiveRichPacket4KiB);

// The floor: the packet opened, the provider loaded, the MLS message decrypted, the provider state
// encoded, and the provider state, the plaintext and the packet's receipt written in one raw
// transaction. The stored state is never advanced, so every pass decrypts the same packet.
void BM_ReceiveRichPacketFloor(benchmark::State& state) {
  static ReadyPairWorld w;
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  auto& a = w.mesh[0];
  auto& b = w.mesh[1];
  const auto packet = w.next_packet();
  if (!packet) return state.SkipWithError("no packet");
  const SavedContact& from_a = b.contact_for(a);
  auto target = messaging_target_for_contact(b.book, from_a);
  if (!target) return state.SkipWithError(target.error().c_str());
  auto key = incoming_packet_key(target->pair);
  if (!key) return state.SkipWithError(key.error().c_str());
  const auto verify = identity_credential_verifier();
  for (auto _ : state) {
    auto opened = mailbox::open_message_packet(*packet, *key, *unix_now_checked());
    if (!opened) return state.SkipWithError(opened.error().c_str());
    auto provider = secure_store::load_mls_provider(b.store, b.book.identity_id, b.book.device_id,
                                                    b.book.device_keypair.view());
    if (!provider) return state.SkipWithError(provider.error().c_str());
    auto processed = secure_store::process_mls_message(*provider, from_a.conversation_id, from_a.zantle_address,
                                                       target->peer_device.body.device_id, target->peer_device,
                                                       opened->payload, verify);
    if (!processed) return state.SkipWithError(processed.error().c_str());
    auto provider_state = secure_store::encode_mls_provider_state(*provider);
    if (!provider_state) return state.SkipWithError("the provider did not encode");
    const auto digest = mailbox::packet_digest(*packet);
    if (!raw_transaction(b.store.db.handle(), {{"provider", provider_state->view()},
                                                {"event", opened->payload},
                                                {"receipt", brisel::ByteView(digest.data(), digest.size())}})) {
      return state.SkipWithError("the raw transaction failed");
    }
  }
}
ZANTLE_BENCHMARK(BM_ReceiveRichPacketFloor);

// A's conversation with B holds a rich projection of about 4 MiB: 500 history lines of 8,100
// characters (a projection holds at most 512), written through the projection's own staging (four
// chunks and the count).
struct ProjectionWorld : ReadyPairWorld {
  RichSessionState session;
  ProjectionWorld() {
    if (!error.empty()) return;
    auto& a = mesh[0];
    auto loaded = load_rich_session(a.book, a.contact_for(mesh[1]), a.store);
    if (!loaded) {
      error = loaded.error();
      return;
    }
    session = std::move(*loaded);
    rich::RichProjection p;
    p.version = 1;
    p.context = session.session.negotiation.transcript;
    p.local_device_id = session.context.local_device_id;
    const std::size_t lines = brisel::bench::fixture_size<std::size_t>(500, 8);
    for (std::size_t i = 0; i < lines; ++i) {
      rich::LegacySeed seed{fmt::format("{:08x}-5555-4555-8555-555555555555", i + 1), i % 2 == 0, 1700000000 + i,
                            std::string(8100, 'x'), 1700000000 + i};
      p.legacy.emplace(seed.id, seed);
    }
    std::vector<secure_store::ExtensionWrite> writes;
    std::vector<std::string> removals;
    if (auto r = stage_rich_projection(writes, removals, session.context, p); !r) {
      error = r.error();
      return;
    }
    chunks = writes.size() - 1;
    const secure_store::ExtensionUpdate update{rich::rich_scope(a.book.identity_id, a.book.device_id),
                                               std::move(writes), std::move(removals)};
    if (!secure_store::commit_extension_updates(a.store, std::span(&update, 1))) error = "the projection was not saved";
  }
  std::size_t chunks = 0;
};

ProjectionWorld& projection_world() {
  static ProjectionWorld w;
  return w;
}

void BM_LoadRichProjection4MiB(benchmark::State& state) {
  auto& w = projection_world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  auto& a = w.mesh[0];
  for (auto _ : state) {
    auto p = load_rich_projection(a.book, a.store, w.session.context, w.session.session);
    if (!p) return state.SkipWithError(p.error().c_str());
    benchmark::DoNotOptimize(p->legacy.size());
  }
}
ZANTLE_BENCHMARK(BM_LoadRichProjection4MiB);

// The floor: the count and the chunks read from the store, joined and parsed once.
void BM_LoadRichProjectionRawReads(benchmark::State& state) {
  auto& w = projection_world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  auto& a = w.mesh[0];
  const std::string scope = rich::rich_scope(a.book.identity_id, a.book.device_id);
  const std::string& conversation = w.session.context.conversation_id;
  for (auto _ : state) {
    auto count = secure_store::read_extension_record(a.store, scope, rich::projection_count_id(conversation));
    if (!count || !*count) return state.SkipWithError("no count");
    std::string text;
    for (std::size_t i = 0; i < w.chunks; ++i) {
      auto part = secure_store::read_extension_record(a.store, scope, rich::projection_fragment_id(conversation, i));
      if (!part || !*part) return state.SkipWithError("a chunk is missing");
      text.append(reinterpret_cast<const char*>((*part)->data()), (*part)->size());
    }
    auto p = records::decode_record_json<rich::RichProjection>(text, records::DecodeLimits{text.size() + 1});
    if (!p) return state.SkipWithError("the projection does not parse");
    benchmark::DoNotOptimize(p->legacy.size());
  }
}
ZANTLE_BENCHMARK(BM_LoadRichProjectionRawReads);

}  // namespace
}  // namespace bench_conversations
