#pragma once
// Two devices of two identities on two test nodes over one in-memory DHT, with the pair contexts
// each device hands to the mailbox jobs. Credentials and rosters carry placeholder signatures:
// the roster checks are a double that refuses only rosters marked "ZZZ0-refused".
#include <cstdio>
#include <memory>
#include <string>

#include <sodium.h>

#include "brisel-core/src/brisel_api/api.hpp"
#include "brisel-core/src/node/core_context_startup.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/testing/test_node.hpp"
#include "brisel-core/testing/in_memory_dht.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "src/mailbox/record_access.hpp"

namespace zantle::mailbox::testing {

inline constexpr std::string_view kRefusedSignature = "ZZZ0-refused";

// Whether a job's error is the network's "try again later" (no node answered in time, as while a
// node's safety routes are built or replaced under load), which the jobs embed in their own text.
inline bool asks_to_try_again(const std::string& error) { return error.find("TryAgain: ") != std::string::npos; }

// Runs `attempt` (a job and whatever settles it) again while its answer asks to try again, at most
// `attempts` times in all, as the messenger's timers run a poll, a fetch, a collection or a
// publication again on a later pass; `between` waits for that pass (the network back as it was).
// The last answer. The in-memory DHT never asks.
template <class Attempt, class Between>
auto run_again_while_asked(const char* what, Attempt attempt, Between between, int attempts = 3) {
  auto out = attempt();
  for (int n = 1; n < attempts && !out && asks_to_try_again(out.error()); ++n) {
    std::printf("%s, attempt %d: %s; run again on a later pass\n", what, n, out.error().c_str());
    std::fflush(stdout);
    between();
    out = attempt();
  }
  return out;
}

inline RosterChecks accepting_roster_checks() {
  auto usable = [](std::string_view, const SignedDeviceRoster& roster) -> TextResult<void> {
    if (roster.root_signature == kRefusedSignature) return brisel::Err(std::string("The ZZZ0 roster is not usable."));
    return {};
  };
  return RosterChecks{usable, usable,
                      [](std::string_view, const SignedDeviceRoster&) -> TextResult<bool> { return true; }};
}

struct TestDevice {
  std::string identity_id;
  brisel::KeyPair keypair;
  std::string keypair_json;
  std::string encryption_secret;
  std::string encryption_public;
  DeviceCredential credential;
  SignedDeviceRoster roster;
};

inline std::string x25519_public_of(const std::string& secret_text) {
  auto secret = brisel::decode_base64url(secret_text).value();
  std::array<std::uint8_t, 32> pub{};
  crypto_scalarmult_base(pub.data(), secret.data());
  return brisel::encode_base64url(pub);
}

inline TestDevice make_device(const brisel::BriselAPI& api, std::string identity_id) {
  TestDevice d;
  d.identity_id = std::move(identity_id);
  d.keypair = (*api.crypto())->brs0()->generate_keypair();
  d.keypair_json = "\"" + std::string(brisel::key_pair_display(d.keypair).view()) + "\"";
  std::array<std::uint8_t, 32> secret{};
  randombytes_buf(secret.data(), secret.size());
  d.encryption_secret = brisel::encode_base64url(secret);
  d.encryption_public = x25519_public_of(d.encryption_secret);
  const std::string device_id = brisel::typed_key_display(brisel::keypair_public_key(d.keypair));
  d.credential = DeviceCredential{DeviceCredentialBody{2, d.identity_id, device_id, device_id, d.encryption_public, 1000},
                                  "ZZZ0-signature"};
  d.roster = SignedDeviceRoster{DeviceRosterBody{3, d.identity_id, 1, 0, 1000, {DeviceRosterEntry{d.credential, {}, {}}}},
                                "ZZZ0-root"};
  return d;
}

inline DevicePairContext pair_of(const TestDevice& local, const TestDevice& peer) {
  return DevicePairContext{local.identity_id,
                           local.credential,
                           local.roster,
                           brisel::SecretString(local.keypair_json),
                           brisel::SecretString(local.encryption_secret),
                           peer.identity_id,
                           peer.credential,
                           peer.roster};
}

// Runs `job` until an operation reached `hold`, then drops it as a time-out or shutdown would (it
// is cancelled at that await and its frame unwinds). Nothing when it was dropped; its output when
// it ended before reaching the hold. The wait for the hold is bounded, so a job that never gets
// there fails the test in seconds instead of hanging it.
template <class T>
boost::asio::awaitable<std::optional<T>> run_until_held(std::shared_ptr<brisel::testing::DhtHold> hold,
                                                        boost::asio::awaitable<T> job) {
  std::optional<brisel::StopSource> source(std::in_place);
  auto running = brisel::spawn(brisel::timeout_at_stop_token(source->token(), std::move(job)));
  (void)co_await brisel::timeout(10'000, hold->reached());
  source.reset();
  auto outcome = co_await running.join();
  if (!outcome) co_return std::nullopt;
  co_return std::move(*outcome);
}

// Two started nodes over one DHT, each with its device and job context.
class TwoNodes {
 public:
  TwoNodes() {
    b_node.dht = a_node.dht;
    a_api = start(a_node, "ZZZ0-a");
    b_api = start(b_node, "ZZZ0-b");
    a = make_device(*a_api, "BRS0:ZZZ0-identity-a");
    b = make_device(*b_api, "BRS0:ZZZ0-identity-b");
    a_context = job_context(*a_api);
    b_context = job_context(*b_api);
  }
  ~TwoNodes() {
    runtime.block_on(b_api->shutdown());
    runtime.block_on(a_api->shutdown());
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return runtime.block_on(std::move(op));
  }

  JobContext job_context(const brisel::BriselAPI& api) {
    return JobContext{api, runtime.executor(), nullptr, RecordLockTable::create(), [this] { return std::optional(now); },
                      accepting_roster_checks(), {}};
  }

  brisel::Runtime runtime{2};
  brisel::testing::TestNode a_node;
  brisel::testing::TestNode b_node;
  std::optional<brisel::BriselAPI> a_api;
  std::optional<brisel::BriselAPI> b_api;
  TestDevice a;
  TestDevice b;
  std::optional<JobContext> a_context;
  std::optional<JobContext> b_context;
  std::uint64_t now = 1'800'000'000;

 private:
  brisel::BriselAPI start(brisel::testing::TestNode& node, std::string program) {
    auto api = runtime.block_on(brisel::api_startup_with(node.update_callback(),
                                                          brisel::testing::test_node_config(program, program),
                                                          node.components()));
    if (!api) throw std::runtime_error(api.error().to_string());
    return *api;
  }
};

}  // namespace zantle::mailbox::testing
