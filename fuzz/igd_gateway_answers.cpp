// libFuzzer target: what any host on the LAN can send the gateway client. The first byte picks:
//  0: the readers alone on the rest (SSDP location header, location URL, XML descriptions, the
//     service list and control schema, decimal codes);
//  1: a whole discovery: the rest is an SSDP answer and then the HTTP answers (status line, headers,
//     body) a loopback gateway gives in turn, separated by "\n====\n"; "$PORT" in the SSDP answer
//     becomes the gateway's port;
//  2: the SOAP actions (external address, port mappings) against the same loopback gateway, the
//     rest being its HTTP answers.
// The network parts run in a network namespace of the program's own (root only), so that neither a
// location nor a redirect can reach anything but this program's loopback gateway.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brisel-tools/src/igd/gateway.hpp"
#include "brisel-tools/src/igd/igd.hpp"
#include "brisel-tools/src/igd/location.hpp"
#include "brisel-tools/src/igd/search.hpp"
#include "brisel-tools/src/igd/xml.hpp"

namespace fuzz_igd_gateway_answers {
namespace {

bool g_isolated = false;

// A network namespace with only a loopback interface, up.
bool isolate() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  up = up && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  close(fd);
  return up;
}

std::vector<std::string_view> split(std::string_view text) {
  constexpr std::string_view kSeparator = "\n====\n";
  std::vector<std::string_view> out;
  while (out.size() < 16) {
    const auto at = text.find(kSeparator);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + kSeparator.size());
  }
  out.push_back(text);
  return out;
}

// Serves one answer per connection, in order, then closes further connections at once.
class LoopbackGateway {
 public:
  explicit LoopbackGateway(std::vector<std::string_view> answers) : answers_(std::move(answers)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackGateway() {
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    for (std::size_t next = 0;; ++next) {
      const int conn = accept(listener_, nullptr, nullptr);
      if (conn < 0) return;
      if (next < answers_.size()) {
        read_request(conn);
        const auto answer = answers_[next];
        std::size_t sent = 0;
        while (sent < answer.size()) {
          const auto n = send(conn, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        shutdown(conn, SHUT_WR);
        drain(conn);
      }
      // A reset, so that neither side keeps the connection in TIME_WAIT.
      linger hard{1, 0};
      setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      close(conn);
    }
  }
  // The request head and as much body as arrives within a short wait; its content does not matter.
  static void read_request(int conn) {
    std::string seen;
    char buf[4096];
    pollfd p{conn, POLLIN, 0};
    while (seen.find("\r\n\r\n") == std::string::npos && seen.size() < 65536 && poll(&p, 1, 1000) > 0) {
      const auto n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    while (poll(&p, 1, 5) > 0) {
      if (recv(conn, buf, sizeof buf, 0) <= 0) return;
    }
  }
  static void drain(int conn) {
    char buf[4096];
    pollfd p{conn, POLLIN, 0};
    while (poll(&p, 1, 2000) > 0) {
      if (recv(conn, buf, sizeof buf, 0) <= 0) return;
    }
  }

  std::vector<std::string_view> answers_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

void readers(std::string_view text) {
  if (auto location = brisel::ssdp_location_header(text)) (void)brisel::parse_igd_location(*location);
  (void)brisel::parse_igd_location(text);
  (void)brisel::parse_igd_u16(text.substr(0, 16));
  auto root = brisel::parse_xml_document(text);
  if (!root) return;
  (void)brisel::find_connection_service(*root);
  (void)brisel::read_control_schema(*root);
  if (const auto* body = brisel::find_child(*root, "Body")) (void)brisel::find_child_text(*body, "Fault");
}

void discovery(std::string_view text) {
  auto pieces = split(text);
  std::string ssdp(pieces.front());
  pieces.erase(pieces.begin());
  LoopbackGateway gateway(std::move(pieces));
  if (gateway.port() == 0) return;
  for (auto at = ssdp.find("$PORT"); at != std::string::npos; at = ssdp.find("$PORT", at)) {
    ssdp.replace(at, 5, std::to_string(gateway.port()));
  }
  // Only this program's gateway is asked; a location elsewhere is read, not followed.
  auto location_text = brisel::ssdp_location_header(ssdp);
  if (!location_text) return;
  auto location = brisel::parse_igd_location(*location_text);
  if (!location || !location->address.address().is_loopback() || location->address.port() != gateway.port()) return;
  (void)brisel::gateway_from_ssdp_response(ssdp);
}

void actions(std::string_view text) {
  LoopbackGateway server(split(text));
  if (server.port() == 0) return;
  brisel::IgdGateway gateway;
  gateway.address = {boost::asio::ip::address_v4::loopback(), server.port()};
  gateway.control_path = "/ctl";
  gateway.control_schema = {{"AddAnyPortMapping", {"NewProtocol", "NewExternalPort"}},
                            {"DeletePortMapping", {"NewProtocol", "NewExternalPort"}}};
  const boost::asio::ip::tcp::endpoint local{boost::asio::ip::address_v4::loopback(), 4000};
  (void)brisel::get_external_ip_address(gateway);
  (void)brisel::add_any_port_mapping(gateway, brisel::IgdProtocol::UDP, local, 60, "ZZZ0");
  gateway.control_schema.erase("AddAnyPortMapping");
  gateway.control_schema["AddPortMapping"] = {"NewProtocol", "NewExternalPort"};
  (void)brisel::add_any_port_mapping(gateway, brisel::IgdProtocol::TCP, local, 60, "ZZZ0");
  (void)brisel::delete_port_mapping(gateway, brisel::IgdProtocol::TCP, 4000);
}

}  // namespace
}  // namespace fuzz_igd_gateway_answers

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_igd_gateway_answers::g_isolated = fuzz_igd_gateway_answers::isolate();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_igd_gateway_answers;
  if (size == 0 || size > 32768) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: readers(rest); break;
    case 1:
      if (g_isolated) discovery(rest); else readers(rest);
      break;
    default:
      if (g_isolated) actions(rest); else readers(rest);
      break;
  }
  return 0;
}
