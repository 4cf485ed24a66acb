// Printable (diagnostic and display) forms: the structured printer's shapes, the held-mutex rule,
// and the forms of the node's records, with secrets kept out of every one of them.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/dht/dht_record_types.hpp"
#include "brisel-core/src/types/text_forms.hpp"
#include "brisel-core/src/component.hpp"
#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/crypto/envelope/envelope.hpp"
#include "brisel-core/src/registry_debug.hpp"
#include "brisel-core/src/network_manager/contact_method.hpp"
#include "brisel-core/src/routing_table/bucket_entry/bucket_entry.hpp"
#include "brisel-core/src/routing_table/types/node_debug.hpp"
#include "brisel-core/src/rpc_processor/question_context.hpp"
#include "brisel-core/src/events/tick_event.hpp"
#include "brisel-core/src/storage_manager/offline_subkey_writes.hpp"
#include "brisel-core/src/storage_manager/outbound_transaction_manager/outbound_transaction_manager.hpp"
#include "brisel-core/src/storage_manager/outbound_transaction_manager/transaction_keepalive_processor.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/routing_table/types/peer_stats.hpp"
#include "brisel-core/src/storage_manager/outbound_watch_manager/outbound_watch_debug.hpp"
#include "brisel-core/src/storage_manager/record_store/record_debug.hpp"
#include "brisel-core/src/table_store/native/key_value_database.hpp"
#include "brisel-core/testing/quiet_component.hpp"
#include "brisel-tools/src/async_locks/async_mutex.hpp"
#include "brisel-tools/src/async_locks/async_rwlock.hpp"
#include "brisel-tools/src/deferred_stream_processor.hpp"
#include "brisel-tools/src/event_bus.hpp"
#include "brisel-tools/src/network_result.hpp"
#include "brisel-tools/src/split_url.hpp"
#include "brisel-tools/src/startup_lock.hpp"

namespace brisel {
namespace {

// A small record declared the way components declare theirs.
struct Probe {
  // These four fields cover a number, a text that may need escapes, an optional and a list. The
  // byte vector prints as a list of numbers, unlike the byte-string form tested further down.
  std::uint64_t count = 0;
  std::string label;
  std::optional<bool> flag;
  std::vector<std::uint8_t> small;
};
// The fields are expected in the order they are listed here, so reordering this list changes the
// printed text.
BRISEL_DEBUG_RECORD(Probe, count, label, flag, small)

struct Holder {
  Probe probe;
  // A shared pointer prints what it points to without a wrapper, whereas a null one prints None;
  // the cases below cover both.
  std::shared_ptr<const Probe> shared;
};
BRISEL_DEBUG_RECORD(Holder, probe, shared)

struct Empty {};
// With no fields to list, the form is the bare name without braces, in plain and alternate mode
// alike.
BRISEL_DEBUG_RECORD(Empty)

struct ShapeCase {
  // The label goes into the failure message. Printed texts are computed while a table is being
  // built, so the loops over the cases only compare.
  const char* what;
  std::string printed;
  std::string expected;
};

TEST(PrintableForms, StructuredPrinterShapes) {
  // The label holds a quote, a backslash and a newline, each of which must come out escaped. The
  // byte 255 must print as a number, not as a character.
  const Probe probe{7, "a\"b\\c\n", true, {1, 255}};
  // The pointed-to record covers the empty side: an empty text, an absent flag and an empty list,
  // which prints as [] even in alternate mode.
  const Holder holder{probe, std::make_shared<const Probe>(Probe{1, "", std::nullopt, {}})};
  const std::map<std::string, std::uint32_t> map{{"x", 1}, {"y", 2}};
  // The string alternative is selected, so the expected form is the quoted text with no sign of
  // the variant around it.
  const std::variant<std::uint8_t, std::string> variant = std::string("v");
  const ShapeCase cases[] = {
      {"record", debug_value(probe),
       R"(Probe { count: 7, label: "a\"b\\c\n", flag: Some(true), small: [1, 255] })"},
      {"record, alternate", debug_value(probe, true),
       "Probe {\n    count: 7,\n    label: \"a\\\"b\\\\c\\n\",\n    flag: Some(true),\n    small: [\n        1,\n"
       "        255,\n    ],\n}"},
      {"shared pointer prints its value", debug_value(holder),
       R"(Holder { probe: Probe { count: 7, label: "a\"b\\c\n", flag: Some(true), small: [1, 255] }, shared: Probe { count: 1, label: "", flag: None, small: [] } })"},
      {"nested alternate indents every level", debug_value(Holder{Probe{}, nullptr}, true),
       "Holder {\n    probe: Probe {\n        count: 0,\n        label: \"\",\n        flag: None,\n        small: [],\n"
       "    },\n    shared: None,\n}"},
      {"record without fields", debug_value(Empty{}), "Empty"},
      {"record without fields, alternate", debug_value(Empty{}, true), "Empty"},
      {"wrapper", DebugTuple("Wrapper").field_debug(std::string("t")).finish(), R"(Wrapper("t"))"},
      {"wrapper, alternate", DebugTuple("Wrapper", true).field_debug(3).finish(), "Wrapper(\n    3,\n)"},
      {"unit variant", DebugTuple("Sender").finish(), "Sender"},
      {"variant with named fields", DebugStruct("Direct").field_debug("node", 1).finish(), "Direct { node: 1 }"},
      {"further fields left out", DebugStruct("Crypto").field_debug("inner", 2).finish_non_exhaustive(),
       "Crypto { inner: 2, .. }"},
      {"further fields left out, alternate", DebugStruct("Crypto", true).field_debug("inner", 2).finish_non_exhaustive(),
       "Crypto {\n    inner: 2,\n    ..\n}"},
      {"only the mark", DebugStruct("Crypto").finish_non_exhaustive(), "Crypto { .. }"},
      {"map", debug_value(map), R"({"x": 1, "y": 2})"},
      {"map, alternate", debug_value(map, true), "{\n    \"x\": 1,\n    \"y\": 2,\n}"},
      {"variant prints the held value", debug_value(variant), R"("v")"},
      {"pair", debug_value(std::pair<int, bool>{-1, false}), "(-1, false)"},
      {"text with a control character", debug_quoted(std::string("\x01", 1)), R"("\u{1}")"},
      {"a type's own debug_string", debug_value(std::vector{std::optional(BriselAPIError::internal("x"))}),
       R"([Some(Internal { message: "x" })])"},
      {"fmt sink, plain", fmt::format("{}", as_debug(Empty{})), "Empty"},
      {"fmt sink, alternate", fmt::format("<{:#}>", as_debug(std::optional<int>(4))), "<Some(4)>"},
  };
  // EXPECT lets the loop carry on after a mismatch, so one run reports all the shapes that
  // changed.
  for (const auto& c : cases) EXPECT_EQ(c.printed, c.expected) << c.what;
  EXPECT_EQ(debug_value(probe, true), debug_value(probe, true)) << "printing twice gives the same text";
}

