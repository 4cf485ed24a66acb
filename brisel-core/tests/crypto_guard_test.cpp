// The crypto guard: same results as the direct calls, placement by size, signing on the pool, and
// a runtime that keeps running while pool work is in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brisel-core/src/crypto/guard.hpp"
#include "crypto_test_support.hpp"

namespace brisel {
namespace {

namespace asio = boost::asio;

// BRS0 that records the thread each stream or signing call ran on.
class RecordingBrs0 final : public Brs0CryptoSystem {
 public:
  // Notes the calling thread and then does the real work through the base class, so results stay
  // those of the plain system while the test learns where the guard ran the call. Direct calls
  // made for comparison name `Brs0CryptoSystem::` explicitly, which skips this override and leaves
  // the recorded thread alone.
  APIResult<void> crypt_b2b_no_auth(ByteView input, std::span<std::uint8_t> output, const Nonce& nonce,
                                    const SharedSecret& secret) const override {
    record();
    return Brs0CryptoSystem::crypt_b2b_no_auth(input, output, nonce, secret);
  }
  APIResult<Signature> sign(const PublicKey& key, const SecretKey& secret, ByteView data) const override {
    record();
    return Brs0CryptoSystem::sign(key, secret, data);
  }
  // Gives the thread of the latest recorded call, or a default id that matches no running thread
  // if there was none.
  std::thread::id last_thread() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  void record() const {
    std::lock_guard lock(mutex_);
    last_ = std::this_thread::get_id();
  }
  // Needed because a pool thread may write `last_` while the test thread reads it. Both members
  // are mutable since the overridden calls are const.
  mutable std::mutex mutex_;
  mutable std::thread::id last_;
};

struct Placement {
  bool on_other_thread = false;
  bool yielded = false;
};

// Runs one guarded stream call on a one-thread io_context beside a task that only counts: the
// counter moves during the call exactly when the call gave way.
Placement guarded_crypt(const std::shared_ptr<RecordingBrs0>& system, std::size_t size, Bytes& out_bytes) {
  CryptoGuard guard(system);
  const Nonce nonce = system->random_nonce();
  const SharedSecret key = system->random_shared_secret();
  const Bytes input = system->random_bytes(size);
  out_bytes.assign(size, 0);
  asio::io_context io;
  // A plain int is enough: both coroutines run on the one thread inside `io.run()`.
  int counter = 0;
  // Starts at -1, a value the counter can't have, so a call that never finished would not count as
  // yielded.
  int seen_after = -1;
  // Spawned first, so it starts first. If the guard finishes without giving way, the counter is
  // still 0 here; if it yields, the second task has run and the counter is 1.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await guard.crypt_b2b_no_auth(input, out_bytes, nonce, key);
        EXPECT_TRUE(r);
        seen_after = counter;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ++counter;
        co_return;
      },
      asio::detached);
  // Returns when both coroutines have ended, so the locals they hold by reference outlive them.
  io.run();
  Bytes direct(size);
  // The explicit base call keeps `last_` on the guarded call. Through the override it would record
  // this thread, and `on_other_thread` would come out false for pool work too.
  EXPECT_TRUE(system->Brs0CryptoSystem::crypt_b2b_no_auth(input, direct, nonce, key));
  EXPECT_EQ(out_bytes, direct) << size;
  return Placement{system->last_thread() != std::this_thread::get_id(), seen_after == 1};
}

TEST(CryptoGuard, StreamCipherIsPlacedBySize) {
  // The sizes sit on both sides of each threshold, 1024 and 8192; the lower bound belongs to the
  // upper range.
  EXPECT_EQ(guard_dispatch_for_size(1023), GuardDispatch::Inline);
  EXPECT_EQ(guard_dispatch_for_size(1024), GuardDispatch::InlineThenYield);
  EXPECT_EQ(guard_dispatch_for_size(8191), GuardDispatch::InlineThenYield);
  EXPECT_EQ(guard_dispatch_for_size(8192), GuardDispatch::CpuPool);

  auto system = std::make_shared<RecordingBrs0>();
  Bytes out;
  struct Case {
    std::size_t size;
    bool pool;
    bool yields;
  };
  for (const Case c : {Case{1023, false, false}, Case{1024, false, true}, Case{8191, false, true}, Case{8192, true, true}}) {
    const Placement p = guarded_crypt(system, c.size, out);
    EXPECT_EQ(p.on_other_thread, c.pool) << c.size;
    // A pool hand-off also lets the other task run; only the inline forms are told apart here.
    if (!c.pool) {
      EXPECT_EQ(p.yielded, c.yields) << c.size;
    }
  }
}

