#include "brisel-tools/src/network_interfaces/adapters.hpp"

// The netlink walking macros compare the kernel's unsigned lengths with int counters.
#pragma GCC diagnostic ignored "-Wsign-compare"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

namespace brisel {
namespace {

struct AddressFlags {
  std::uint32_t flags = 0;
  std::optional<std::uint32_t> valid_lifetime_s;  // nothing: infinite
};

// Per (interface index, address bytes): the kernel's address flags and valid lifetime.
std::map<std::pair<unsigned, std::string>, AddressFlags> read_address_flags() {
  std::map<std::pair<unsigned, std::string>, AddressFlags> out;
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return out;
  struct {
    nlmsghdr nh;
    ifaddrmsg ifa;
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  req.nh.nlmsg_type = RTM_GETADDR;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  req.ifa.ifa_family = AF_UNSPEC;
  if (::send(fd, &req, req.nh.nlmsg_len, 0) < 0) {
    ::close(fd);
    return out;
  }
  std::vector<char> buf(64 * 1024);
  bool done = false;
  while (!done) {
    const auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    int len = static_cast<int>(n);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
      if (nh->nlmsg_type == NLMSG_DONE || nh->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (nh->nlmsg_type != RTM_NEWADDR) continue;
      auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(nh));
      AddressFlags f;
      f.flags = ifa->ifa_flags;
      std::string addr;
      int alen = static_cast<int>(IFA_PAYLOAD(nh));
      for (auto* rta = IFA_RTA(ifa); RTA_OK(rta, alen); rta = RTA_NEXT(rta, alen)) {
        if (rta->rta_type == IFA_ADDRESS && addr.empty()) {
          addr.assign(static_cast<const char*>(RTA_DATA(rta)), RTA_PAYLOAD(rta));
        } else if (rta->rta_type == IFA_LOCAL) {
          addr.assign(static_cast<const char*>(RTA_DATA(rta)), RTA_PAYLOAD(rta));  // the own address on p2p links
        } else if (rta->rta_type == IFA_FLAGS && RTA_PAYLOAD(rta) >= sizeof(std::uint32_t)) {
          std::memcpy(&f.flags, RTA_DATA(rta), sizeof(std::uint32_t));
        } else if (rta->rta_type == IFA_CACHEINFO && RTA_PAYLOAD(rta) >= sizeof(ifa_cacheinfo)) {
          ifa_cacheinfo ci{};
          std::memcpy(&ci, RTA_DATA(rta), sizeof ci);
          if (ci.ifa_valid != 0xFFFFFFFFu) f.valid_lifetime_s = ci.ifa_valid;
        }
      }
      out[{ifa->ifa_index, addr}] = f;
    }
  }
  ::close(fd);
  return out;
}

// Default-route gateways per interface name from the kernel's routing tables.
std::map<std::string, std::vector<IpAddr>> read_gateways() {
  std::map<std::string, std::vector<IpAddr>> out;
  // The routing tables of the calling thread's network namespace.
  std::ifstream v4("/proc/thread-self/net/route");
  std::string line;
  std::getline(v4, line);  // header
  while (std::getline(v4, line)) {
    std::istringstream s(line);
    std::string iface, dest, gateway;
    unsigned flags = 0;
    if (!(s >> iface >> dest >> gateway >> std::hex >> flags)) continue;
    if (dest != "00000000" || !(flags & 0x2)) continue;  // default route with a gateway
    const auto raw = static_cast<std::uint32_t>(std::stoul(gateway, nullptr, 16));
    Ipv4Addr::bytes_type b{};
    std::memcpy(b.data(), &raw, 4);  // the file holds the address in network order as read
    out[iface].push_back(Ipv4Addr(b));
  }
  std::ifstream v6("/proc/thread-self/net/ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream s(line);
    std::string dest, dest_len, src, src_len, next_hop, metric, refs, use, flags, iface;
    if (!(s >> dest >> dest_len >> src >> src_len >> next_hop >> metric >> refs >> use >> flags >> iface)) continue;
    if (dest != std::string(32, '0') || dest_len != "00" || next_hop == std::string(32, '0')) continue;
    Ipv6Addr::bytes_type b{};
    for (std::size_t i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(std::stoul(next_hop.substr(i * 2, 2), nullptr, 16));
    out[iface].push_back(Ipv6Addr(b));
  }
  return out;
}

}  // namespace

IoResult<std::vector<AdapterAddresses>> read_adapter_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(IoError::from_errno(errno));
  const auto flags = read_address_flags();
  auto gateways = read_gateways();
  const auto now_s = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());

