// The session test of 50 contacts over a 10 MiB saved MLS provider: answered from its cache (keyed
// on the provider row, so it reads the row's nonce and the conversation's marker), against one raw
// read of the provider row, and against the uncached answer (the provider decrypted and decoded
// for every contact).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include <stdlib.h>

#include "bench/bench_registry.hpp"
#include "bench/bench_smoke.hpp"
#include "bench/rich_mesh_fixture.hpp"
#include "src/address_book/safety_number.hpp"
#include "src/conversations/conversation_sending.hpp"
#include "src/conversations/messaging_targets.hpp"
#include "src/conversations/pairwise_mls.hpp"
#include "src/identity/identity_keys.hpp"
#include "src/identity/root_key_authorization.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/records/text_forms.hpp"
#include "src/secure_store/mls_conversation.hpp"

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
      active += secure_store::conversation_mls_group_ready(
          w.a->store, c.conversation_id,
          secure_store::LocalIdentityState{w.a->book.identity_id, w.a->book.device_id,
                                           w.a->book.device_keypair.clone(), w.a->book.device_credential,
                                           w.a->book.device_roster});
    }
    benchmark::DoNotOptimize(active);
  }
}
ZANTLE_BENCHMARK(BM_ActiveSessionUncached);

}  // namespace
}  // namespace bench_conversations