TEST(PrintableForms, ByteStringLiteral) {
  // Printable ASCII stands as it is, up to the tilde. Quote, backslash, tab, newline, carriage
  // return and zero have short escapes, and other bytes become \x with two lowercase hex digits,
  // such as 0x0b giving \x0b.
  const struct {
    Bytes bytes;
    std::string expected;
  } cases[] = {
      {{}, R"(b"")"},
      {{'D', 'F', 'L', 'T', ' ', '~'}, R"(b"DFLT ~")"},
      {{0x00, 0xFF}, R"(b"\0\xff")"},
      {{'"', '\\', '\t', '\n', '\r'}, R"(b"\"\\\t\n\r")"},
      {{0x1f, 0x7f, 0x80, 0x0b}, R"(b"\x1f\x7f\x80\x0b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_byte_string(c.bytes), c.expected);
}

// Holds `m` on another thread until released, so that the printing thread meets it locked.
class HeldElsewhere {
 public:
  // Returns only once the other thread owns the mutex, so a caller can rely on it being locked. A
  // second thread is needed because trying a std::mutex that the calling thread already owns is
  // undefined behaviour.
  explicit HeldElsewhere(std::mutex& m) {
    auto ready = locked_.get_future();
    thread_ = std::thread([&m, this] {
      // The lock lives in the thread's own function, so it is released by the thread that took it,
      // as std::mutex requires.
      std::unique_lock lock(m);
      locked_.set_value();
      // Parks the thread with the lock held until the destructor sets the promise.
      release_.get_future().wait();
    });
    ready.wait();
  }
  ~HeldElsewhere() {
    // The release must come before the join; the other way round, the join would wait for a thread
    // that is still waiting for the release.
    release_.set_value();
    thread_.join();
  }

 private:
  // Both promises exist before the constructor body starts the thread, which uses them, and the
  // destructor has joined that thread before they are destroyed.
  std::promise<void> locked_;
  std::promise<void> release_;
  std::thread thread_;
};

TEST(PrintableForms, MutexHeldByAnotherThreadPrintsLocked) {
  std::mutex m;
  const std::uint32_t data = 5;
  // The mutex and the data it guards are passed separately. A free mutex gives the value, and a
  // held one gives the mark <locked> instead of blocking the printer.
  EXPECT_EQ(debug_mutex(m, data), "Mutex { data: 5 }");
  {
    // The object's scope is the time the mutex is held: at the closing brace the thread has been
    // joined and the mutex is free again.
    HeldElsewhere held(m);
    EXPECT_EQ(debug_mutex(m, data), "Mutex { data: <locked> }");
    EXPECT_EQ(debug_mutex(m, data, true), "Mutex {\n    data: <locked>,\n}");
  }
  EXPECT_EQ(debug_mutex(m, data), "Mutex { data: 5 }") << "the mutex is left free";
}

TEST(PrintableForms, AsyncLocksPrintTheirDataOrLocked) {
  AsyncMutex<std::uint32_t> mutex(9);
  EXPECT_EQ(debug_value(mutex), "AsyncMutex { inner: Mutex { data: 9 } }");
  {
    // The guard keeps the lock until the end of the block. This thread can hold it and print as
    // well, since the printer reports the lock as taken and does not wait for it.
    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(debug_value(mutex), "AsyncMutex { inner: Mutex { data: <locked> } }");
  }
  // The guard made here is a temporary and is gone at the end of the statement, so the lock is
  // free for the next check.
  EXPECT_TRUE(mutex.try_lock()) << "printing released its try";
  // Formatting the lock directly gives the same form, never a bare lock state.
  EXPECT_EQ(fmt::format("{}", mutex), "AsyncMutex { inner: Mutex { data: 9 } }");
  {
    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(fmt::format("{}", mutex), debug_value(mutex));
  }
  // Without a type argument there is no value to guard, and the data prints as an empty pair of
  // parentheses.
  AsyncMutex<> unit;
  EXPECT_EQ(fmt::format("{}", unit), "AsyncMutex { inner: Mutex { data: () } }");

  AsyncRwLock<bool> rw(true);
  EXPECT_EQ(debug_value(rw), "AsyncRwLock { inner: RwLock { data: true } }");
  {
    // Printing has to go through the shared side: an exclusive attempt would fail while this
    // reader is alive and print <locked>.
    auto reader = rw.try_read();
    EXPECT_EQ(debug_value(rw), "AsyncRwLock { inner: RwLock { data: true } }") << "readers share";
  }
  {
    // A writer excludes readers, so here the printer cannot get at the value and shows the mark.
    auto writer = rw.try_write();
    ASSERT_TRUE(writer);
    EXPECT_EQ(debug_value(rw), "AsyncRwLock { inner: RwLock { data: <locked> } }");
  }
}

TEST(PrintableForms, FrameworkToolForms) {
  // Before any startup the state is false and there is no stop source.
  StartupLock lock;
  EXPECT_EQ(debug_value(lock),
            "StartupLock { startup_state: AsyncRwLock { inner: RwLock { data: false } }, stop_source: Mutex { data: "
            "None } }");
  {
    // The guard is kept alive over the check, so the lock is seen in the middle of a startup: the
    // state is locked, while the stop source is already there.
    auto guard = lock.startup();
    ASSERT_TRUE(guard);
    EXPECT_EQ(debug_value(lock),
              "StartupLock { startup_state: AsyncRwLock { inner: RwLock { data: <locked> } }, stop_source: Mutex { "
              "data: Some(StopSource) } }")
        << "a startup in progress holds the write side";
    // After the commit and the end of the guard's scope the state can be read again and is true,
    // as the alternate form below shows.
    guard->commit();
  }
  EXPECT_EQ(debug_value(lock, true),
            "StartupLock {\n    startup_state: AsyncRwLock {\n        inner: RwLock {\n            data: true,\n"
            "        },\n    },\n    stop_source: Mutex {\n        data: Some(StopSource),\n    },\n}");

  // An error type without content prints as its name only; the next one carries a text, which is
  // quoted and escaped like any other.
  EXPECT_EQ(debug_value(StartupLockAlreadyShutDownError{}), "StartupLockAlreadyShutDownError");
  EXPECT_EQ(debug_value(SplitUrlError{"bad \"host\""}), R"(SplitUrlError("bad \"host\""))");

  // A processor that was not started has no channel, stopper or join handle, so all three print
  // None.
  DeferredStreamProcessor processor;
  EXPECT_EQ(debug_value(processor),
            "DeferredStreamProcessor { inner: Mutex { data: DeferredStreamProcessorInner { "
            "opt_deferred_stream_channel: None, opt_stopper: None, opt_join_handle: None } } }");
}

