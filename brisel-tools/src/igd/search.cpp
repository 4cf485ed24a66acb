/*
 * Finds a UPnP internet gateway by multicast and reads what a client needs to call its connection
 * service. search_igd_gateway sends one SSDP request, then takes answers one at a time until one
 * leads to a usable gateway. An answer's location header gives the address and path of the device
 * description; that XML names the service's SCPD and control paths, and the SCPD gives the input
 * names of its actions. An answer that fails at some step is skipped and the next one awaited,
 * while socket errors and a timeout end the search.
 */
#include "brisel-tools/src/igd/search.hpp"

#include <array>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "brisel-tools/src/igd/http.hpp"
#include "brisel-tools/src/igd/location.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/utf8.hpp"

namespace brisel {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::string_view kSearchTarget = "brisel_tools::igd";

// Folds only A to Z by hand, so the result does not depend on the locale and bytes outside ASCII
// must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<IgdConnectionService> find_service_in(const XmlElement& element, std::size_t depth) {
  // The document root enters at depth 0 and each nested device adds one, so depth 16 is still
  // searched and 17 is not. This bounds the recursion however the description is nested.
  if (depth > kIgdMaxDeviceDepth) return std::nullopt;
  if (const XmlElement* services = find_child(element, "serviceList")) {
    for (const auto& service : services->children) {
      if (service.name != "service") continue;
      const auto type = find_child_text(service, "serviceType");
      if (!type) continue;
      if (*type == "urn:schemas-upnp-org:service:WANIPConnection:1" ||
          *type == "urn:schemas-upnp-org:service:WANIPConnection:2" ||
          *type == "urn:schemas-upnp-org:service:WANPPPConnection:1") {
        auto scpd = find_child_text(service, "SCPDURL");
        auto control = find_child_text(service, "controlURL");
        // A matching service without both URLs gives up on this element, nested devices included.
        // A caller looping over a deviceList still goes on to the next device.
        if (!scpd || !control) return std::nullopt;
        return IgdConnectionService{std::move(*scpd), std::move(*control)};
      }
    }
  }
  if (const XmlElement* devices = find_child(element, "deviceList")) {
    for (const auto& device : devices->children) {
      if (device.name != "device") continue;
      if (auto found = find_service_in(device, depth + 1)) return found;
    }
  }
  // Reached when neither list gave a result. The root element of a description holds its device
  // directly instead of in a deviceList, so the search normally starts through this step.
  if (const XmlElement* device = find_child(element, "device")) return find_service_in(*device, depth + 1);
  return std::nullopt;
}

}  // namespace

IgdSearchOptions IgdSearchOptions::ipv4(std::uint64_t timeout_ms) {
  // Local port 0 lets the system pick a free port; devices send their answers back to it. The
  // target is the IPv4 multicast group and port of SSDP.
  return IgdSearchOptions{udp::endpoint(asio::ip::address_v4::any(), 0),
                          udp::endpoint(asio::ip::make_address_v4("239.255.255.250"), 1900),
                          std::chrono::milliseconds(timeout_ms)};
}

IgdSearchOptions IgdSearchOptions::ipv6(std::uint64_t timeout_ms, unsigned scope_index) {
  static constexpr std::array<const char*, 4> kTargets = {"FF02::C", "FF03::C", "FF04::C", "FF05::C"};
  // The index picks the multicast scope, from link-local (0) to site-local (3). Larger values are
  // clamped, so 7 also gives FF05::C.
  const char* target = kTargets[std::min<std::size_t>(scope_index, kTargets.size() - 1)];
  return IgdSearchOptions{udp::endpoint(asio::ip::address_v6::any(), 0),
                          udp::endpoint(asio::ip::make_address_v6(target), 1900),
                          std::chrono::milliseconds(timeout_ms)};
}

std::string_view igd_protocol_name(IgdProtocol protocol) { return protocol == IgdProtocol::TCP ? "TCP" : "UDP"; }

