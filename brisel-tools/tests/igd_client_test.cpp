// The UPnP client's reading rules and SOAP exchanges, against a scripted gateway on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brisel-tools/src/igd/gateway.hpp"
#include "brisel-tools/src/igd/http.hpp"
#include "brisel-tools/src/igd/igd.hpp"
#include "brisel-tools/src/igd/location.hpp"
#include "brisel-tools/src/igd/messages.hpp"
#include "brisel-tools/src/igd/search.hpp"
#include "brisel-tools/src/igd/xml.hpp"
#include "brisel-tools/src/log.hpp"

namespace brisel {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// Exercises the UPnP client from its parsers upwards: XML reading, SSDP answers and location URLs,
// device descriptions, then SOAP actions, HTTP and the whole search over loopback sockets. The
// parsers are fed plain strings. The other tests talk to a FakeGateway, whose own thread passes
// each request to a lambda from the test and records its head and body, so a test can check what
// the client sent as well as what it returned. Variables such a lambda captures by reference are
// declared before the gateway, whose destructor joins the thread using them, and are changed only
// between client calls.
TEST(IgdXml, ReaderTable) {
  struct Case {
    const char* text;
    const char* error;  // empty: parses
  };
  // An element that is never closed does not count as a root, so "<a>" gets the same error as
  // plain text. The x='>' attribute shows that a quoted '>' does not end a tag.
  const Case cases[] = {
      {"<a></b>", "parse error: mismatched close tag"},
      {"<a>", "parse error: no root element"},
      {"just text", "parse error: no root element"},
      {"</b>", "parse error: unbalanced close tag"},
      {"<", "parse error: unterminated tag"},
      {"<a></a", "parse error: unterminated close tag"},
      {"<a><b></b", "parse error: unterminated close tag"},
      {"<!-- x", "parse error: unterminated comment"},
      {"<a><![CDATA[ x", "parse error: unterminated cdata"},
      {"<?xml version=\"1.0\"?><!-- c --><a x='>'>t</a>", ""},
      {"<a>x</a>junk<", ""},  // what follows the root is ignored
      {"<a/></b>", ""},
      {"<a><b></a>", "parse error: mismatched close tag"},
  };
  for (const auto& c : cases) {
    auto r = parse_xml_document(c.text);
    if (*c.error == 0) {
      EXPECT_TRUE(r.has_value()) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().text, c.error) << c.text;
      // The code is reserved for faults reported by a gateway, so callers can tell a refusal from
      // an unreadable reply.
      EXPECT_FALSE(r.error().upnp_code.has_value());
    }
  }

  // Namespace prefixes are dropped from element names, so lookups work whatever prefix a gateway
  // chooses.
  auto env = parse_xml_document("<s:Envelope xmlns:s=\"u\"><s:Body/></s:Envelope>");
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->name, "Envelope");
  ASSERT_EQ(env->children.size(), 1u);
  EXPECT_EQ(env->children[0].name, "Body");

  // "&amp;lt;" must come out as "&lt;"; a second decoding pass would turn it into "<". Ordinary
  // text loses its surrounding spaces, while CDATA keeps them.
  auto text = parse_xml_document("<r><e>&amp;lt;</e><w>  word  </w><c><![CDATA[  kept  ]]></c></r>");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(find_child_text(*text, "e"), std::optional<std::string>("&lt;"));  // decoded once
  EXPECT_EQ(find_child(*text, "w")->text, "word");
  EXPECT_EQ(find_child(*text, "c")->text, "  kept  ");
  EXPECT_EQ(find_child_text(*text, "missing"), std::nullopt);

  // The 100 nested elements are well formed, so depth is the only ground for refusing them.
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<d>";
  for (int i = 0; i < 100; ++i) deep += "</d>";
  EXPECT_FALSE(parse_xml_document(deep).has_value());  // nesting is bounded
}