// One-byte keys keep the expected texts short. Keys print as base64url without padding: byte 1 has
// the bits 000000 01, padded to 000000 010000, which gives AQ. In the same way 2 gives Ag, 3 gives
// Aw and 9 gives CQ.
PublicKey key_of(std::uint8_t b) { return PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(Bytes{b})}; }

// Fills each list and set except the relay list, which stays empty so that the [] form is covered
// too.
NodeInfo sample_node_info() {
  NodeInfo n;
  n.timestamp = 12;
  n.envelope_support = {FourCC("ENV0")};
  n.crypto_info_list = {CryptoInfo{CRYPTO_KIND_BRS0, BarePublicKey(Bytes{1})}};
  n.capabilities = {FourCC("RLAY"), FourCC("SGNL")};
  // Set members print joined by a bar inside EnumSet, here UDP | WS with the absent TCP left out.
  n.outbound_protocols.insert(ProtocolType::UDP);
  n.outbound_protocols.insert(ProtocolType::WS);
  n.address_types.insert(AddressType::IPV4);
  // Two kinds of dial info, one on IPv4 and one on IPv6. Each prints as its variant's tag around
  // its own record, and the IPv6 address comes out in its short form ::1.
  n.dial_info_detail_list = {
      DialInfoDetail{DialInfoClass::Direct, DialInfoUDP{SocketAddress{Address::ipv4({1, 2, 3, 4}), 5150}}},
      DialInfoDetail{DialInfoClass::Mapped,
                     DialInfoWS{SocketAddress{Address::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 80},
                                "[::1]/ws"}},
  };
  return n;
}

TEST(PrintableForms, NodeAndPeerInfo) {
  // Held in a variable because the same text is expected again, embedded in the peer's form below.
  const std::string node_info =
      "NodeInfo { timestamp: 12, envelope_support: [ENV0], crypto_info_list: [BRS0 { public_key: "
      "BarePublicKey(AQ) }], capabilities: [RLAY, SGNL], outbound_protocols: EnumSet(UDP | WS), address_types: "
      "EnumSet(IPV4), dial_info_detail_list: [DialInfoDetail { class: Direct, dial_info: UDP(DialInfoUDP { "
      "socket_address: SocketAddress { address: IPV4(1.2.3.4), port: 5150 } }) }, DialInfoDetail { class: Mapped, "
      "dial_info: WS(DialInfoWS { socket_address: SocketAddress { address: IPV6(::1), port: 80 }, request: "
      "\"[::1]/ws\" }) }], relay_info_list: [] }";
  EXPECT_EQ(debug_value(sample_node_info()), node_info);

  PeerInfo peer;
  peer.routing_domain = RoutingDomain::PublicInternet;
  peer.node_ids.items = {NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes{2})}};
  peer.node_info = sample_node_info();
  peer.signatures.items = {Signature{CRYPTO_KIND_BRS0, BareSignature(Bytes{3})}};
  // The message bytes are not printed, only their number, under the label len(node_info_message).
  // An empty message and one of 300 bytes fix both ends of that rule.
  for (std::size_t len : {0u, 300u}) {
    peer.node_info_message = Bytes(len, 0xAB);
    EXPECT_EQ(debug_value(peer), "PeerInfo { routing_domain: PublicInternet, node_ids: NodeIdGroup { items: "
                                 "[NodeId(Ag)] }, node_info: " +
                                     node_info + ", len(node_info_message): " + std::to_string(len) +
                                     ", signatures: SignatureGroup { items: [Signature(Aw)] } }");
  }
  // The peer still has the 300-byte message from the last round of the loop. Only the start and
  // the end of the long alternate text are compared, through a shared pointer that must leave no
  // trace in it.
  const std::string alternate = debug_value(std::make_shared<const PeerInfo>(peer), true);
  EXPECT_TRUE(alternate.starts_with("PeerInfo {\n    routing_domain: PublicInternet,\n    node_ids: NodeIdGroup {\n"
                                    "        items: [\n            NodeId(Ag),\n        ],\n    },\n"))
      << alternate;
  EXPECT_TRUE(alternate.ends_with("    len(node_info_message): 300,\n    signatures: SignatureGroup {\n        items: [\n"
                                  "            Signature(Aw),\n        ],\n    },\n}"))
      << alternate;

  // The protocol type prints first, although the address is the first argument here.
  EXPECT_EQ(debug_value(PeerAddress{SocketAddress{Address::ipv4({10, 0, 0, 1}), 9}, ProtocolType::TCP}),
            "PeerAddress { protocol_type: TCP, socket_address: SocketAddress { address: IPV4(10.0.0.1), port: 9 } }");
  EXPECT_EQ(debug_value(BootV1Response{{"r"}, {}}), R"(BootV1Response { records: ["r"], peers: [] })");
}

TEST(PrintableForms, EnumerationNames) {
  // The names stand in the order of the enumeration's values from 0 to 7, since the loop turns
  // each index into a state by a cast. Inserting or reordering a state breaks the pairing.
  const std::vector<std::string> attachment = {"Detached",     "Attaching",      "AttachedWeak", "AttachedFair",
                                               "AttachedGood", "AttachedStrong", "AttachedFull", "Detaching"};
  for (std::uint8_t i = 0; i < attachment.size(); ++i) {
    EXPECT_EQ(debug_value(static_cast<AttachmentState>(i)), attachment[i]);
  }
  EXPECT_EQ(debug_value(std::vector{RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet}),
            "[LocalNetwork, PublicInternet]");
  EXPECT_EQ(debug_value(ProtocolTypeSet::all()), "EnumSet(UDP | TCP | WS)");
  // An empty set keeps the wrapper and prints nothing between the parentheses.
  EXPECT_EQ(debug_value(ProtocolTypeSet{}), "EnumSet()");
  // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, written here as its three
  // bytes EF BF BD; the other three characters stay.
  EXPECT_EQ(debug_value(FourCC(std::array<std::uint8_t, 4>{0xFF, 'R', 'S', '0'})), "\xEF\xBF\xBDRS0");
}

