// brisel_hostile_node: the hostile peer of the end-to-end churn scenario. From inside its own test
// namespace (--netns, under `ip netns exec`) it sends every target node (--target KEY,ADDRESS, one
// per address it listens on, port --port) a bounded set of bad traffic, over UDP and TCP:
//   random    datagrams and TCP streams of random bytes, and fragment frames with random content
//   oversized a 65,507-byte datagram, fragments announcing more than they carry, a TCP frame header
//             over the length limit and a largest frame cut off in the middle
//   forged    well-formed RPC questions in envelopes whose signature does not hold: signed by this
//             program but naming another node as the sender, or with a flipped signature byte
//   replayed  one valid question envelope sent to its node again and again, and to every other node
//   garbage   valid envelopes from this program whose bodies are random bytes or truncated RPCs
// It writes "sent <kind> <count>" lines and ends with "done <total>"; it never waits on an answer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/crypto/compression.hpp"
#include "brisel-core/src/crypto/envelope/envelope.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/operation.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/assembly_buffer.hpp"

namespace {

using brisel::Bytes;

struct HostileTarget {
  brisel::PublicKey key;
  std::string address;
};

struct HostileArgs {
  std::string netns;
  std::vector<HostileTarget> targets;
  std::uint16_t port = 5150;
  int rounds = 2;
};

bool hostile_in_named_namespace(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
  struct stat mine {}, named {};
  if (::stat("/proc/self/ns/net", &mine) != 0 || ::stat(("/run/netns/" + name).c_str(), &named) != 0) return false;
  if (mine.st_ino != named.st_ino || mine.st_dev != named.st_dev) return false;
  struct stat init {};
  return ::stat("/proc/1/ns/net", &init) != 0 || init.st_ino != mine.st_ino || init.st_dev != mine.st_dev;
}

std::optional<HostileArgs> hostile_parse(int argc, char** argv) {
  HostileArgs a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--netns") {
      a.netns = value;
    } else if (flag == "--port") {
      a.port = static_cast<std::uint16_t>(std::atoi(value.c_str()));
    } else if (flag == "--rounds") {
      a.rounds = std::max(1, std::min(20, std::atoi(value.c_str())));
    } else if (flag == "--target") {
      const auto comma = value.find(',');
      if (comma == std::string::npos) return std::nullopt;
      auto key = brisel::typed_from_text<brisel::PublicKey>(value.substr(0, comma));
      if (!key) return std::nullopt;
      a.targets.push_back({*key, value.substr(comma + 1)});
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 != 1 || a.netns.empty() || a.targets.empty() || a.port == 0) return std::nullopt;
  return a;
}

// One socket address of a target (IPv4 or IPv6 text).
struct HostilePeer {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_INET;
};

std::optional<HostilePeer> hostile_peer(const std::string& text, std::uint16_t port) {
  HostilePeer p;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&p.address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&p.address);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    p.length = sizeof(sockaddr_in);
    p.family = AF_INET;
    return p;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    p.length = sizeof(sockaddr_in6);
    p.family = AF_INET6;
    return p;
  }
  return std::nullopt;
}

class HostileSender {
 public:
  HostileSender() {
    udp4_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    udp6_ = ::socket(AF_INET6, SOCK_DGRAM, 0);
  }
  ~HostileSender() {
    if (udp4_ >= 0) ::close(udp4_);
    if (udp6_ >= 0) ::close(udp6_);
  }
  HostileSender(const HostileSender&) = delete;
  HostileSender& operator=(const HostileSender&) = delete;

  bool datagram(const HostilePeer& peer, brisel::ByteView data) {
    const int fd = peer.family == AF_INET ? udp4_ : udp6_;
    const bool ok = ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&peer.address),
                             peer.length) == static_cast<ssize_t>(data.size());
    // A short pause per datagram keeps the burst within what a socket buffer holds.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return ok;
  }
  // Sends the message as the node's own UDP framing would.
  bool framed(const HostilePeer& peer, brisel::ByteView message) {
    const auto sequence = static_cast<std::uint16_t>(++sequence_);
    bool ok = true;
    for (std::size_t offset = 0; offset < message.size(); offset += brisel::kFragmentMaxChunkLen) {
      const std::size_t n = std::min(brisel::kFragmentMaxChunkLen, message.size() - offset);
      const Bytes frame = brisel::build_fragment_frame(brisel::ByteView(message.data() + offset, n),
                                                       static_cast<std::uint16_t>(offset),
                                                       static_cast<std::uint16_t>(message.size()), sequence);
      ok = datagram(peer, frame) && ok;
    }
    return ok;
  }
  // One TCP connection that writes `data` and closes; bounded by two seconds.
  bool stream(const HostilePeer& peer, brisel::ByteView data) {
    const int fd = ::socket(peer.family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    bool ok = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer.address), peer.length) == 0 || errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int error = 0;
      socklen_t len = sizeof(error);
      if (::poll(&p, 1, 2000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
        std::size_t sent = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (sent < data.size() && std::chrono::steady_clock::now() < deadline) {
          const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
          if (n > 0) {
            sent += static_cast<std::size_t>(n);
          } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd w{fd, POLLOUT, 0};
            ::poll(&w, 1, 100);
          } else {
            break;
          }
        }
        ok = sent == data.size();
      }
    }
    ::close(fd);
    return ok;
  }

 private:
  int udp4_ = -1;
  int udp6_ = -1;
  std::uint32_t sequence_ = 0x4000;
};