TEST(IgdSearch, LocationAndHeaders) {
  auto loc = ssdp_location_header("HTTP/1.1 200 OK\r\nST: x\r\nLOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n");
  ASSERT_TRUE(loc.has_value());
  auto parsed = parse_igd_location(*loc);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->address, tcp::endpoint(make_address("192.168.1.1"), 5000));
  EXPECT_EQ(parsed->path, "/rootDesc.xml");
  EXPECT_EQ(ssdp_location_header("HTTP/1.1 200 OK\r\nST: x\r\n").error(), "no location header");

  struct Case {
    const char* value;
    const char* address;  // empty: refused with `error`
    unsigned port;
    const char* path;
    const char* error;
  };
  // A missing port becomes 80 and a missing path becomes "/". The port may carry a plus sign, the
  // zone "%eth0" is dropped from the address, and text between "]" and the path is ignored. 65536
  // is one more than a 16-bit port can hold.
  const Case cases[] = {
      {"http://10.0.0.1", "10.0.0.1", 80, "/", ""},
      {"http://10.0.0.1:+80/x", "10.0.0.1", 80, "/x", ""},
      {"http://[fe80::1%eth0]:49152/d.xml", "fe80::1", 49152, "/d.xml", ""},
      {"http://[::1]x/p", "::1", 80, "/p", ""},
      {"https://10.0.0.1/", "", 0, "", "not an http url"},
      {"http:/", "", 0, "", "not an http url"},
      {"http://router.lan:80/", "", 0, "", "host is not an ip literal"},
      {"http://10.0.0.1:65536/", "", 0, "", "invalid port"},
      {"http://10.0.0.1:/", "", 0, "", "invalid port"},
      {"http://[::1/", "", 0, "", "unterminated ipv6 literal"},
  };
  for (const auto& c : cases) {
    auto r = parse_igd_location(c.value);
    if (*c.address) {
      ASSERT_TRUE(r.has_value()) << c.value << ": " << r.error();
      EXPECT_EQ(r->address, tcp::endpoint(make_address(c.address), static_cast<unsigned short>(c.port))) << c.value;
      EXPECT_EQ(r->path, c.path);
    } else {
      ASSERT_FALSE(r.has_value()) << c.value;
      EXPECT_EQ(r.error(), c.error) << c.value;
    }
  }

  // The request is compared byte for byte, including the missing space after each colon, the
  // quotes around ssdp:discover and the closing blank line.
  EXPECT_EQ(ssdp_search_request(IgdSearchOptions::ipv4(1).target),
            "M-SEARCH * HTTP/1.1\r\nHost:239.255.255.250:1900\r\n"
            "ST:urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nMan:\"ssdp:discover\"\r\nMX:3\r\n\r\n");
  // The second argument picks the multicast scope: 0 gives the link-local group ff02::c and 3
  // gives ff05::c. The Host header puts the IPv6 address in brackets.
  EXPECT_NE(ssdp_search_request(IgdSearchOptions::ipv6(1, 0).target).find("Host:[ff02::c]:1900\r\n"), std::string::npos);
  EXPECT_EQ(IgdSearchOptions::ipv6(1, 3).target.address(), make_address("ff05::c"));
}