TEST(PrintableForms, ProtocolConfigurationAndCapabilityCounts) {
  // The outbound and inbound sets differ, so printing one in the other's place would be noticed.
  ProtocolTypeSet out;
  out.insert(ProtocolType::UDP);
  out.insert(ProtocolType::TCP);
  ProtocolTypeSet in;
  in.insert(ProtocolType::TCP);
  // The full address set lists IPV6 before IPV4 in each of the three expected texts.
  AddressTypeSet addr = AddressTypeSet::all();
  EXPECT_EQ(protocol_config_display(out, in, addr, {FourCC("ROUT"), FourCC("TUNL")}),
            "out: EnumSet(UDP | TCP), in: EnumSet(TCP), addr: EnumSet(IPV6 | IPV4), caps: ROUT,TUNL");
  // An empty capability list prints the word None and does not leave the text blank after the
  // label.
  EXPECT_EQ(protocol_config_display(out, in, addr, {}),
            "out: EnumSet(UDP | TCP), in: EnumSet(TCP), addr: EnumSet(IPV6 | IPV4), caps: None");
  // The last argument selects the form with one labelled line per item, with no newline after the
  // last.
  EXPECT_EQ(protocol_config_display(out, in, addr, {FourCC("ROUT")}, true),
            "Outbound Protocols: EnumSet(UDP | TCP)\nInbound Protocols: EnumSet(TCP)\nAddress Types: EnumSet(IPV6 | "
            "IPV4)\nCapabilities: ROUT");

  // The same counters have two sets of names: short ones in the display form, and the full field
  // names in the debug form at the end.
  const CapabilityCounts counts{1, 2, 3};
  EXPECT_EQ(capability_counts_display(counts), "{any=1, connectivity=2, distance_metric=3}");
  EXPECT_EQ(capability_counts_display(counts, true), "any=1\nconnectivity=2\ndistance_metric=3");
  EXPECT_EQ(debug_value(counts),
            "CapabilityCounts { any_capabilities: 1, connectivity_capabilities: 2, distance_metric_capabilities: 3 }");
}

TEST(PrintableForms, StoredValueForms) {
  // The schema data prints as a byte string, so its readable letters stay readable, while the
  // bytes 0 and 0xFF after them are escaped.
  SignedValueDescriptor descriptor{key_of(1), Bytes{'D', 'F', 'L', 'T', 0x00, 0xFF}, Signature{CRYPTO_KIND_BRS0,
                                                                                            BareSignature(Bytes{2})}};
  EXPECT_EQ(debug_value(descriptor),
            R"(SignedValueDescriptor { owner: PublicKey(AQ), schema_data: b"DFLT\0\xff", signature: Signature(Ag) })");

  const PublicKey writer{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, 0))};
  // A key of 32 zero bytes has 256 bits, which at 6 bits a character needs 43 characters, and each
  // zero group is the letter A.
  const std::string writer_text = "BRS0:" + std::string(43, 'A');
  // The empty text is the edge case: its length is 0 and the debug form has nothing between "data:
  // " and the comma.
  for (const std::string data : {"abc", ""}) {
    auto value = EncryptedValueData::create(5, ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                                            writer, std::nullopt);
    ASSERT_TRUE(value) << data;
    // The stored size is asked from the value itself, so the test fixes how the sizes are reported
    // without depending on how the message is encoded.
    const std::size_t stored = value->message_bytes().size();
    // Doubled braces are fmt's way to write a literal brace, so the expected text begins with a
    // single one.
    const std::string expected = fmt::format("{{len={}, seq=5, writer={}, data_size={}, total_size={}}}", data.size(),
                                             writer_text, stored, stored + 72);
    EXPECT_EQ(encrypted_value_data_display(*value), expected);
    EXPECT_EQ(optional_value_text(*value), expected);
    // The debug form names its four fields; the data prints as its text when it is printable.
    const std::string debug = "EncryptedValueData { seq: 5, data: " + data + ", writer: PublicKey(" +
                              std::string(43, 'A') + "), nonce: None }";
    EXPECT_EQ(debug_value(*value), debug);
    // rfind with position 0 matches only at the very start, which makes this a prefix check; the
    // rest of the alternate form is not compared.
    EXPECT_EQ(debug_value(*value, true).rfind("EncryptedValueData {\n    seq: 5,\n    data: " + data + ",\n", 0), 0u)
        << debug_value(*value, true);
    const SignedValueData signed_value{*value, Signature{CRYPTO_KIND_BRS0, BareSignature(Bytes{2})}};
    EXPECT_EQ(debug_value(signed_value), "SignedValueData { value_data: " + debug + ", signature: Signature(Ag) }");
  }
  // A missing value gives no text at all, not a text saying None, so a caller can tell the two
  // apart.
  EXPECT_EQ(optional_value_text(std::nullopt), std::nullopt);
  // Other data in hexadecimal, its first 64 bytes only and "..." after them; the nonce when present.
  Bytes data(65, 0x01);
  // One byte that is not printable turns the whole value to hexadecimal, and 65 bytes is one more
  // than is shown.
  data[0] = 0xab;
  auto value = EncryptedValueData::create(7, data, writer, Bytes(24, 0));
  ASSERT_TRUE(value);
  std::string hex = "ab";
  // The pair ab and 63 pairs of 01 make up the 64 bytes shown; the 65th is replaced by the three
  // dots.
  for (int i = 0; i < 63; ++i) hex += "01";
  // The nonce is 24 zero bytes, or 192 bits, and so exactly 32 letters.
  EXPECT_EQ(debug_value(*value), "EncryptedValueData { seq: 7, data: " + hex + "..., writer: PublicKey(" +
                                     std::string(43, 'A') + "), nonce: Some(Nonce(" + std::string(32, 'A') + ")) }");
}

