// A wipe probe over the heap of this test program: while armed, every block handed back through
// operator delete is searched for a marker before it is freed. Key texts put into backend commands
// (a roster publication's root key pair, a snapshot publication's device key pair and sync key) leave
// no copy behind when the queue is closed with them still in it, or when a job holding one is
// dropped at its time limit. The probe's own control: a plain buffer holding the marker is found.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <latch>
#include <memory>
#include <new>
#include <string_view>

#include <gtest/gtest.h>

#include "brisel-core/src/node/core_context_startup.hpp"
#include "brisel-core/testing/test_node.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/sleep.hpp"
#include "brisel-tools/src/stop_token.hpp"
#include "src/backend/backend_job.hpp"
#include "src/backend/backend_queue.hpp"
#include "src/attachments/attachment_broker.hpp"
#include "src/backend/roster_jobs.hpp"
#include "src/conversations/desktop/file_handlers.hpp"
#include "src/identity/device_roster.hpp"
#include "tests/identity/identity_support.hpp"

namespace {

// 32 bytes no other data of this program holds; each test builds it on the stack from two halves,
// so no heap copy of it exists before the secret holder makes one.
constexpr std::string_view kProbeFirstHalf = "ZZZ0-wipe-probe-";
constexpr std::string_view kProbeSecondHalf = "marker-7f3c9a21";

std::atomic<bool> probe_armed{false};
std::atomic<int> probe_hits{0};
char probe_marker[64];
std::size_t probe_marker_size = 0;

void probe_block(void* p) noexcept {
  if (!p || !probe_armed.load(std::memory_order_acquire)) return;
  const std::size_t size = malloc_usable_size(p);
  if (size >= probe_marker_size && memmem(p, size, probe_marker, probe_marker_size) != nullptr) {
    probe_hits.fetch_add(1, std::memory_order_relaxed);
  }
}

void* probe_allocate(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

// Arms the probe for the scope; the marker is assembled on the stack.
class WipeProbe {
 public:
  WipeProbe() {
    char assembled[64] = {};
    std::memcpy(assembled, kProbeFirstHalf.data(), kProbeFirstHalf.size());
    std::memcpy(assembled + kProbeFirstHalf.size(), kProbeSecondHalf.data(), kProbeSecondHalf.size());
    probe_marker_size = kProbeFirstHalf.size() + kProbeSecondHalf.size();
    std::memcpy(probe_marker, assembled, probe_marker_size);
    probe_hits.store(0);
    probe_armed.store(true, std::memory_order_release);
  }
  ~WipeProbe() { probe_armed.store(false, std::memory_order_release); }
  int hits() const { return probe_hits.load(); }
  // The marker as a secret holder's input, from a stack buffer.
  brisel::SecretString secret() const { return brisel::SecretString(std::string_view(probe_marker, probe_marker_size)); }
  brisel::SecretBytes secret_bytes() const {
    return brisel::SecretBytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(probe_marker), probe_marker_size));
  }
};

}  // namespace

