// libFuzzer over what a bootstrap server sends back to a direct bootstrap request: the first byte
// picks version 0 (a JSON array of peer infos) or version 1 (records and peers), the rest is the
// reply. Version 1 records are parsed offline and every signature refused, so the record texts, the
// reply's JSON and the matching of records to peers all see the input. Nothing may crash or read
// out of bounds; a bad reply is an error or an empty list.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "brisel-core/src/network_manager/bootstrap/direct_bootstrap.hpp"

namespace fuzz_bootstrap_direct_replies {

namespace {

brisel::DialInfoConverter offline_converter() {
  return brisel::DialInfoConverter([](const std::string&) -> brisel::Result<std::vector<brisel::SocketAddress>, std::string> {
    return brisel::Err(std::string("offline"));
  });
}

brisel::APIResult<std::optional<brisel::PublicKeyGroup>> refuse_all(const std::vector<brisel::PublicKey>&, brisel::ByteView,
                                                                   const std::vector<brisel::Signature>&) {
  return std::optional<brisel::PublicKeyGroup>();
}

boost::asio::awaitable<void> run_one(bool v1, brisel::Bytes reply) {
  brisel::DirectBootstrapHooks hooks;
  hooks.v1 = v1;
  hooks.send_recv = [reply](brisel::DialInfo, brisel::Bytes, std::uint32_t)
      -> boost::asio::awaitable<brisel::Result<brisel::NetworkResult<brisel::Bytes>, brisel::NetworkError>> {
    co_return brisel::NetworkResult<brisel::Bytes>::value(reply);
  };
  hooks.process_records = [](std::vector<std::string> texts)
      -> boost::asio::awaitable<brisel::Result<std::vector<brisel::BootstrapRecord>, std::string>> {
    const brisel::PublicKey key{brisel::CRYPTO_KIND_BRS0, brisel::BarePublicKey(brisel::Bytes(32, 7))};
    co_return brisel::process_bootstrap_records_v1(offline_converter(), texts, {key}, refuse_all);
  };
  hooks.records_to_peers = [](std::vector<brisel::BootstrapRecord> records, const std::vector<brisel::PeerInfoPtr>& peers) {
    return brisel::boot_v1_records_to_peer_infos(
        std::move(records), peers, [](const brisel::PublicKeyGroup&) { return false; },
        [](const brisel::BootstrapRecord&) { return brisel::PeerInfoPtr{}; });
  };
  const brisel::DialInfo server = brisel::DialInfoUDP{brisel::SocketAddress{*brisel::Address::parse_ipv4("11.0.0.1"), 5150}};
  (void)co_await brisel::direct_bootstrap(server, std::move(hooks));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, run_one((data[0] & 1) != 0, brisel::Bytes(data + 1, data + size)), boost::asio::detached);
  io.run();
  return 0;
}

}  // namespace fuzz_bootstrap_direct_replies