TEST(CryptoGuard, SigningAlwaysRunsOnThePoolWithTheDirectResult) {
  auto system = std::make_shared<RecordingBrs0>();
  CryptoGuard guard(system);
  const KeyPair pair = system->generate_keypair();
  // An empty message is the smallest input there is. By size it would stay inline, so a different
  // thread shows that signing does not go by size.
  auto sig = crypto_test::run(guard.sign(keypair_public_key(pair), keypair_secret_key(pair), Bytes{}));
  ASSERT_TRUE(sig);
  EXPECT_NE(system->last_thread(), std::this_thread::get_id());
  // Comparing the bytes works only because the same key and message give the same signature each
  // time.
  EXPECT_EQ(*sig, system->Brs0CryptoSystem::sign(keypair_public_key(pair), keypair_secret_key(pair), Bytes{}).value());
  EXPECT_EQ(crypto_test::run(guard.verify(keypair_public_key(pair), Bytes{}, *sig)), true);
}

TEST(CryptoGuard, ErrorsAreTheDirectCallsErrors) {
  auto system = std::make_shared<Brs0CryptoSystem>();
  CryptoGuard guard(system);
  const Nonce nonce = system->random_nonce();
  const SharedSecret key = system->random_shared_secret();
  const SharedSecret wrong = system->random_shared_secret();
  // One size for each placement: 10 is inline, 5000 is inline with a yield and 20000 goes to the
  // pool.
  for (std::size_t size : {10u, 5000u, 20000u}) {
    const Bytes ct = system->encrypt_aead(Bytes(size, 3), nonce, key).value();
    auto guarded = crypto_test::run(guard.decrypt_aead(ct, nonce, wrong));
    auto direct = system->decrypt_aead(ct, nonce, wrong);
    ASSERT_FALSE(guarded);
    EXPECT_EQ(guarded.error(), direct.error()) << size;
    EXPECT_EQ(crypto_test::run(guard.decrypt_aead(ct, nonce, key)).value(), Bytes(size, 3));
    // The in-place form must give the same bytes as `encrypt_aead`. Nonce and key are reused here
    // just to make the two outputs comparable.
    Bytes in_place(size, 3);
    ASSERT_TRUE(crypto_test::run(guard.encrypt_in_place_aead(in_place, nonce, key)));
    EXPECT_EQ(in_place, ct);
  }
  EXPECT_EQ(crypto_test::run(guard.crypt_no_auth_unaligned(Bytes(5), Nonce(Bytes(3)), key)).error(),
            BriselAPIError::generic("invalid nonce length: 3 != 24"));
}

TEST(CryptoGuard, PoolWorkLeavesTheRuntimeFree) {
  auto system = std::make_shared<Brs0CryptoSystem>();
  CryptoGuard guard(system);
  const KeyPair pair = system->generate_keypair();
  // 4 MiB, so that each signature takes long enough for the ticking task to get many turns. The
  // four calls share this buffer and read from it until `io.run()` returns.
  const Bytes big(4 << 20, 1);
  asio::io_context io;
  int done = 0;
  long ticks_while_busy = 0;
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto sig = co_await guard.sign(keypair_public_key(pair), keypair_secret_key(pair), big);
          EXPECT_TRUE(sig);
          ++done;
        },
        asio::detached);
  }
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        while (done < 4) {
          ++ticks_while_busy;
          // Posting itself back to the queue gives finished signatures a chance to resume and
          // raise `done`; without it the loop would hold the only thread for good.
          co_await asio::post(ex, asio::use_awaitable);
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(done, 4);
  // The one runtime thread kept serving the ticking task while the four signatures ran elsewhere.
  EXPECT_GT(ticks_while_busy, 10);
}

}  // namespace
}  // namespace brisel