  std::vector<AdapterAddresses> out;
  auto adapter = [&](const ifaddrs* ifa) -> AdapterAddresses& {
    for (auto& a : out) {
      if (a.name == ifa->ifa_name) return a;
    }
    AdapterAddresses a;
    a.name = ifa->ifa_name;
    a.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    a.running = (ifa->ifa_flags & IFF_RUNNING) != 0;
    a.point_to_point = (ifa->ifa_flags & IFF_POINTOPOINT) != 0;
    a.gateways = gateways[a.name];
    out.push_back(std::move(a));
    return out.back();
  };
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    AdapterAddresses& a = adapter(ifa);
    const auto ip = sockaddr_ip_address(ifa->ifa_addr);
    if (!ip) continue;
    InterfaceAddressEntry entry;
    std::string key;
    if (ip->is_v4()) {
      Ifv4Addr v4{ip->to_v4(), Ipv4Addr::any(), std::nullopt};
      if (auto m = sockaddr_ip_address(ifa->ifa_netmask); m && m->is_v4()) v4.netmask = m->to_v4();
      if (ifa->ifa_flags & IFF_BROADCAST) {
        // All host bits set (what getifaddrs reports here is the address itself when no
        // broadcast address was configured).
        v4.broadcast = Ipv4Addr(v4.ip.to_uint() | ~v4.netmask.to_uint());
      }
      const auto bytes = v4.ip.to_bytes();
      key.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      entry.if_addr.value = v4;
    } else {
      Ifv6Addr v6{ip->to_v6(), Ipv6Addr::any(), std::nullopt};
      if (auto m = sockaddr_ip_address(ifa->ifa_netmask); m && m->is_v6()) v6.netmask = m->to_v6();
      const auto bytes = v6.ip.to_bytes();
      key.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      entry.if_addr.value = v6;
    }
    entry.attributes.preferred = true;
    if (auto it = flags.find({::if_nametoindex(ifa->ifa_name), key}); it != flags.end()) {
      const std::uint32_t f = it->second.flags;
      entry.attributes.temporary = (f & IFA_F_TEMPORARY) != 0;
      // Addresses the kernel did not get from configuration (router advertisements, DHCP
      // clients setting lifetimes) are not permanent.
      entry.attributes.dynamic = (f & IFA_F_PERMANENT) == 0;
      entry.attributes.preferred = (f & (IFA_F_TENTATIVE | IFA_F_DEPRECATED | IFA_F_DADFAILED)) == 0;
      if (it->second.valid_lifetime_s) entry.valid_until = now_s + *it->second.valid_lifetime_s;
    }
    a.unicast.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return out;
}

AdapterChangeWatch::AdapterChangeWatch() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Links (up, down, renamed), addresses (added, removed, flags such as tentative or deprecated)
  // and routes (the default routes give the gateways).
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

AdapterChangeWatch::~AdapterChangeWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool AdapterChangeWatch::may_have_changed() {
  if (fd_ < 0) return true;
  bool changed = std::exchange(first_, false);
  // Only whether a notice came matters, so each is read and dropped; the queue is drained so that
  // one change is reported once.
  std::array<char, 8192> buf;
  for (;;) {
    const auto n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      changed = true;
      continue;
    }
    if (n == 0) return changed;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return changed;
    // ENOBUFS: notices were dropped, so anything may have changed; any other failure leaves the
    // watch unable to tell, and it reports a change from now on.
    if (n < 0 && errno == ENOBUFS) return true;
    ::close(fd_);
    fd_ = -1;
    return true;
  }
}

std::function<bool()> watched_adapter_changes() {
  struct Held {
    std::mutex mutex;
    std::optional<AdapterChangeWatch> watch;
  };
  auto held = std::make_shared<Held>();
  return [held] {
    std::lock_guard lock(held->mutex);
    if (!held->watch) held->watch.emplace();
    return held->watch->may_have_changed();
  };
}

std::map<std::string, HostInterface> host_interfaces_of(const std::vector<AdapterAddresses>& adapters) {
  std::map<std::string, HostInterface> out;
  for (const auto& a : adapters) {
    out[a.name] = HostInterface{a.name, a.loopback, a.running, a.point_to_point, a.unicast};
  }
  return out;
}

}  // namespace brisel
