// Arbitrary bytes into the receipt reader. The first byte picks the path: even: the bytes are a
// received receipt; odd: the bytes are extra data and header fields of a receipt signed by a fixed
// key, so the reader's later steps see them.
#include <cstddef>
#include <cstdint>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/receipt/receipt.hpp"

namespace fuzz_receipt_decode {

namespace {

using namespace brisel;

struct Fixture {
  BriselComponentRegistry registry{BriselStartupOptions{}};
  std::shared_ptr<Crypto> crypto;
  KeyPair maker;
  Fixture() {
    registry.register_component<Crypto>();
    crypto = registry.lookup<Crypto>();
    maker = standalone_brs0().generate_keypair();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Fixture& f = fixture();
  Bytes bytes(data + 1, data + size);
  if ((data[0] & 1) == 1) {
    // Input: 34 bytes laid over bytes 0..34 after the magic and the sender id, the rest extra data.
    if (bytes.size() > RCP0_MAX_RECEIPT_SIZE) return 0;
    const std::size_t n = std::max(bytes.size() + 64, RCP0_MIN_RECEIPT_SIZE);
    Bytes r(n, 0);
    std::copy(bytes.begin(), bytes.end(), r.begin());
    std::copy_n(kReceiptMagicRcp0.bytes.begin(), 4, r.begin());
    std::copy(f.maker.value.key.bytes.begin(), f.maker.value.key.bytes.end(), r.begin() + 34);
    (void)standalone_brs0().sign_in_place(keypair_public_key(f.maker), keypair_secret_key(f.maker), r, 0, n - 64, n - 64);
    bytes = std::move(r);
  }
  auto receipt = run(Receipt::from_signed_data(*f.crypto, bytes));
  if (receipt) {
    if (receipt->extra_data.size() > MAX_EXTRA_DATA_SIZE) __builtin_trap();
    if (receipt->extra_data.size() + RCP0_MIN_RECEIPT_SIZE != bytes.size()) __builtin_trap();
  }
  return 0;
}

}  // namespace fuzz_receipt_decode