// The program's allocation functions (every unaligned form, so each pair matches): malloc and free,
// with the probe before each free.
void* operator new(std::size_t n) { return probe_allocate(n); }
void* operator new[](std::size_t n) { return probe_allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p, const std::nothrow_t&) noexcept {
  probe_block(p);
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  probe_block(p);
  std::free(p);
}
void operator delete(void* p) noexcept {
  probe_block(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  probe_block(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  probe_block(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  probe_block(p);
  std::free(p);
}

namespace zantle {
namespace {

TEST(WipeProbe, APlainBufferHoldingTheMarkerIsFound) {
  WipeProbe probe;
  auto* plain = new char[64];
  std::memcpy(plain, probe_marker, probe_marker_size);
  delete[] plain;
  EXPECT_EQ(probe.hits(), 1);
  // A secret holder wipes before it frees.
  { brisel::SecretString held = probe.secret(); }
  EXPECT_EQ(probe.hits(), 1);
}

TEST(WipeProbe, AClosedQueueLeavesNoKeyBytes) {
  WipeProbe probe;
  {
    auto queue = std::make_shared<BackendQueue>();
    command::PublishRoster roster;
    roster.identity_id = "ZZZ0-identity";
    roster.root_keypair = probe.secret();
    roster.roster_record_key = probe.secret();
    ASSERT_TRUE(backend_queue_push(*queue, BackendCommand(std::move(roster))));
    command::PublishSnapshot snapshot;
    snapshot.identity_id = "ZZZ0-identity";
    snapshot.device_id = "ZZZ0-device";
    snapshot.device_keypair = probe.secret();
    snapshot.sync_key = probe.secret_bytes();
    ASSERT_TRUE(backend_queue_push(*queue, BackendCommand(std::move(snapshot))));
    close_backend_queue(*queue);
    // A push after the close is refused; its command goes with the refusal.
    command::PublishRoster late;
    late.root_keypair = probe.secret();
    EXPECT_FALSE(backend_queue_push(*queue, BackendCommand(std::move(late))));
  }
  EXPECT_EQ(probe.hits(), 0);
}

// A piece of a received file on its way from the broker to the save handler: the answer's text is
// written and read without leaving a copy of the file text in memory given back on the way.
TEST(WipeProbe, AFileReadAnswerLeavesNoCopyOfItsText) {
  WipeProbe probe;
  {
    nlohmann::json answer{{"ok", true}, {"eof", true}, {"name", "ZZZ0.bin"}, {"size", 49152}, {"data_b64", ""}};
    auto& data = answer["data_b64"].get_ref<std::string&>();
    data.resize(65536, 'A');  // the text of a whole piece, the marker near its start
    std::memcpy(data.data() + 100, probe_marker, probe_marker_size);
    auto read = desktop::read_broker_answer(attachments::broker_answer_text(answer));
    ASSERT_TRUE(read) << read.error();
    const auto text = read->data();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 65536u);
    EXPECT_EQ(text->substr(100, probe_marker_size), std::string_view(probe_marker, probe_marker_size));
    EXPECT_TRUE(read->fields["eof"].get<bool>());
    EXPECT_EQ(read->fields["name"], "ZZZ0.bin");
  }
  EXPECT_EQ(probe.hits(), 0);
}

boost::asio::awaitable<brisel::Result<int, std::string>> wipe_probe_long_operation(brisel::SecretString key,
                                                                                    std::latch* started) {
  started->count_down();
  co_await brisel::sleep(60'000);
  co_return static_cast<int>(key.size());
}

TEST(WipeProbe, AJobDroppedAtItsTimeLimitLeavesNoKeyBytes) {
  WipeProbe probe;
  {
    brisel::Runtime runtime(1);
    auto limit = std::make_shared<brisel::StopSource>();
    std::latch started(1);
    BackendJob job{"ZZZ0 probe job", kNodeJobLimit, std::make_shared<std::atomic<bool>>(false),
                   [limit](std::chrono::seconds) { return limit->token(); }};
    auto result = std::async(std::launch::async, [&] {
      return runtime.block_on(run_backend_job<int>(job, wipe_probe_long_operation(probe.secret(), &started)));
    });
    started.wait();
    *limit = brisel::StopSource();  // the time limit passes
    auto done = result.get();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), job_timed_out_text("ZZZ0 probe job", kNodeJobLimit));
  }
  EXPECT_EQ(probe.hits(), 0);
}

// A publication under a saved reader key: the job checks the opened record against the key and
// answers with it; only the answer, wiped here, holds its text when the job is done.
TEST(WipeProbe, ARosterPublishedUnderItsSavedReaderKeyLeavesNoKeyText) {
  WipeProbe probe;
  {
    brisel::Runtime runtime(2);
    brisel::testing::TestNode node;
    auto api = runtime.block_on(brisel::api_startup_with(
        node.update_callback(), brisel::testing::test_node_config("ZZZ0-probe", "ZZZ0-probe"), node.components()));
    ASSERT_TRUE(api) << api.error().to_string();
    auto identity = identity_testing::new_identity();
    auto body = identity_testing::body_of(identity, {identity_testing::entry_of(identity)}, 1);
    auto roster = sign_device_roster(identity.identity_keypair.view(), body);
    ASSERT_TRUE(roster) << roster.error();
    // A reader key whose text begins with the marker (43 symbols, the last one's spare bits zero).
    char key_text[43];
    std::memcpy(key_text, probe_marker, probe_marker_size);
    std::memset(key_text + probe_marker_size, 'A', sizeof key_text - probe_marker_size);
    command::PublishRoster job{identity.identity_id, identity.identity_keypair.clone(),
                               brisel::SecretString(std::string_view(key_text, sizeof key_text)), *roster};
    brisel::secure_wipe(key_text, sizeof key_text);
    const mailbox::JobContext context{*api,
                                      runtime.executor(),
                                      nullptr,
                                      mailbox::RecordLockTable::create(),
                                      mailbox::system_unix_clock,
                                      mailbox::identity_roster_checks(),
                                      {}};
    auto published = runtime.block_on(publish_roster_record(context, job));
    ASSERT_TRUE(published) << published.error();
    EXPECT_EQ(published->size(), 43u);
    brisel::secure_wipe(published->data(), published->size());
    runtime.block_on(api->shutdown());
  }
  EXPECT_EQ(probe.hits(), 0);
}

}  // namespace
}  // namespace zantle