// The records a DHT question leaves for its answer's check, the book's mapping of a node
// transaction, and the contact-method cache's counters.
TEST(PrintableForms, QuestionContextsTransactionMappingAndCacheCounters) {
  const OpaqueRecordKey key{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes{9})};
  const auto descriptor = std::make_shared<const SignedValueDescriptor>(
      SignedValueDescriptor{key_of(1), Bytes{'D', 'F', 'L', 'T'}, Signature{CRYPTO_KIND_BRS0, BareSignature(Bytes{2})}});
  // The descriptor's own form is tested elsewhere; here it is computed once and must reappear
  // unchanged inside the contexts that hold it.
  const std::string d = debug_value(*descriptor);
  const ValueSubkeyRangeSet subkeys = subkey_range_set_single(4);
  // For get, inspect and begin the optional descriptor prints as a mode: WantDescriptor when there
  // is none, HaveDescriptor around the one that is held. Set and command print it as a plain
  // descriptor field.
  const ShapeCase cases[] = {
      {"get, no descriptor held", debug_value(ValidateGetValueContext{key, std::nullopt, 3}),
       "ValidateGetValueContext { opaque_record_key: OpaqueRecordKey(CQ), descriptor_mode: WantDescriptor, subkey: 3 }"},
      {"set", debug_value(ValidateSetValueContext{key, *descriptor, 2}),
       "ValidateSetValueContext { opaque_record_key: OpaqueRecordKey(CQ), descriptor: " + d + ", subkey: 2 }"},
      {"inspect", debug_value(ValidateInspectValueContext{key, std::nullopt, subkeys}),
       "ValidateInspectValueContext { opaque_record_key: OpaqueRecordKey(CQ), descriptor_mode: WantDescriptor, "
       "subkeys: " + debug_form(subkeys) + " }"},
      {"begin, descriptor held", debug_value(ValidateTransactBeginContext{key, *descriptor}),
       "ValidateTransactBeginContext { opaque_record_key: OpaqueRecordKey(CQ), descriptor_mode: HaveDescriptor(" + d +
           ") }"},
      {"command: the command second, by name",
       debug_value(ValidateTransactCommandContext{key, descriptor, DHTTransactCommand::Set, 3, nullptr}),
       "ValidateTransactCommandContext { opaque_record_key: OpaqueRecordKey(CQ), command: Set, descriptor: " + d +
           ", opt_subkey: Some(3), opt_value: None }"},
      {"the question context prints the one it holds",
       debug_value(QuestionContext{ValidateTransactBeginContext{key, std::nullopt}}.value),
       "ValidateTransactBeginContext { opaque_record_key: OpaqueRecordKey(CQ), descriptor_mode: WantDescriptor }"},
      {"node transaction mapping", debug_value(LocalNodeTransactionMapping{OutboundTransactionHandle{7}, key}),
       "LocalNodeTransactionMapping { transaction_handle: OutboundTransactionHandle { txid: 7 }, opaque_record_key: "
       "OpaqueRecordKey(CQ) }"},
      {"hit and miss counters", debug_value(HitMissStats{2, 5}), "HitMissStats { hit: 2, miss: 5 }"},
  };
  // The label names the context whose form changed, as the printed texts are much alike.
  for (const auto& c : cases) EXPECT_EQ(c.printed, c.expected) << c.what;
}

// The records of the storage manager's state, each in its own form; secrets by name alone.
TEST(PrintableForms, StorageManagerStateRecords) {
  const OpaqueRecordKey a{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes{1})};
  const OpaqueRecordKey b{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes{2})};
  // The text form of the 32 secret bytes used for all the secrets below, so finding this one
  // string in a printed form would reveal any of them.
  const std::string secret_text = bare_key_to_text(Bytes(32, 0x5A));
  const KeyPair pair = make_keypair(CRYPTO_KIND_BRS0, BarePublicKey(Bytes{1}), BareSecretKey(Bytes(32, 0x5A)));

  // Table order is the order of the last addition, not key order.
  OfflineSubkeyWriteTable offline;
  // The key with the larger byte goes in first, so a table sorted by key would print in the other
  // order and fail.
  offline.add(b, 3, Sequencing::EnsureOrdered);
  offline.add(a, 0, Sequencing::EnsureOrdered);
  // The second addition for the same key joins the entry already there, and subkeys 0 and 1 print
  // as the single range 0..=1.
  offline.add(a, 1, Sequencing::EnsureOrdered);
  // Takes work from the first entry in the table: its subkey 3 moves from subkeys to
  // subkeys_in_flight, and the entry itself stays in place. The other entry is not touched.
  take_offline_work_item(offline);

  OutboundWatchParameters params;
  // No expiration is set, and it prints as 0.
  params.count = 2;
  params.subkeys.insert_range(0, 1);
  params.opt_watcher = pair;
  params.safety_selection = Sequencing::EnsureOrdered;
  OutboundWatchManager watches;
  watches.log_key = "ZZZ0";
  // The record key holds an encryption key made of the secret bytes, yet it must print with its
  // public part only, as RecordKey(AQ). There is no current state, only the desired parameters.
  watches.outbound_watches[a] = OutboundWatch{RecordKey{a.kind, a.value, BareSharedSecret(Bytes(32, 0x5A))},
                                              std::nullopt, params};

  NodeTransaction node_transaction;
  node_transaction.rnxid = RemoteNodeTransactionId{NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes{7})}, 9};
  node_transaction.opt_expiration = 50;
  node_transaction.stage = TransactionStage::End;
  // A null value still has its entry and prints as 1: None, so the map shows which subkey it
  // belongs to.
  node_transaction.updated_values[1] = nullptr;
  // An absent sequence number keeps its place in the list, so the second number still lines up
  // with the second position.
  node_transaction.begin_seqs = {std::nullopt, 4};

  OutboundTransactionManager book;
  // Only the transaction counter is changed; the expected text also fixes what a new book holds,
  // such as next_lnxid at 1000000000.
  book.next_txid = 3;

  KeepaliveProcessorHooks hooks;
  // A fixed clock makes the schedule repeatable. With the time at 1000000 and an expiration of
  // 4000000, the expected deadline is 2000000.
  hooks.now = [] { return Timestamp{1'000'000}; };
  auto keepalives = std::make_shared<TransactionKeepaliveProcessor>(hooks);
  OutboundTransactionKeepaliveParams keepalive;
  // The same local id appears twice in the expected text: in the list under the deadline and as
  // the key of the state that keeps the expiration.
  keepalive.lnxid = LocalNodeTransactionId{5};
  keepalive.opaque_record_key = a;
  keepalive.rnxid = RemoteNodeTransactionId{NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes{7})}, 9};
  keepalives->add_keepalive(keepalive, 4'000'000);

  const ShapeCase cases[] = {
      {"an opened record: the writer by its public key, the encryption key by name",
       debug_value(OpenedRecord{pair, Sequencing::EnsureOrdered, BareSharedSecret(Bytes(32, 0x5A))}),
       "OpenedRecord { writer: Some(KeyPair(AQ)), safety_selection: Unsafe(EnsureOrdered), encryption_key: "
       "Some(BareSharedSecret) }"},
      {"an opened record without writer or encryption key",
       debug_value(OpenedRecord{std::nullopt, Sequencing::PreferOrdered, std::nullopt}),
       "OpenedRecord { writer: None, safety_selection: Unsafe(PreferOrdered), encryption_key: None }"},
      {"offline writes in table order", debug_value(offline),
       "{OpaqueRecordKey(Ag): OfflineSubkeyWrite { safety_selection: Unsafe(EnsureOrdered), subkeys: [], "
       "subkeys_in_flight: [3] }, OpaqueRecordKey(AQ): OfflineSubkeyWrite { safety_selection: "
       "Unsafe(EnsureOrdered), subkeys: [0..=1], subkeys_in_flight: [] }}"},
      {"rehydration requests", debug_value(RehydrationRequests{{a, RehydrationRequest{subkey_range_set_single(2), 3}}}),
       "{OpaqueRecordKey(AQ): RehydrationRequest { subkeys: [2], consensus_count: 3 }}"},
      {"a subscription", debug_value(EventBusSubscription{4, typeid(TickEvent)}),
       "EventBusSubscription { id: 4, type_id: TypeId(brisel::TickEvent) }"},
      {"the watch book: a desired watch, its watcher by public key", debug_value(watches),
       "OutboundWatchManager { log_key: \"ZZZ0\", outbound_watches: {OpaqueRecordKey(AQ): OutboundWatch { record_key: "
       "RecordKey(AQ), state: None, desired: Some(OutboundWatchParameters { expiration: 0, count: 2, subkeys: [0..=1], "
       "opt_watcher: Some(KeyPair(AQ)), safety_selection: Unsafe(EnsureOrdered) }) }}, per_node_states: {}, "
       "needs_change_inspection: {} }"},
      {"a node transaction", debug_value(node_transaction),
       "NodeTransaction { opt_registry: None, rnxid: RemoteNodeTransactionId { node_id: BRS0:Bw, xid: 9 }, node_ref: "
       "None, opt_expiration: Some(50), created_ts: 0, stage_ts: 0, stage: End, current_values: {}, updated_values: "
       "{1: None}, unanswered_writes: [], opt_last_rtt: None, begin_seqs: [None, Some(4)] }"},
      {"the transaction book", debug_value(book),
       "OutboundTransactionManager { registry: None, handles_by_key: {}, transactions: {}, next_txid: 3, "
       "local_node_transaction_mappings: {}, next_lnxid: 1000000000, opt_keepalive_processor: None, "
       "set_value_count: 0, get_value_count: 0, txid_space: IdSpace { first: 0, size: 0 }, lnxid_space: IdSpace { "
       "first: 0, size: 0 } }"},
      {"the keepalive schedule", keepalives->debug_string(),
       "OutboundTransactionKeepaliveProcessor { inner: Mutex { data: KeepaliveProcessorInner { deadlines: {2000000: "
       "[OutboundTransactionKeepaliveParams { lnxid: LocalNodeTransactionId { lnxid: 5 }, opaque_record_key: "
       "OpaqueRecordKey(AQ), rnxid: RemoteNodeTransactionId { node_id: BRS0:Bw, xid: 9 }, dest: "
       "TransactionDestination { node: None, safety_selection: Unsafe(PreferUnordered) }, descriptor: None }]}, "
       "states: {LocalNodeTransactionId { lnxid: 5 }: KeepaliveState { last_rtt: None, last_expiration: "
       "Some(4000000) }}, stopping: false } } }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.printed, c.expected) << c.what;
    // The search runs over every case, also those without a secret, so a record added to the table
    // is covered without further work.
    EXPECT_EQ(c.printed.find(secret_text), std::string::npos) << c.what;
  }
}