std::string ssdp_search_request(const udp::endpoint& target) {
  // An IPv6 address needs brackets so that its own colons stay apart from the one before the port,
  // as in "[ff02::c]:1900".
  const std::string address = target.address().is_v6()
                                  ? fmt::format("[{}]:{}", target.address().to_v6().to_string(), target.port())
                                  : fmt::format("{}:{}", target.address().to_string(), target.port());
  // MX lets a device delay its answer by up to 3 seconds, so a shorter timeout can miss late ones.
  // The empty line at the end closes the request.
  return "M-SEARCH * HTTP/1.1\r\n"
         "Host:" + address + "\r\n"
         "ST:urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
         "Man:\"ssdp:discover\"\r\n"
         "MX:3\r\n\r\n";
}

Result<std::string, IgdError> http_get(const asio::ip::tcp::endpoint& address, std::string_view path) {
  IgdHttpRequest request;
  request.address = address;
  request.path = std::string(path);
  auto response = igd_http_request(request);
  if (!response) return std::unexpected(IgdError::http(response.error()));
  // A redirect status that gets this far counts as a failure too.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(IgdError::http(fmt::format("http status {}", response->status)));
  }
  return std::move(response->body);
}

Result<std::string, std::string> ssdp_location_header(std::string_view response) {
  std::size_t start = 0;
  // Lines are split at '\n' and one '\r' is dropped, so both line endings work. Text ending in
  // '\n' leaves start equal to the size: the last line is then empty, find returns npos and the
  // loop ends.
  while (start <= response.size()) {
    auto end = response.find('\n', start);
    std::string_view line = response.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Splits at the first colon only, so the colons of the URL stay in the value. A status line
    // without a colon is passed over.
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      if (ascii_iequals(trim_ascii(line.substr(0, colon)), "location")) {
        return std::string(trim_ascii(line.substr(colon + 1)));
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::unexpected(std::string("no location header"));
}

std::optional<IgdConnectionService> find_connection_service(const XmlElement& root) {
  return find_service_in(root, 0);
}

Result<std::map<std::string, std::vector<std::string>>, IgdError> read_control_schema(const XmlElement& scpd_root) {
  const XmlElement* actions = find_child(scpd_root, "actionList");
  if (actions == nullptr) return std::unexpected(IgdError::parse("no actionList in scpd"));
  // An action without inputs gets an empty list, which keeps it distinct from an unknown action.
  // Names keep the order of the document, and a repeated action name replaces the earlier entry.
  std::map<std::string, std::vector<std::string>> schema;
  for (const auto& action : actions->children) {
    if (action.name != "action") continue;
    auto name = find_child_text(action, "name");
    if (!name) continue;
    std::vector<std::string> inputs;
    if (const XmlElement* args = find_child(action, "argumentList")) {
      for (const auto& arg : args->children) {
        if (arg.name != "argument") continue;
        // A missing direction compares unequal to "in", so such an argument is left out just like
        // an output.
        if (find_child_text(arg, "direction") != std::optional<std::string>("in")) continue;
        if (auto arg_name = find_child_text(arg, "name")) inputs.push_back(std::move(*arg_name));
      }
    }
    schema[*name] = std::move(inputs);
  }
  return schema;
}

// Works from the response text alone and does not know who sent it, so the caller must compare the
// location host with the responder first. The SCPD is fetched from the same address as the
// description; the control path is only stored.
Result<IgdGateway, IgdError> gateway_from_ssdp_response(std::string_view response) {
  auto location_text = ssdp_location_header(response);
  if (!location_text) return std::unexpected(IgdError::parse(location_text.error()));
  auto location = parse_igd_location(*location_text);
  if (!location) return std::unexpected(IgdError::parse(location.error()));

  IgdGateway gateway;
  gateway.address = location->address;
  gateway.description_path = location->path;
  auto description = http_get(gateway.address, gateway.description_path);
  if (!description) return std::unexpected(std::move(description.error()));
  // parse_xml_document hands the text to pugixml as UTF-8, so the encoding is checked before it.
  if (!is_valid_utf8(*description)) return std::unexpected(IgdError::parse("description not utf-8"));
  auto root = parse_xml_document(*description);
  if (!root) return std::unexpected(std::move(root.error()));
  auto service = find_connection_service(*root);
  if (!service) return std::unexpected(IgdError::parse("no connection service in device description"));
  gateway.scpd_path = std::move(service->scpd_path);
  gateway.control_path = std::move(service->control_path);

  auto scpd = http_get(gateway.address, gateway.scpd_path);
  if (!scpd) return std::unexpected(std::move(scpd.error()));
  if (!is_valid_utf8(*scpd)) return std::unexpected(IgdError::parse("scpd not utf-8"));
  auto scpd_root = parse_xml_document(*scpd);
  if (!scpd_root) return std::unexpected(std::move(scpd_root.error()));
  auto schema = read_control_schema(*scpd_root);
  if (!schema) return std::unexpected(std::move(schema.error()));
  gateway.control_schema = std::move(*schema);
  return gateway;
}

// Blocks until a gateway is found or the search gives up. The timeout applies to each wait, not to
// the whole: with 1000 ms and 32 datagrams the waits alone can take close to 32 seconds, and the
// HTTP requests come on top.
Result<IgdGateway, IgdError> search_igd_gateway(const IgdSearchOptions& options) {
  asio::io_context ioc;
  udp::socket socket(ioc);
  boost::system::error_code ec;
  socket.open(options.bind_address.protocol(), ec);
  // Binding is tried only after a successful open, so ec holds the first failure of the two.
  if (!ec) socket.bind(options.bind_address, ec);
  if (ec) return std::unexpected(IgdError::plain(ec.message()));

  const std::string request = ssdp_search_request(options.target);
  socket.send_to(asio::buffer(request), options.target, 0, ec);
  if (ec) return std::unexpected(IgdError::plain("ssdp send failed: " + ec.message()));

  std::array<char, kSsdpMaxDatagram> datagram{};
  for (std::size_t responses = 0;; ++responses) {
    // Skipped datagrams count as well, since every continue passes through the increment.
    if (responses == kSsdpMaxResponses) {
      return std::unexpected(IgdError::plain(fmt::format("no gateway found: no usable response among the first {}", responses)));
    }
    // One wait for one datagram, with the full timeout each time.
    std::optional<boost::system::error_code> received;
    std::size_t length = 0;
    udp::endpoint from;
    asio::steady_timer timer(ioc, options.timeout);
    // The two handlers end each other: a datagram cancels the timer, and an expired timer cancels
    // the receive. Both capture locals of this pass by reference, which holds because run()
    // returns only after both have completed.
    socket.async_receive_from(asio::buffer(datagram), from, [&](const boost::system::error_code& e, std::size_t n) {
      received = e;
      length = n;
      timer.cancel();
    });
    timer.async_wait([&](const boost::system::error_code& e) {
      // A cancelled timer arrives here with an error set and must leave the socket alone.
      if (!e) socket.cancel();
    });
    // run() leaves the context stopped once its work is done; without a restart the next pass
    // would return at once with nothing received.
    ioc.restart();
    ioc.run();
    // The receive aborted by the timer is reported as a timeout; other errors keep their own text.
    if (!received || *received) {
      const auto error = (!received || *received == asio::error::operation_aborted)
                             ? std::make_error_code(std::errc::timed_out).message()
                             : received->message();
      return std::unexpected(IgdError::plain("no gateway found: " + error));
    }
    const std::string_view response(datagram.data(), length);
    if (!is_valid_utf8(response)) continue;
    auto location = ssdp_location_header(response);
    if (!location) {
      BRISEL_DEBUG(kSearchTarget, "ssdp response skipped: {}", IgdError::parse(location.error()).text);
      continue;
    }
    auto parsed = parse_igd_location(*location);
    if (!parsed) {
      BRISEL_DEBUG(kSearchTarget, "ssdp response skipped: {}", IgdError::parse(parsed.error()).text);
      continue;
    }
    // Any host on the link can answer a search: a description elsewhere than the answering host
    // would aim this node's requests at a third party.
    if (!igd_same_host(parsed->address.address(), from.address())) {
      BRISEL_DEBUG(kSearchTarget, "ssdp response skipped: location host {} is not the responder {}",
                   parsed->address.address().to_string(), from.address().to_string());
      continue;
    }
    auto gateway = gateway_from_ssdp_response(response);
    if (gateway) return gateway;
    BRISEL_DEBUG(kSearchTarget, "gateway description skipped: {}", gateway.error().text);
  }
}

}  // namespace brisel