class HostileNode {
 public:
  HostileNode() : keypair_(brisel::standalone_brs0().generate_keypair()), impostor_(brisel::standalone_brs0().generate_keypair()) {}

  Bytes random_bytes(std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
    return b;
  }
  std::size_t random_size(std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_); }

  // A question as a real node would encode it.
  Bytes status_question() {
    brisel::RPCQuestion q{brisel::RespondTo{brisel::RespondToSender{}}, brisel::RPCQuestionDetail{brisel::RPCOperationStatusQ{}}};
    return brisel::encode_operation_to_bytes(brisel::rpc_operation_new_question(std::move(q), brisel::SenderPeerInfo{})).value();
  }
  Bytes find_node_question(const brisel::PublicKey& near) {
    brisel::HashCoordinate coordinate{near.kind, brisel::BareHashCoordinate(near.value.view())};
    auto find = brisel::RPCOperationFindNodeQ::create(coordinate, {}).value();
    brisel::RPCQuestion q{brisel::RespondTo{brisel::RespondToSender{}}, brisel::RPCQuestionDetail{std::move(find)}};
    return brisel::encode_operation_to_bytes(brisel::rpc_operation_new_question(std::move(q), brisel::SenderPeerInfo{})).value();
  }

  // An ENV0 envelope of `body` to `recipient`. The sender named in the header is `claimed` (by
  // default this program's own key), the body is sealed and the whole signed with this program's
  // secret: naming another sender makes a forged signature.
  Bytes envelope(const brisel::PublicKey& recipient, brisel::ByteView body, const brisel::KeyPair* claimed = nullptr) {
    const auto& brs0 = brisel::standalone_brs0();
    const brisel::KeyPair& named = claimed ? *claimed : keypair_;
    const Bytes compressed = brisel::compress_prepend_size(body);
    const std::size_t n = compressed.size() + brisel::ENV0_MIN_ENVELOPE_SIZE;
    const brisel::Nonce nonce = brs0.random_nonce();
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    Bytes out(n, 0);
    std::copy_n(brisel::kEnvelopeMagicEnv0.bytes.begin(), 4, out.begin());
    std::copy_n(brisel::CRYPTO_KIND_BRS0.bytes.begin(), 4, out.begin() + 4);
    out[8] = static_cast<std::uint8_t>(n);
    out[9] = static_cast<std::uint8_t>(n >> 8);
    for (int i = 0; i < 8; ++i) out[10 + i] = static_cast<std::uint8_t>(now >> (8 * i));
    std::copy(nonce.bytes.begin(), nonce.bytes.end(), out.begin() + 18);
    std::copy(named.value.key.bytes.begin(), named.value.key.bytes.end(), out.begin() + 42);
    std::copy(recipient.value.bytes.begin(), recipient.value.bytes.end(), out.begin() + 74);
    auto key = brs0.compute_dh(recipient, brisel::keypair_secret_key(keypair_));
    if (!key) return out;
    (void)brs0.crypt_b2b_no_auth(compressed, std::span(out.data() + 106, compressed.size()), nonce, *key);
    (void)brs0.sign_in_place(brisel::keypair_public_key(keypair_), brisel::keypair_secret_key(keypair_), out, 0, n - 64,
                             n - 64);
    return out;
  }
  const brisel::KeyPair& impostor() const { return impostor_; }
  std::mt19937_64& rng() { return rng_; }

 private:
  brisel::KeyPair keypair_;
  brisel::KeyPair impostor_;
  std::mt19937_64 rng_{std::random_device{}()};
};

}  // namespace

