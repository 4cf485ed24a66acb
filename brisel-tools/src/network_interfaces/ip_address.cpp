#include "brisel-tools/src/network_interfaces/ip_address.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

namespace brisel {
namespace {

// Prefix length of a netmask that is one run of one-bits followed only by zero-bits.
template <std::size_t N>
std::optional<unsigned> prefix_length(const std::array<unsigned char, N>& mask) {
  unsigned ones = 0;
  bool zero_seen = false;
  for (unsigned char b : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool one = (b >> bit) & 1;
      if (one && zero_seen) return std::nullopt;
      if (one) {
        ++ones;
      } else {
        zero_seen = true;
      }
    }
  }
  return ones;
}

template <std::size_t N>
std::array<unsigned char, N> and_bytes(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b) {
  std::array<unsigned char, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = a[i] & b[i];
  return out;
}

}  // namespace

bool ipv4addr_is_global(const Ipv4Addr& addr) {
  const auto o = addr.to_bytes();
  const unsigned a = o[0], b = o[1], c = o[2], d = o[3];
  if (a == 192 && b == 0 && c == 0 && (d == 9 || d == 10)) return true;
  if (a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168)) return false;
  if (a == 169) return b != 254;
  if (a == 255 && b == 255 && c == 255 && d == 255) return false;
  if (a == 100) return !(b >= 64 && b <= 127);
  if (a == 192) return !((b == 0 && c == 0) || (b == 0 && c == 2));
  if (a == 198) {
    if (b == 51) return c != 100;
    return !(b == 18 || b == 19);
  }
  if (a == 203) return !(b == 0 && c == 113);
  if (a > 239) return false;
  return a != 0;
}

bool ipv6addr_is_global(const Ipv6Addr& addr) {
  const auto o = addr.to_bytes();
  if (o[0] == 0xff) return false;                                     // multicast
  if ((o[0] & 0xfe) == 0xfc) return false;                            // unique local
  if (o[0] == 0xfe && (o[1] & 0xc0) == 0x80) return false;            // link-local
  if (addr.is_loopback() || addr.is_unspecified()) return false;
  if (o[0] == 0x20 && o[1] == 0x01 && o[2] == 0x0d && o[3] == 0xb8) return false;  // documentation
  return true;
}

bool ipv4addr_in_private_range(const Ipv4Addr& addr) {
  const auto o = addr.to_bytes();
  return o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
}

bool ipaddr_is_loopback_address(const IpAddr& addr) {
  if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
  return addr.to_v6().to_bytes() == Ipv6Addr::loopback().to_bytes();
}

bool ipaddr_within_network(const IpAddr& addr, const IpAddr& network, const IpAddr& netmask) {
  if (addr.is_v4() != network.is_v4() || addr.is_v4() != netmask.is_v4()) return false;
  if (addr.is_v4()) {
    const auto m = netmask.to_v4().to_bytes();
    return and_bytes(addr.to_v4().to_bytes(), m) == and_bytes(network.to_v4().to_bytes(), m);
  }
  const auto m = netmask.to_v6().to_bytes();
  return and_bytes(addr.to_v6().to_bytes(), m) == and_bytes(network.to_v6().to_bytes(), m);
}

bool ip_address_less(const IpAddr& a, const IpAddr& b) {
  if (a.is_v4() != b.is_v4()) return a.is_v4();
  if (a.is_v4()) return a.to_v4().to_bytes() < b.to_v4().to_bytes();
  return a.to_v6().to_bytes() < b.to_v6().to_bytes();
}

IpAddr IfAddress::ip() const {
  if (const auto* v4 = std::get_if<Ifv4Addr>(&value)) return v4->ip;
  return std::get<Ifv6Addr>(value).ip;
}

IpAddr IfAddress::netmask() const {
  if (const auto* v4 = std::get_if<Ifv4Addr>(&value)) return v4->netmask;
  return std::get<Ifv6Addr>(value).netmask;
}

std::string IfAddress::to_string() const {
  std::optional<unsigned> prefix;
  std::string ip_text, mask_text;
  if (const auto* v4 = std::get_if<Ifv4Addr>(&value)) {
    prefix = prefix_length(v4->netmask.to_bytes());
    ip_text = v4->ip.to_string();
    mask_text = v4->netmask.to_string();
  } else {
    const auto& v6 = std::get<Ifv6Addr>(value);
    prefix = prefix_length(v6.netmask.to_bytes());
    ip_text = v6.ip.to_string();
    mask_text = v6.netmask.to_string();
  }
  if (prefix) return fmt::format("{}/{}", ip_text, *prefix);
  return fmt::format("{}/(invalid netmask={})", ip_text, mask_text);
}

IfAddress if_address_network(const IfAddress& address) {
  IfAddress out = address;
  if (auto* v4 = std::get_if<Ifv4Addr>(&out.value)) {
    v4->ip = Ipv4Addr(and_bytes(v4->ip.to_bytes(), v4->netmask.to_bytes()));
  } else {
    auto& v6 = std::get<Ifv6Addr>(out.value);
    v6.ip = Ipv6Addr(and_bytes(v6.ip.to_bytes(), v6.netmask.to_bytes()), v6.ip.scope_id());
  }
  return out;
}

std::optional<IpAddr> sockaddr_ip_address(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) {
    sockaddr_in s4{};
    std::memcpy(&s4, address, sizeof s4);
    Ipv4Addr::bytes_type b{};
    std::memcpy(b.data(), &s4.sin_addr, 4);
    return IpAddr(Ipv4Addr(b));
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 s6{};
    std::memcpy(&s6, address, sizeof s6);
    Ipv6Addr::bytes_type b{};
    std::memcpy(b.data(), &s6.sin6_addr, 16);
    return IpAddr(Ipv6Addr(b));
  }
  return std::nullopt;
}

void insert_sorted_address(std::vector<IpAddr>& list, const IpAddr& address) {
  list.push_back(address);
  std::stable_sort(list.begin(), list.end(), ip_address_less);
  list.erase(std::unique(list.begin(), list.end(),
                         [](const IpAddr& a, const IpAddr& b) { return !ip_address_less(a, b) && !ip_address_less(b, a); }),
             list.end());
}

}  // namespace brisel