TEST(IgdSearch, DescriptionReading) {
  // The wanted service sits two device levels below the root device, after a service of another
  // type, and its type has spaces around it. Finding it takes a descent through nested device
  // lists, a match on the type and trimmed text.
  auto desc = parse_xml_document(R"(<root><device><serviceList><service>
      <serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
      <SCPDURL>/common.xml</SCPDURL><controlURL>/ctl/common</controlURL></service></serviceList>
      <deviceList><device><deviceList><device><serviceList><service>
      <serviceType> urn:schemas-upnp-org:service:WANPPPConnection:1 </serviceType>
      <SCPDURL>/ppp.xml</SCPDURL><controlURL>/ctl/ppp</controlURL>
      </service></serviceList></device></deviceList></device></deviceList></device></root>)");
  ASSERT_TRUE(desc.has_value());
  auto service = find_connection_service(*desc);
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ(service->scpd_path, "/ppp.xml");
  EXPECT_EQ(service->control_path, "/ctl/ppp");

  // Only "in" arguments enter the schema, in document order, because request bodies are later
  // written in that order. The action without a name is skipped, and the one without an argument
  // list is kept with an empty list, which leaves two entries.
  auto scpd = parse_xml_document(R"(<scpd><actionList>
      <action><name>AddPortMapping</name><argumentList>
        <argument><name>NewRemoteHost</name><direction>in</direction></argument>
        <argument><name>NewExternalPort</name><direction>in</direction></argument>
        <argument><name>NewInternalPort</name><direction>out</direction></argument>
      </argumentList></action>
      <action><argumentList/></action>
      <action><name>DeletePortMapping</name></action></actionList></scpd>)");
  ASSERT_TRUE(scpd.has_value());
  auto schema = read_control_schema(*scpd);
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ(schema->size(), 2u);
  EXPECT_EQ(schema->at("AddPortMapping"), (std::vector<std::string>{"NewRemoteHost", "NewExternalPort"}));
  EXPECT_TRUE(schema->at("DeletePortMapping").empty());
  // A description without an actionList is an error, not an empty schema, which would look like a
  // gateway that supports no actions.
  EXPECT_EQ(read_control_schema(*parse_xml_document("<scpd/>")).error().text, "parse error: no actionList in scpd");
}

// A scripted HTTP gateway on 127.0.0.1: answers each request with `respond`, records them.
class FakeGateway {
 public:
  using Respond = std::function<std::pair<int, std::string>(const std::string& request_head, const std::string& body)>;