// A bucket entry prints every field of its state, in order, and nothing left out.
TEST(PrintableForms, BucketEntryPrintsEveryField) {
  // The entry's form includes the registry it belongs to, so a registry with a minimal
  // configuration is set up first.
  auto config = new_default_config("printable", "org", "org", "/s", "/c");
  BriselComponentRegistry registry(
      BriselStartupOptions{UpdateCallback{}, std::make_shared<const BriselConfig>(std::move(config))});
  // The id is 32 bytes of 0x3C. Three of them make the base64 groups 15, 3, 48 and 60, the letters
  // PDw8 that are looked for below.
  BucketEntry entry(registry, NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, 0x3C))}, 1);
  const std::string form = entry.debug_string(false);
  // An ASSERT, because the search for the field names makes no sense if the text does not even
  // begin as expected.
  ASSERT_TRUE(form.starts_with("BucketEntryInner { registry: BriselComponentRegistry { log_key: ")) << form;
  // The two dots before the brace are how the printer marks fields that were left out, so an
  // ending with them means the form is incomplete.
  EXPECT_FALSE(form.ends_with(".. }")) << form;
  EXPECT_NE(form.find(", best_node_id: NodeId(PDw8"), std::string::npos) << form;
  std::size_t at = 0;
  for (const char* name :
       {"registry", "best_node_id", "node_ids", "time_added", "envelope_support", "updated_since_last_network_change",
        "last_flows", "last_sender_info", "public_internet", "local_network", "peer_stats", "rpc_stats",
        "per_sequence_ordering_stats", "per_transport_stats", "per_route_stats", "connection_stats", "punishment",
        "contact_method_failures", "state_stats", "answer_stats", "latency_stats_accounting",
        "protected_drop_span_accounting", "transfer_stats_accounting", "state_stats_accounting",
        "answer_stats_accounting"}) {
    // The first name follows the opening brace and later ones follow a comma, which is what the
    // test on at chooses between.
    const auto found = form.find(std::string(at == 0 ? "{ " : ", ") + name + ": ", at);
    ASSERT_NE(found, std::string::npos) << name << " missing or out of order in " << form;
    // Moving past the start of the match makes the next search begin further on, so a name that
    // comes too early is not found.
    at = found + 1;
  }
  // These two records are compared in full for a new entry: nothing has been learned about the
  // peer, so the optionals are None and the time is 0.
  EXPECT_NE(form.find("public_internet: BucketEntryPublicInternet { peer_info: None, last_seen_our_node_info_ts: 0, "
                      "node_status: None }"),
            std::string::npos)
      << form;
  EXPECT_NE(form.find("connection_stats: ConnectionStats { protected_drop_span: None }"), std::string::npos) << form;
}

TEST(PrintableForms, HexStringTruncated) {
  const Bytes text{'a', 'b', 'c'};
  // Three bytes with a limit of three is the boundary: nothing is cut and no dots are added.
  EXPECT_EQ(hex_string_truncated(text, true, 3), "abc");
  EXPECT_EQ(hex_string_truncated(text, true, 2), "ab...");
  // With the flag off the limit has no effect, and the whole text prints although it is longer
  // than 2.
  EXPECT_EQ(hex_string_truncated(text, false, 2), "abc");
  // The two unprintable bytes make the result hexadecimal throughout, so the letter a comes out as
  // 61.
  EXPECT_EQ(hex_string_truncated(Bytes{0x00, 0xff, 'a'}, true, 64), "00ff61");
  // The whole string decides text or hex, also where only part of it is shown.
  EXPECT_EQ(hex_string_truncated(Bytes{'a', 0x7f}, true, 1), "61...");
  const Bytes printable(100, 'x');
  EXPECT_EQ(hex_string_truncated(printable, true, 64), std::string(64, 'x') + "...");
  Bytes ends_in_zero(100, 'x');
  // The zero lies outside the 64 bytes that are shown, yet it still decides the form: the visible
  // part is all x and prints as 78 repeated.
  ends_in_zero.back() = 0x00;
  std::string hex;
  for (int i = 0; i < 64; ++i) hex += "78";
  EXPECT_EQ(hex_string_truncated(ends_in_zero, true, 64), hex + "...");
  // An empty input gives an empty text even with a limit of 0; dots appear only when something was
  // cut.
  EXPECT_EQ(hex_string_truncated(Bytes{}, true, 0), "");
}