int main(int argc, char** argv) {
  auto args = hostile_parse(argc, argv);
  if (!args) {
    std::fprintf(stderr,
                 "usage: brisel_hostile_node --netns NAME --target BRS0:KEY,ADDRESS [--target ...] [--port N] [--rounds N]\n");
    return 2;
  }
  if (!hostile_in_named_namespace(args->netns)) {
    std::fprintf(stderr, "brisel_hostile_node: not running in the test namespace '%s'\n", args->netns.c_str());
    return 2;
  }
  HostileNode node;
  HostileSender sender;
  // The identity the forged envelopes claim: no node may ever take it into its table.
  std::printf("impostor %s\n", brisel::typed_key_display(brisel::keypair_public_key(node.impostor())).c_str());
  std::fflush(stdout);
  std::map<std::string, std::size_t> sent;
  std::vector<std::pair<HostilePeer, const HostileTarget*>> peers;
  for (const auto& t : args->targets) {
    if (auto p = hostile_peer(t.address, args->port)) peers.emplace_back(*p, &t);
  }
  for (int round = 0; round < args->rounds; ++round) {
    for (const auto& [peer, target] : peers) {
      // random
      for (int i = 0; i < 8; ++i) sent["random"] += sender.datagram(peer, node.random_bytes(node.random_size(1, 1280)));
      for (int i = 0; i < 4; ++i) {
        Bytes frame = brisel::build_fragment_frame(node.random_bytes(node.random_size(1, 1272)), 0,
                                                   static_cast<std::uint16_t>(node.random_size(1, 65535)),
                                                   static_cast<std::uint16_t>(node.rng()()));
        sent["random"] += sender.datagram(peer, frame);
      }
      sent["random"] += sender.stream(peer, node.random_bytes(4096));
      // oversized
      sent["oversized"] += sender.datagram(peer, node.random_bytes(65507));
      for (int i = 0; i < 4; ++i) {
        // Offsets past the announced length, and a length the chunks never fill.
        Bytes frame = brisel::build_fragment_frame(node.random_bytes(1272), static_cast<std::uint16_t>(65000 + i), 1000,
                                                   static_cast<std::uint16_t>(node.rng()()));
        sent["oversized"] += sender.datagram(peer, frame);
        Bytes partial = brisel::build_fragment_frame(node.random_bytes(1272), static_cast<std::uint16_t>(i * 1272), 65535,
                                                     static_cast<std::uint16_t>(0x7000 + i));
        sent["oversized"] += sender.datagram(peer, partial);
      }
      {
        Bytes over = {'B', 'R', 0xff, 0xff};
        Bytes tail = node.random_bytes(8192);
        over.insert(over.end(), tail.begin(), tail.end());
        sent["oversized"] += sender.stream(peer, over);
        Bytes cut = {'B', 'R', 0xe3, 0xff};  // 65,507 announced, 30,000 sent
        Bytes part = node.random_bytes(30000);
        cut.insert(cut.end(), part.begin(), part.end());
        sent["oversized"] += sender.stream(peer, cut);
      }
      // forged
      {
        const Bytes question = node.status_question();
        sent["forged"] += sender.framed(peer, node.envelope(target->key, question, &node.impostor()));
        Bytes flipped = node.envelope(target->key, node.find_node_question(target->key));
        flipped[flipped.size() - 10] ^= 0x5a;
        sent["forged"] += sender.framed(peer, flipped);
        Bytes tampered = node.envelope(target->key, question);
        tampered[110] ^= 0x01;  // inside the sealed body, under the signature
        sent["forged"] += sender.framed(peer, tampered);
        Bytes framed = {'B', 'R', 0, 0};
        Bytes env = node.envelope(target->key, question, &node.impostor());
        framed[2] = static_cast<std::uint8_t>(env.size());
        framed[3] = static_cast<std::uint8_t>(env.size() >> 8);
        framed.insert(framed.end(), env.begin(), env.end());
        sent["forged"] += sender.stream(peer, framed);
      }
      // replayed: one valid envelope to its own node many times, and to every other node once
      {
        const Bytes valid = node.envelope(target->key, node.status_question());
        for (int i = 0; i < 10; ++i) sent["replayed"] += sender.framed(peer, valid);
        for (const auto& [other, other_target] : peers) {
          if (other_target != target) sent["replayed"] += sender.framed(other, valid);
        }
      }
      // garbage inside valid envelopes
      {
        sent["garbage"] += sender.framed(peer, node.envelope(target->key, node.random_bytes(node.random_size(1, 2000))));
        Bytes truncated = node.find_node_question(target->key);
        truncated.resize(truncated.size() / 2);
        sent["garbage"] += sender.framed(peer, node.envelope(target->key, truncated));
      }
    }
  }
  std::size_t total = 0;
  for (const auto& [kind, count] : sent) {
    std::printf("sent %s %zu\n", kind.c_str(), count);
    total += count;
  }
  std::printf("done %zu\n", total);
  std::fflush(stdout);
  return 0;
}