  // The zeroed port lets the kernel choose a free one, and getsockname reads it back. The socket
  // is listening before the thread starts, so a client may connect as soon as the constructor
  // returns. The thread is started in the body, when members declared after thread_, such as the
  // mutex, already exist.
  explicit FakeGateway(Respond respond) : respond_(std::move(respond)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the thread polls and accepts on fd_, so it has to be joined before the
  // descriptor is closed. An idle thread sees the flag within about 50 ms.
  ~FakeGateway() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  tcp::endpoint address() const { return tcp::endpoint(make_address("127.0.0.1"), port_); }
  // Returns a copy made under the lock, since the server thread may append while the caller is
  // still reading.
  std::vector<std::string> bodies() {
    std::lock_guard l(m_);
    return bodies_;
  }
  std::vector<std::string> heads() {
    std::lock_guard l(m_);
    return heads_;
  }

 private:
  void serve() {
    while (!stop_) {
      // The short poll timeout brings the loop back to stop_; a blocking accept would leave the
      // destructor waiting for a connection.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string data;
      char buf[4096];
      // npos means the blank line after the headers has not arrived yet, so the total request size
      // is still unknown.
      std::size_t need = std::string::npos;
      while (true) {
        const auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        const auto end = data.find("\r\n\r\n");
        // Works out the full size once. With the blank line at offset 100 and a Content-Length of
        // 20, need is 100 + 4 + 20 = 124 bytes, however the data is split between reads.
        if (end != std::string::npos && need == std::string::npos) {
          std::size_t cl = 0;
          const auto h = data.find("Content-Length: ");
          // The header name with its colon and space is 16 characters long, and stoul stops at the
          // carriage return. The h < end test keeps a match inside the body from being taken for
          // the header. Without the header, as in a plain GET, the body length stays 0.
          if (h != std::string::npos && h < end) cl = std::stoul(data.substr(h + 16));
          need = end + 4 + cl;
        }
        if (need != std::string::npos && data.size() >= need) break;
      }
      // If the peer closed before the blank line, end is npos: everything received becomes the
      // head and the body is empty.
      const auto end = data.find("\r\n\r\n");
      const std::string head = data.substr(0, end), body = end == std::string::npos ? "" : data.substr(end + 4);
      {
        // The request is recorded before the answer goes out, so a test whose call has returned
        // will find it. The lock is released before respond_ runs.
        std::lock_guard l(m_);
        heads_.push_back(head);
        bodies_.push_back(body);
      }
      auto [status, reply] = respond_(head, body);
      std::string location;
      if (status >= 300 && status < 400) {  // the reply is the Location value (none when empty)
        if (!reply.empty()) location = "Location: " + reply + "\r\n";
        reply.clear();
      }
      // Each connection carries one exchange and is then closed. For a redirect the reply has been
      // cleared by now, so the length sent is 0.
      const std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n" + location + "Content-Length: " +
                              std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply;
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  Respond respond_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards bodies_ and heads_, which grow together, so the same index in both belongs to the same
  // request.
  std::mutex m_;
  std::vector<std::string> bodies_, heads_;
};

// The "u" prefix used in the inner elements is never declared here; the client's reader does not
// ask for that.
std::string soap_response(const std::string& inner) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"x\"><s:Body>" + inner + "</s:Body></s:Envelope>";
}
// The code is a string so that tests can send values that are not plain numbers, such as "+606" or
// "-1".
std::string fault(const std::string& code, const std::string& description) {
  return soap_response("<s:Fault><faultcode>s:Client</faultcode><detail><UPnPError><errorCode>" + code +
                       "</errorCode><errorDescription>" + description + "</errorDescription></UPnPError></detail></s:Fault>");
}

// Builds by hand what a search would have found. The schema decides which mapping actions the
// client will attempt and which arguments it sends.
IgdGateway gateway_at(const FakeGateway& fake, std::map<std::string, std::vector<std::string>> schema) {
  IgdGateway g;
  g.address = fake.address();
  g.control_path = "/ctl";
  g.control_schema = std::move(schema);
  return g;
}

const tcp::endpoint kLocal(make_address("192.168.1.20"), 5150);

TEST(IgdActions, RequestBodiesFollowTheSchemaAndEscapeValues) {
  FakeGateway fake([](const std::string&, const std::string&) {
    return std::make_pair(200, soap_response("<u:AddPortMappingResponse/>"));
  });
  const std::vector<std::string> eight = {"NewRemoteHost", "NewExternalPort", "NewProtocol", "NewInternalPort",
                                          "NewInternalClient", "NewEnabled", "NewPortMappingDescription",
                                          "NewLeaseDuration"};
  auto with_extra = eight;
  with_extra.push_back("NewVendorThing");
  std::vector<std::string> warnings;
  // The sink captures a local vector, so the previous one is put back right after the call. Doing
  // that before the first ASSERT matters, because a failed ASSERT returns from the test and would
  // leave a sink pointing at a dead vector.
  const auto previous = set_log_sink([&](const LogEvent& e) {
    if (e.level == LogLevel::Warn) warnings.emplace_back(e.message);
  });
  // The description holds all five characters that XML has predefined entities for.
  auto r = add_port_mapping(gateway_at(fake, {{"AddPortMapping", with_extra}}), IgdProtocol::UDP, 6000, kLocal, 300,
                            "a<b>&\"c'");
  set_log_sink(previous);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // A schema argument the client has no value for is left out of the body and logged, and the call
  // still goes ahead.
  EXPECT_EQ(warnings, std::vector<std::string>{"Unknown argument: NewVendorThing"});
  ASSERT_EQ(fake.bodies().size(), 1u);
  // The arguments follow the schema's order, and the body is compared whole, so a change in
  // whitespace fails here too.
  EXPECT_EQ(fake.bodies()[0],
            "<?xml version=\"1.0\"?>\n<s:Envelope s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\n<s:Body>"
            "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\n        "
            "<NewRemoteHost></NewRemoteHost>\n<NewExternalPort>6000</NewExternalPort>\n<NewProtocol>UDP</NewProtocol>\n"
            "<NewInternalPort>5150</NewInternalPort>\n<NewInternalClient>192.168.1.20</NewInternalClient>\n"
            "<NewEnabled>1</NewEnabled>\n"
            "<NewPortMappingDescription>a&lt;b&gt;&amp;&quot;c&apos;</NewPortMappingDescription>\n"
            "<NewLeaseDuration>300</NewLeaseDuration>\n        </u:AddPortMapping></s:Body>\n</s:Envelope>");
  const std::string head = fake.heads()[0];
  // rfind with position 0 can match only at the start, which makes it a prefix test; later tests
  // use it the same way.
  EXPECT_EQ(head.rfind("POST /ctl HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\""),
            std::string::npos);
  EXPECT_NE(head.find("Content-Type: text/xml"), std::string::npos);
}

TEST(IgdActions, ResponsesAndFaults) {
  std::string next;
  // Every reply carries status 500, so the outcomes below come from the body alone. The lambda
  // reads next by reference, and each call is preceded by setting it.
  FakeGateway fake([&](const std::string&, const std::string&) { return std::make_pair(500, next); });
  const auto g = gateway_at(fake, {{"DeletePortMapping", {"NewRemoteHost", "NewExternalPort", "NewProtocol"}}});
  struct Case {
    std::string response;
    std::string error;
    std::optional<std::uint16_t> code;
  };
  // Fault codes must fit in 16 bits: "+606" reads as 606, while -1 and 70000 are refused and leave
  // no code. An empty description still leaves the space after the colon. Bytes that are not UTF-8
  // fail as an HTTP error, before any XML is read.
  const Case cases[] = {
      {fault("718", "ConflictInMappingEntry"), "upnp error 718: ConflictInMappingEntry", 718},
      {fault("+606", ""), "upnp error 606: ", 606},
      {fault("-1", "x"), "parse error: invalid upnp fault code", std::nullopt},
      {fault("70000", "x"), "parse error: invalid upnp fault code", std::nullopt},
      {soap_response("<u:Other/>"), "parse error: unrecognized soap response", std::nullopt},
      {"<s:Envelope xmlns:s=\"x\"><s:Header/></s:Envelope>", "parse error: no soap body", std::nullopt},
      {"<a></b>", "parse error: mismatched close tag", std::nullopt},
      {std::string("\xff\xfe"), "http error: response body is not valid UTF-8", std::nullopt},
  };
  for (const auto& c : cases) {
    next = c.response;
    auto r = delete_port_mapping(g, IgdProtocol::TCP, 7000);
    ASSERT_FALSE(r.has_value()) << c.response;
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(r.error().upnp_code, c.code);
  }
  next = soap_response("<u:DeletePortMappingResponse/>");
  EXPECT_TRUE(delete_port_mapping(g, IgdProtocol::TCP, 7000).has_value());  // any status: the body decides

  next = soap_response("<u:GetExternalIPAddressResponse><NewExternalIPAddress> 2001:db8::7 </NewExternalIPAddress>"
                       "</u:GetExternalIPAddressResponse>");
  // This schema lists only DeletePortMapping, yet the query goes out: unlike adding and deleting,
  // it is not checked against the schema. The spaces around the address are trimmed, and IPv6 is
  // accepted.
  auto ip = get_external_ip_address(g);
  ASSERT_TRUE(ip.has_value()) << ip.error().text;
  EXPECT_EQ(*ip, make_address("2001:db8::7"));
  next = soap_response("<u:GetExternalIPAddressResponse><NewExternalIPAddress/></u:GetExternalIPAddressResponse>");
  EXPECT_EQ(get_external_ip_address(g).error().text, "parse error: invalid external ip address");

  // Checks made before any request.
  const auto before = fake.bodies().size();
  // This gateway does not offer AddPortMapping either, so getting the port errors first shows that
  // ports are checked before the schema.
  EXPECT_EQ(add_port_mapping(g, IgdProtocol::TCP, 0, kLocal, 0, "").error().text, "external port cannot be zero");
  EXPECT_EQ(add_port_mapping(g, IgdProtocol::TCP, 1, tcp::endpoint(make_address("10.0.0.1"), 0), 0, "").error().text,
            "local port cannot be zero");
  EXPECT_EQ(add_port_mapping(g, IgdProtocol::TCP, 1, kLocal, 0, "").error().text, "unsupported action: AddPortMapping");
  EXPECT_EQ(delete_port_mapping(gateway_at(fake, {}), IgdProtocol::TCP, 1).error().text,
            "unsupported action: DeletePortMapping");
  EXPECT_EQ(fake.bodies().size(), before);
}

// Cuts out the raw text between the opening and closing tags, both of which must be present. For
// "<NewExternalPort>5150</NewExternalPort>" b is 0, e is 21 and the name has 15 characters, so the
// value starts at 17 and is 21 - 0 - 15 - 2 = 4 long.
std::string argument(const std::string& body, const std::string& name) {
  const auto b = body.find("<" + name + ">");
  const auto e = body.find("</" + name + ">");
  return body.substr(b + name.size() + 2, e - b - name.size() - 2);
}

TEST(IgdActions, AddAnyPortMappingStrategies) {
  const std::vector<std::string> args = {"NewExternalPort", "NewInternalPort"};
  {
    // Without AddAnyPortMapping in the schema, the client tries AddPortMapping with a random
    // external port. Fault 724 makes it try again with the external port equal to the local one,
    // 5150, hence exactly two requests.
    FakeGateway fake([](const std::string&, const std::string& body) {
      if (argument(body, "NewExternalPort") == "5150") return std::make_pair(200, soap_response("<u:AddPortMappingResponse/>"));
      return std::make_pair(500, fault("724", "SamePortValuesRequired"));
    });
    auto r = add_any_port_mapping(gateway_at(fake, {{"AddPortMapping", args}}), IgdProtocol::UDP, kLocal, 0, "d");
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(*r, 5150);
    const auto bodies = fake.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    const int first = std::stoi(argument(bodies[0], "NewExternalPort"));
    EXPECT_GE(first, 32768);
    EXPECT_LE(first, 65534);
  }
  {
    // Fault 718 means the port is taken, so the client goes on to another one and gives up after
    // 20 requests.
    FakeGateway fake([](const std::string&, const std::string&) {
      return std::make_pair(500, fault("718", "ConflictInMappingEntry"));
    });
    auto r = add_any_port_mapping(gateway_at(fake, {{"AddPortMapping", args}}), IgdProtocol::UDP, kLocal, 0, "d");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "no ports available");
    EXPECT_EQ(fake.bodies().size(), 20u);
  }
  {
    FakeGateway fake([](const std::string&, const std::string& body) {
      EXPECT_NE(body.find("u:AddAnyPortMapping"), std::string::npos);
      return std::make_pair(200, soap_response("<u:AddAnyPortMappingResponse><NewReservedPort>+40123</NewReservedPort>"
                                               "</u:AddAnyPortMappingResponse>"));
    });
    // With both actions on offer AddAnyPortMapping is preferred, and the result is the port the
    // gateway reserved, not one the client picked.
    auto g = gateway_at(fake, {{"AddAnyPortMapping", args}, {"AddPortMapping", args}});
    auto r = add_any_port_mapping(g, IgdProtocol::TCP, kLocal, 0, "d");
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(*r, 40123);
  }
  // The values fit 32768 + (low 16 bits mod 32767), so 32766 gives 65534 and 32767 wraps back to
  // 32768. Taking the whole of 0xFFFF0000 modulo 32767 would give 32770 instead.
  EXPECT_EQ(igd_random_port(0), 32768);
  EXPECT_EQ(igd_random_port(32766), 65534);
  EXPECT_EQ(igd_random_port(32767), 32768);
  EXPECT_EQ(igd_random_port(0xFFFF0000u), 32768);  // only the low 16 bits count
}

// Redirects are followed, but only so far; bodies are bounded.
TEST(IgdHttp, RedirectsAndBounds) {
  std::string self;
  unsigned short port = 0;
  // The return type is spelled out because it cannot be deduced from braced lists. The space after
  // each path makes the match exact, and any path not listed is redirected to /loop, which
  // redirects to itself.
  FakeGateway fake([&](const std::string& head, const std::string&) -> std::pair<int, std::string> {
    if (head.rfind("GET /moved ", 0) == 0) return {302, "/real"};
    if (head.rfind("GET /absolute ", 0) == 0) return {307, self + "/real"};
    if (head.rfind("GET /named ", 0) == 0) return {301, "http://gateway.example/real"};
    if (head.rfind("GET /bare ", 0) == 0) return {302, ""};
    // The port is the gateway's own, so the host is the only difference that can cause the
    // refusal.
    if (head.rfind("GET /elsewhere ", 0) == 0) return {307, "http://127.0.0.2:" + std::to_string(port) + "/real"};
    if (head.rfind("GET /real ", 0) == 0) return {200, "real body"};
    // One byte over the limit, the smallest body that must be refused.
    if (head.rfind("GET /big ", 0) == 0) return {200, std::string(kIgdMaxResponseBodyBytes + 1, 'x')};
    return {302, "/loop"};
  });
  // The port is known only once the gateway is bound, so these are filled in after construction
  // and before the first request.
  self = "http://127.0.0.1:" + std::to_string(fake.address().port());
  port = fake.address().port();
  EXPECT_EQ(http_get(fake.address(), "/real").value(), "real body");
  EXPECT_EQ(http_get(fake.address(), "/moved").value(), "real body");
  EXPECT_EQ(http_get(fake.address(), "/absolute").value(), "real body");
  EXPECT_EQ(http_get(fake.address(), "/named").error().text,
            "http error: redirect location refused: host is not an ip literal");
  EXPECT_EQ(http_get(fake.address(), "/bare").error().text, "http error: redirect 302 without a location");
  // A redirect never leaves the gateway's host.
  EXPECT_EQ(http_get(fake.address(), "/elsewhere").error().text,
            "http error: redirect location refused: another host 127.0.0.2");
  const auto before = fake.heads().size();
  EXPECT_EQ(http_get(fake.address(), "/loop").error().text, "http error: too many redirects (more than 10)");
  // The first request plus the 10 redirects followed makes 11; the redirect in the eleventh answer
  // is the one refused.
  EXPECT_EQ(fake.heads().size() - before, kIgdMaxRedirects + 1);
  auto big = http_get(fake.address(), "/big");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text.rfind("http error: ", 0), 0u);
}