TEST(PrintableForms, SecretsNeverPrint) {
  // The pair below is built from the same 32 bytes, so this is exactly the text that would appear
  // if its secret were printed.
  const std::string secret_text = bare_key_to_text(Bytes(32, 0x5A));
  const KeyPair pair = make_keypair(CRYPTO_KIND_BRS0, BarePublicKey(Bytes{1}), BareSecretKey(Bytes(32, 0x5A)));

  OutboundWatchParameters params;
  params.expiration = 100;
  params.count = 3;
  params.subkeys.insert_range(0, 2);
  params.opt_watcher = pair;
  // A bare sequencing stands for the choice without a safety route and prints wrapped in Unsafe;
  // the full specification further down prints wrapped in Safe.
  params.safety_selection = Sequencing::EnsureOrdered;
  EXPECT_EQ(debug_value(params), "OutboundWatchParameters { expiration: 100, count: 3, subkeys: [0..=2], opt_watcher: "
                                 "Some(KeyPair(AQ)), safety_selection: Unsafe(EnsureOrdered) }");

  OutboundWatchPerNodeState state;
  state.watch_id = 42;
  state.safety_selection = SafetySpec{RouteId{CRYPTO_KIND_BRS0, BareRouteId(Bytes{4})}, 2, Stability::LowLatency,
                                      Sequencing::PreferOrdered};
  state.opt_watcher = pair;
  state.expiration = 7;
  state.count = 1;
  // Kept for the search at the end of the test, which needs the same text that is compared here.
  const std::string printed = debug_value(state, true);
  EXPECT_EQ(printed,
            "OutboundWatchPerNodeState {\n    watch_id: 42,\n    safety_selection: Safe(\n        SafetySpec {\n"
            "            preferred_route: Some(RouteId(BA)),\n            hop_count: 2,\n            stability: "
            "LowLatency,\n            sequencing: PreferOrdered,\n        },\n    ),\n    opt_watcher: "
            "Some(KeyPair(AQ)),\n    expiration: 7,\n    count: 1,\n    watch_node_ref: None,\n    opt_value_changed_route: "
            "None,\n}");

  KeyPairGroup pairs;
  pairs.items = {pair};
  SecretKeyGroup secrets;
  secrets.items = {keypair_secret_key(pair)};
  // The three forms are joined without a separator, and so is the expected text. A pair shows its
  // public key, while secret keys show only their type name.
  const std::string groups = debug_value(pairs) + debug_value(secrets) + debug_value(BareSecretKey(Bytes(32, 0x5A)));
  EXPECT_EQ(groups, "KeyPairGroup { items: [KeyPair(AQ)] }SecretKeyGroup { items: [SecretKey] }BareSecretKey");

  // The record key carries an encryption key next to its opaque part; only the opaque part, byte
  // 9, shows as CQ.
  RecordKey record_key{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes{9}), BareSharedSecret(Bytes(32, 0x5A))};
  EXPECT_EQ(debug_value(record_key), "RecordKey(CQ)");
  EXPECT_EQ(debug_value(record_key, true), "RecordKey(CQ)") << "a key's form stays on one line";
  EXPECT_EQ(debug_value(PerNodeKey{record_key, NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes{2})}}),
            "PerNodeKey { record_key: RecordKey(CQ), node_id: NodeId(Ag) }");

  // The exact comparisons above already leave no room for the secret. This check still holds if
  // someone updates an expected text together with a changed printer.
  for (const auto& text : {printed, groups, debug_value(record_key), debug_value(params, true)}) {
    EXPECT_EQ(text.find(secret_text), std::string::npos) << text;
  }
}

TEST(PrintableForms, StatisticsAndIdentifierRecords) {
  RPCStats rpc;
  rpc.messages_sent = 1;
  rpc.messages_rcvd = 2;
  rpc.last_seen_ts = 99;
  // The largest 32-bit value here and the largest 64-bit value below must print as unsigned
  // numbers.
  rpc.unreachable = 4294967295u;
  PeerStats peer;
  peer.transfer.up.total = 18446744073709551615ull;
  AnswerStats answers;
  answers.span = 60000000;
  // Only the first and the last field are set, so the zeros between them show the defaults, and
  // the 7 must come at the very end.
  answers.steady_lost_questions_minimum = 7;
  // In the network result case both elements print their kind alone, so the held 3 does not
  // appear.
  const ShapeCase cases[] = {
      {"RPCStats", debug_value(rpc),
       "RPCStats { messages_sent: 1, messages_rcvd: 2, recent_lost_questions: 0, last_question_ts: None, "
       "last_seen_ts: Some(99), first_steady_answer_ts: None, first_steady_lost_question_ts: None, failed_to_send: 0, "
       "unreachable: 4294967295 }"},
      {"PeerStats", debug_value(peer),
       "PeerStats { latency: None, transfer: TransferStatsDownUp { down: TransferStats { total: 0, maximum: 0, "
       "average: 0, minimum: 0 }, up: TransferStats { total: 18446744073709551615, maximum: 0, average: 0, minimum: 0 "
       "} } }"},
      {"LatencyStats", debug_value(LatencyStats{1, 2, 3, 4, 5, 6, 7}),
       "LatencyStats { fastest: 1, average: 2, slowest: 3, tm90: 4, tm75: 5, p90: 6, p75: 7 }"},
      {"AnswerStats", debug_value(answers),
       "AnswerStats { span: 60000000, questions: 0, answers: 0, lost_questions: 0, steady_answers_maximum: 0, "
       "steady_answers_average: 0, steady_answers_minimum: 0, steady_lost_questions_maximum: 0, "
       "steady_lost_questions_average: 0, steady_lost_questions_minimum: 7 }"},
      {"transaction handle", debug_value(OutboundTransactionHandle{5}), "OutboundTransactionHandle { txid: 5 }"},
      {"local transaction id", debug_value(LocalNodeTransactionId{6}), "LocalNodeTransactionId { lnxid: 6 }"},
      {"network result", debug_value(std::vector{NetworkResult<int>::timeout(), NetworkResult<int>::value(3)}),
       "[Timeout, Value]"},
      // Storage error texts come from the operating system and SQLite: quoted with escapes.
      {"storage error text", KvError::io(5, "say \"no\"\n").debug_string(), R"(Os { code: 5, message: "say \"no\"\n" })"},
      {"storage error in a failed transaction", debug_value(DBTransactionError{KvError{KvError::Kind::Sqlite, 11, "a\\b"}, {}}),
       R"(DBTransactionError { error: SqliteFailure { code: 11, message: "a\\b" }, transaction: DBTransaction { ops: [] } })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.printed, c.expected) << c.what;
}

TEST(PrintableForms, ApiValueForms) {
  // The value ends in a quote, which has to be escaped in the plain and the alternate form.
  const BriselAPIError parse = BriselAPIError::parse_error("bad", "v\"");
  EXPECT_EQ(parse.debug_string(), R"(ParseError { message: "bad", value: "v\"" })");
  EXPECT_EQ(debug_value(parse, true), "ParseError {\n    message: \"bad\",\n    value: \"v\\\"\",\n}");
  // An error without fields stays a single word even in alternate mode.
  EXPECT_EQ(debug_value(BriselAPIError::timeout(), true), "Timeout");

  // The writer is a full key pair with a secret, but shows its public key only. The offline
  // setting prints both its optional and its own type around the value.
  const SetDHTValueOptions options{make_keypair(CRYPTO_KIND_BRS0, BarePublicKey(Bytes{1}), BareSecretKey(Bytes(32, 0x5A))),
                                   AllowOffline{true}};
  EXPECT_EQ(debug_value(options), "SetDHTValueOptions { writer: Some(KeyPair(AQ)), allow_offline: Some(AllowOffline(true)) }");
  EXPECT_EQ(debug_value(SetDHTValueOptions{}), "SetDHTValueOptions { writer: None, allow_offline: None }");

  // Held as a schema, the content prints inside its tag SMPL; the DFLT content printed directly
  // below has no tag around it.
  const DHTSchema smpl = DHTSchemaSMPL{2, {DHTSchemaSMPLMember{BareMemberId(Bytes{3}), 4}}};
  EXPECT_EQ(debug_value(smpl),
            "SMPL(DHTSchemaSMPL { o_cnt: 2, members: [DHTSchemaSMPLMember { m_key: BareMemberId(Aw), m_cnt: 4 }] })");
  EXPECT_EQ(debug_value(DHTSchemaDFLT{3}), "DHTSchemaDFLT { o_cnt: 3 }") << "a variant's content prints without its tag";
  // Both secrets in this record, the encryption key and the owner's secret key, must stay out of
  // the text. The owner's secret gets no field in the expected form at all.
  const DHTRecordDescriptor descriptor{
      RecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes{9}), BareSharedSecret(Bytes(32, 0x5A))}, key_of(1),
      SecretKey{CRYPTO_KIND_BRS0, BareSecretKey(Bytes(32, 0x5A))}, DHTSchemaDFLT{1}};
  EXPECT_EQ(debug_value(descriptor),
            "DHTRecordDescriptor { key: RecordKey(CQ), owner: PublicKey(AQ), schema: DFLT(DHTSchemaDFLT { o_cnt: 1 }) }");
  // An absent sequence number prints as -1, not as None, and the single byte 0xFF as the hex
  // digits ff.
  EXPECT_EQ(debug_value(ValueData{std::nullopt, Bytes{0xFF}, key_of(1)}),
            "ValueData { seq: -1, data: ff, writer: PublicKey(AQ) }");
  // Seventy printable characters are cut to 64 and stay text, since the limit counts bytes in both
  // forms.
  EXPECT_EQ(debug_value(ValueData{3, Bytes(70, 'x'), key_of(1)}),
            "ValueData { seq: 3, data: " + std::string(64, 'x') + "..., writer: PublicKey(AQ) }");

  // The crypto kind is left at its default, which the expected text shows to be BRS0.
  EnvelopeENV0 envelope;
  envelope.timestamp = 3;
  envelope.nonce = Nonce(Bytes{1});
  envelope.bare_sender_id = BareNodeId(Bytes{2});
  envelope.bare_recipient_id = BareNodeId(Bytes{3});
  EXPECT_EQ(debug_value(envelope),
            "EnvelopeENV0 { crypto_kind: BRS0, timestamp: 3, nonce: Nonce(AQ), bare_sender_id: BareNodeId(Ag), "
            "bare_recipient_id: BareNodeId(Aw) }");

  const std::string secret_text = bare_key_to_text(Bytes(32, 0x5A));
  // The alternate forms take their own path through line breaks and indentation, so they are
  // searched for the secret as well.
  for (const auto& text : {debug_value(options, true), debug_value(descriptor, true)}) {
    EXPECT_EQ(text.find(secret_text), std::string::npos) << text;
  }
}

// The name given to the base class, not the C++ class name, is what the registry is expected to
// print.
class DebugFormsComponent final : public testing::QuietComponent {
 public:
  explicit DebugFormsComponent(const BriselComponentRegistry& registry) : QuietComponent(registry, "Probe") {}
};

TEST(PrintableForms, RegistryPrintsLockedWhileItsMutexIsHeld) {
  auto config = new_default_config("printable", "org", "org", "/s", "/c");
  BriselComponentRegistry registry(
      BriselStartupOptions{UpdateCallback{}, std::make_shared<const BriselConfig>(std::move(config))});
  // One component is enough to show that it is listed twice, in the type map and in the
  // initialisation order.
  registry.register_component<DebugFormsComponent>();
  // Kept as the reference for the comparisons after the lock is released.
  const std::string free_form = debug_value(registry);
  // Only the start is compared, since what follows is the startup options with their whole
  // configuration.
  EXPECT_TRUE(free_form.starts_with("BriselComponentRegistry { unlocked_inner: BriselComponentRegistryUnlockedInner { "
                                    "inner: Mutex { data: BriselComponentRegistryInner { type_map: {Probe}, "
                                    "init_order: [Probe] } }, startup_options: "))
      << free_form;
  {
    // Only the data behind this mutex turns into the mark; the startup options are printed after
    // it as before.
    HeldElsewhere held(registry.unlocked_inner().inner_mutex);
    const std::string locked = debug_value(registry);
    EXPECT_TRUE(locked.starts_with("BriselComponentRegistry { unlocked_inner: BriselComponentRegistryUnlockedInner { "
                                   "inner: Mutex { data: <locked> }, startup_options: "))
        << locked;
  }
  // The same text as at the start shows that printing under the lock changed nothing and left the
  // mutex free.
  EXPECT_EQ(debug_value(registry), free_form);
  EXPECT_EQ(registry.debug_string(), free_form);
  // Releases the registered component while the registry still exists, before both go out of
  // scope.
  registry.release_components();
}

}  // namespace
}  // namespace brisel