TEST(IgdSearch, LoopbackResponderLeadsToGateway) {
  // The description server.
  FakeGateway fake([](const std::string& head, const std::string&) {
    if (head.rfind("GET /rootDesc.xml ", 0) == 0) {
      return std::make_pair(200, std::string(R"(<root><device><serviceList><service>
        <serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
        <SCPDURL>/scpd.xml</SCPDURL><controlURL>/ctl/IPConn</controlURL></service></serviceList></device></root>)"));
    }
    if (head.rfind("GET /scpd.xml ", 0) == 0) {
      return std::make_pair(200, std::string("<scpd><actionList><action><name>GetExternalIPAddress</name></action>"
                                             "</actionList></scpd>"));
    }
    return std::make_pair(404, std::string());
  });
  // An SSDP responder on 127.0.0.1: a useless answer first, then one with the location.
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
  std::string seen;
  // The wait is bounded, so the join below cannot hang if no search request arrives.
  std::thread responder([&] {
    pollfd p{udp, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    char buf[2048];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const auto n = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) return;
    seen.assign(buf, static_cast<std::size_t>(n));
    // Three answers go to the same searcher: one without a location, one whose host is a name, and
    // a usable one with the header in lower case. The client has to read past the first two and
    // match header names without regard to case.
    const std::string junk = "HTTP/1.1 200 OK\r\nST: x\r\n\r\n";
    const std::string bad = "HTTP/1.1 200 OK\r\nLocation: http://gateway.example/\r\n\r\n";
    const std::string good = "HTTP/1.1 200 OK\r\nlocation: http://127.0.0.1:" + std::to_string(fake.address().port()) +
                             "/rootDesc.xml\r\n\r\n";
    for (const auto* m : {&junk, &bad, &good}) {
      ::sendto(udp, m->data(), m->size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
  IgdSearchOptions options = IgdSearchOptions::ipv4(2000);
  // Binding to loopback and replacing the multicast target keeps the search on this machine.
  options.bind_address = boost::asio::ip::udp::endpoint(make_address("127.0.0.1"), 0);
  options.target = boost::asio::ip::udp::endpoint(make_address("127.0.0.1"), ntohs(a.sin_port));
  auto gateway = search_igd_gateway(options);
  // Joining first also makes it sound to read seen, which the responder thread writes without a
  // lock.
  responder.join();
  ::close(udp);
  ASSERT_TRUE(gateway.has_value()) << gateway.error().text;
  // The Host header follows the overridden target instead of a fixed multicast address.
  EXPECT_EQ(seen.rfind("M-SEARCH * HTTP/1.1\r\nHost:127.0.0.1:", 0), 0u);
  EXPECT_EQ(gateway->address, fake.address());
  EXPECT_EQ(gateway->description_path, "/rootDesc.xml");
  EXPECT_EQ(gateway->control_path, "/ctl/IPConn");
  EXPECT_EQ(gateway->scpd_path, "/scpd.xml");
  EXPECT_TRUE(gateway->control_schema.contains("GetExternalIPAddress"));

  // For a plain GET the status counts, unlike the SOAP calls, where a reply with status 500 can
  // still be a success.
  EXPECT_EQ(http_get(fake.address(), "/nothing").error().text, "http error: http status 404");
}

TEST(IgdSearch, AnswerNamingAnotherHostIsSkipped) {
  // A host that answers the search (127.0.0.2) and names a description on another host (the
  // gateway stand-in on 127.0.0.1): the node must not be aimed at that other host.
  FakeGateway fake([](const std::string&, const std::string&) { return std::make_pair(200, std::string("<root/>")); });
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread responder([&] {
    pollfd p{udp, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    char buf[2048];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    if (::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl) <= 0) return;
    const std::string foreign = "HTTP/1.1 200 OK\r\nLocation: http://127.0.0.1:" + std::to_string(fake.address().port()) +
                                "/rootDesc.xml\r\n\r\n";
    ::sendto(udp, foreign.data(), foreign.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  });
  IgdSearchOptions options = IgdSearchOptions::ipv4(300);
  options.bind_address = boost::asio::ip::udp::endpoint(make_address("127.0.0.1"), 0);
  options.target = boost::asio::ip::udp::endpoint(make_address("127.0.0.2"), ntohs(a.sin_port));
  auto gateway = search_igd_gateway(options);
  responder.join();
  ::close(udp);
  ASSERT_FALSE(gateway.has_value());
  // Only the prefix is checked, which leaves the detail after it free to change.
  EXPECT_EQ(gateway.error().text.rfind("no gateway found: ", 0), 0u) << gateway.error().text;
  // The refusal has to come before any connection: an error returned after fetching the
  // description would still fail here.
  EXPECT_TRUE(fake.heads().empty());
  // An IPv4-mapped IPv6 address counts as the same host as its plain IPv4 form.
  EXPECT_TRUE(igd_same_host(make_address("::ffff:10.0.0.1"), make_address("10.0.0.1")));
  EXPECT_FALSE(igd_same_host(make_address("10.0.0.2"), make_address("10.0.0.1")));
}

}  // namespace
}  // namespace brisel
