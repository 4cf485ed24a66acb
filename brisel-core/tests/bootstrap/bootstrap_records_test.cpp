// Bootstrap records and the dial-info converter: the field rules of both versions, the signature
// over the text, merging, and the TXT lookup with its cache and version choice over a scripted
// resolver and an injected clock.
#include <atomic>
#include <set>

#include <gtest/gtest.h>

#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/network_manager/bootstrap/bootstrap_record.hpp"
#include "brisel-core/src/network_manager/bootstrap/txt_bootstrap.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel {
namespace {

// Resolves only the names the test lists.
DialInfoConverter bt_converter() {
  return DialInfoConverter([](const std::string& host_port) -> Result<std::vector<SocketAddress>, std::string> {
    // Splits at the last colon: "three.test:5150" gives the host "three.test" and the port 5150,
    // which is then put on each address returned.
    const auto colon = host_port.rfind(':');
    const std::string host = host_port.substr(0, colon);
    const auto port = static_cast<std::uint16_t>(std::stoul(host_port.substr(colon + 1)));
    // IPv4, IPv6 and IPv4 again, so that a converter which sorted or grouped the addresses by type
    // would be noticed.
    if (host == "three.test") {
      return std::vector<SocketAddress>{{*Address::parse_ipv4("11.0.0.1"), port},
                                        {*Address::parse_ipv6("3fff::1"), port},
                                        {*Address::parse_ipv4("11.0.0.2"), port}};
    }
    // Success without addresses is kept apart from the error below: an URL with this host gives an
    // empty list, one with an unknown host fails.
    if (host == "none.test") return std::vector<SocketAddress>{};
    return Err(std::string("no such host"));
  });
}

std::vector<std::string> bt_texts(const std::vector<DialInfo>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(dial_info_to_string(d));
  return out;
}

TEST(DialInfoConverter, UrlsAndShortFormsGiveOneDialInfoPerAddress) {
  const DialInfoConverter c = bt_converter();
  struct Row {
    std::string url;
    std::vector<std::string> dial_infos;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"udp://11.0.0.9:5150", {"udp|11.0.0.9:5150"}, ""},
      {"tcp://[3fff::9]:5151", {"tcp|[3fff::9]:5151"}, ""},
      {"udp://[::ffff:11.0.0.9]:5150", {"udp|11.0.0.9:5150"}, ""},
      {"udp://three.test:5150", {"udp|11.0.0.1:5150", "udp|[3fff::1]:5150", "udp|11.0.0.2:5150"}, ""},
      {"udp://none.test:5150", {}, ""},
      {"ws://11.0.0.9/ws", {"ws|11.0.0.9/ws"}, ""},
      {"udp://11.0.0.9", {}, "Missing port in udp url"},
      {"wss://11.0.0.9:443/ws", {}, "Invalid dial info url scheme"},
      {"UDP://11.0.0.9:5150", {}, "Invalid dial info url scheme"},
      {"udp://missing.test:5150", {}, "couldn't resolve hostname in url"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto got = c.url_to_dial_info_list(row.url);
    if (row.error.empty()) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(bt_texts(*got), row.dial_infos);
    } else {
      ASSERT_FALSE(got);
      // The expected text is searched for and not compared in full, so a row need not repeat what
      // the error adds around it.
      EXPECT_NE(got.error().to_string().find(row.error), std::string::npos) << got.error().to_string();
    }
  }
  auto ws = c.short_to_dial_info_list("W5150/ws", "11.0.0.9");
  ASSERT_TRUE(ws);
  EXPECT_EQ(bt_texts(*ws), (std::vector<std::string>{"ws|11.0.0.9:5150/ws"}));
  // A type letter with nothing after it is already too short, so "U" is refused for its length
  // although the letter is known.
  for (const char* bad : {"", "U"}) {
    auto r = c.short_to_dial_info_list(bad, "11.0.0.9");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("invalid short url length"), std::string::npos);
  }
  // Long enough, but with a wrong first character: the letter is matched by case, and a two-byte
  // UTF-8 character must be refused as a whole. The literal is written in two pieces because a hex
  // escape takes in all hex digits that follow, so "\xa95150" would be read as one escape.
  for (const char* bad : {"u5150", "X5150", "\xc3\xa9" "5150"}) {
    auto r = c.short_to_dial_info_list(bad, "11.0.0.9");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("invalid short url type"), std::string::npos);
  }
}

// A signing key pair of the test and the texts it signs.
struct BtSigner {
  // Has to stay ahead of pair: members are initialised in the order of their declaration, and pair
  // is generated with brs0.
  Brs0CryptoSystem brs0;
  KeyPair pair = brs0.generate_keypair();
  PublicKey key() const { return keypair_public_key(pair); }
  std::string key_text() const { return "BRS0:" + encode_base64url(pair.value.key.view()); }
  // The body has to end with '|', since the signature is put right behind it as the last field.
  // That separator is part of the signed bytes.
  std::string sign(const std::string& body) const {
    auto sig = brs0.sign(keypair_public_key(pair), keypair_secret_key(pair),
                         ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    return body + "BRS0:" + encode_base64url(sig->value.view());
  }
  // The returned check points back to this signer and uses its brs0, so the signer must outlive
  // it. An error means that verifying itself failed; an empty optional means that a signature did
  // not match.
  BootstrapSignatureCheck check() const {
    return [this](const std::vector<PublicKey>& keys, ByteView data,
                  const std::vector<Signature>& sigs) -> APIResult<std::optional<PublicKeyGroup>> {
      PublicKeyGroup verified;
      for (const auto& s : sigs) {
        for (const auto& k : keys) {
          // Keys and signatures of other kinds are passed over, not counted as a mismatch. If
          // nothing is left to verify, the result is an empty group and not an empty optional.
          if (k.kind != CRYPTO_KIND_BRS0 || s.kind != CRYPTO_KIND_BRS0) continue;
          auto ok = brs0.verify(k, data, s);
          if (!ok) return Err(ok.error());
          // One mismatch ends the whole call, even if a later key would match. With the keys
          // {other, signer} in a single call the answer would be empty, so the test with two
          // configured keys depends on their being offered in separate calls.
          if (!*ok) return std::optional<PublicKeyGroup>();
          typed_key_group_add(verified, k);
        }
      }
      return std::optional<PublicKeyGroup>(verified);
    };
  }
};

// The reverse direction: host names back from a scripted PTR lookup, the address where it has none.
TEST(DialInfoConverter, DialInfoBackToUrlsAndShortFormsNamedByReverseLookup) {
  // IPv4 is reversed by byte, IPv6 by hex digit with all zeros written out: the last groups 0009
  // and 00ab of 3fff::9:ab read backwards as b.a.0.0.9.0.0.0.
  EXPECT_EQ(reverse_lookup_name(*Address::parse_ipv4("11.2.3.4")), "4.3.2.11.in-addr.arpa");
  EXPECT_EQ(reverse_lookup_name(*Address::parse_ipv6("3fff::9:ab")),
            "b.a.0.0.9.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.f.f.f.3.ip6.arpa");
  std::vector<std::string> asked;
  // The forward resolver is left empty because this converter is only asked for the reverse
  // direction; the forward check further down uses bt_converter.
  const DialInfoConverter converter(
      {}, [&asked](const Address& a) -> Result<std::string, std::string> {
        asked.push_back(a.to_string());
        if (a.to_string() == "11.0.0.9") return std::string("zzz0.test");
        return Err(std::string("No records returned"));
      });
  Runtime runtime{1};
  struct Row {
    DialInfo dial_info;
    std::string url;
    std::pair<std::string, std::string> short_url;
  };
  const SocketAddress named{*Address::parse_ipv4("11.0.0.9"), 5150};
  const SocketAddress unnamed{*Address::parse_ipv6("3fff::9"), 5151};
  const std::vector<Row> rows = {
      {DialInfoUDP{named}, "udp://zzz0.test:5150", {"zzz0.test", "U5150"}},
      {DialInfoTCP{unnamed}, "tcp://[3fff::9]:5151", {"3fff::9", "T5151"}},
      {*try_ws(SocketAddress{named.address, 8080}, "ws://11.0.0.9:8080/ws/x"), "ws://zzz0.test:8080/ws/x",
       {"zzz0.test", "W8080/ws/x"}},
      {*try_ws(SocketAddress{unnamed.address, 80}, "ws://[3fff::9]/ws"), "ws://[3fff::9]/ws", {"[3fff::9]", "W80/ws"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(runtime.block_on(converter.dial_info_to_url(row.dial_info)), row.url);
    EXPECT_EQ(runtime.block_on(converter.dial_info_to_short_url(row.dial_info)), row.short_url);
  }
  // What converts back converts forward to the same dial info.
  auto forward = bt_converter().url_to_dial_info_list("tcp://[3fff::9]:5151");
  ASSERT_TRUE(forward.has_value());
  EXPECT_EQ(forward->at(0), rows[1].dial_info);
  // Four rows with two conversions each make 8 lookups, so the converter asks every time and keeps
  // no answers. The forward conversion adds none.
  EXPECT_EQ(asked.size(), 8u);
}

TEST(BootstrapRecords, VersionZeroFieldRules) {
  const DialInfoConverter c = bt_converter();
  BtSigner node;
  const std::string k = node.key_text();
  // Blanks around the text are dropped. In the envelope field "0" is the number for ENV0, so
  // "0,ENV0,0" names one version three times and must give a single entry.
  auto ok = bootstrap_record_from_v0_txt(c, " 0|0,ENV0,0|" + k + "|11.0.0.9|U5150,T5150 ");
  ASSERT_TRUE(ok) << ok.error();
  // The result has two layers: the outer one carries an error, the inner one is empty if the text
  // gives no usable record but is no error either.
  ASSERT_TRUE(*ok);
  EXPECT_EQ((*ok)->envelope_support, (std::vector<FourCC>{FourCC("ENV0")}));
  EXPECT_EQ((*ok)->dial_info_details.size(), 2u);
  EXPECT_FALSE((*ok)->timestamp_secs);
  struct Row {
    std::string text;
    std::string error;  // empty: nothing (no error)
  };
  // The version is looked at before the fields are counted: the second row has seven fields, too
  // many for version 0, but is passed over without an error as a version 1 text. The version has
  // to fit a byte, so 256 and -1 are refused. An unresolvable host leaves no dial info and so no
  // record.
  const std::vector<Row> rows = {
      {"0|0|" + k + "|11.0.0.9|U5150|extra", "invalid number of fields in bootstrap v0 txt record"},
      {"1|0|" + k + "|11.0.0.9|U5150|1|sig", ""},
      {"0|EN0|" + k + "|11.0.0.9|U5150", "invalid envelope version length specified in bootstrap v0 node txt record: EN0"},
      {"0|0|abcd:|11.0.0.9|U5150", "Invalid public key in bootstrap node record abcd:"},
      {"256|0|" + k + "|11.0.0.9|U5150", "invalid txt_version specified in bootstrap node txt record: "},
      {"-1|0|" + k + "|11.0.0.9|U5150", "invalid txt_version specified in bootstrap node txt record: "},
      {"0|0|" + k + "|missing.test|U5150", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto r = bootstrap_record_from_v0_txt(c, row.text);
    if (row.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_FALSE(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(row.error), std::string::npos) << r.error();
    }
  }
}

TEST(BootstrapRecords, VersionOneIsSignedOverItsTextAndKeepsExtraFields) {
  const DialInfoConverter c = bt_converter();
  BtSigner signer;
  BtSigner other;
  BtSigner node;
  // The fields between the timestamp and the signature are the extra ones, here two. The trailing
  // '|' is what sign() needs.
  const std::string body = "1|0|" + node.key_text() + "|11.0.0.9|U5150,T5150|1700000000|note a|note b|";
  const std::string signed_text = signer.sign(body);
  // Verified under the second of two configured keys.
  auto r = bootstrap_record_from_v1_txt(c, signed_text, {other.key(), signer.key()}, signer.check());
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->timestamp_secs, 1700000000u);
  EXPECT_EQ((*r)->extra, (std::vector<std::string>{"note a", "note b"}));
  // Any change of the signed text, and a signature of another key, are refused.
  std::string tampered = signed_text;
  // Turns the timestamp into 2700000000, which is still a valid number, so the refusal must come
  // from the signature and not from reading the field.
  tampered[tampered.find("1700000000")] = '2';
  auto bad = bootstrap_record_from_v1_txt(c, tampered, {signer.key()}, signer.check());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("bootstrap record did not have valid signature: "), std::string::npos);
  // The signature itself is sound, but its key is not in the list of accepted ones.
  auto foreign = bootstrap_record_from_v1_txt(c, other.sign(body), {signer.key()}, signer.check());
  ASSERT_FALSE(foreign);
  // An empty signature is the cryptosystem's error; without keys it is only decoded.
  auto empty_sig = bootstrap_record_from_v1_txt(c, body, {signer.key()}, signer.check());
  ASSERT_FALSE(empty_sig);
  EXPECT_EQ(empty_sig.error().find("bootstrap record did not have valid signature"), std::string::npos);
  auto unverified = bootstrap_record_from_v1_txt(c, body, {}, signer.check());
  ASSERT_TRUE(unverified && *unverified);
  // The empty signature field is not taken for a third extra field.
  EXPECT_TRUE((*unverified)->extra.size() == 2);
  // Versions by the rules of the field: "+1" and "01" are 1; a bad timestamp after unresolvable
  // dial info gives nothing, with resolvable dial info an error.
  for (const std::string v : {"+1", "01", "1 "}) {
    // No keys are given, so "AAAA" only has to decode. The blank in "1 " is dropped before the
    // version is read.
    auto parsed = bootstrap_record_from_v1_txt(c, v + "|0|" + node.key_text() + "|11.0.0.9|U5150|5|AAAA", {}, signer.check());
    ASSERT_TRUE(parsed && *parsed) << v;
  }
  auto nothing = bootstrap_record_from_v1_txt(c, "1|0|" + node.key_text() + "|missing.test|U5150|ZZZ0|AAAA", {}, signer.check());
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  auto bad_time = bootstrap_record_from_v1_txt(c, "1|0|" + node.key_text() + "|11.0.0.9|U5150|ZZZ0|AAAA", {}, signer.check());
  ASSERT_FALSE(bad_time);
  EXPECT_NE(bad_time.error().find("invalid timestamp"), std::string::npos);
  // Six fields, ending with the timestamp. The seven-field texts above are accepted, so only the
  // signature is lacking here.
  auto few = bootstrap_record_from_v1_txt(c, "1|0|" + node.key_text() + "|11.0.0.9|U5150|5", {}, signer.check());
  ASSERT_FALSE(few);
  EXPECT_NE(few.error().find("invalid number of fields in bootstrap v1 txt record"), std::string::npos);
}

TEST(BootstrapRecords, RecordsSharingAKeyMergeIntoOne) {
  const DialInfoConverter c = bt_converter();
  BtSigner k1;
  BtSigner k2;
  // The timestamps 300, 100 and 200 are out of order on purpose, and a and cc share the key of k1.
  const std::string a = "1|0|" + k1.key_text() + "|11.0.0.1|U5150|300|a-extra|AAAA";
  const std::string b = "1|0|" + k2.key_text() + "|11.0.0.2|U5150|100|AAAA";
  const std::string cc = "1|1|" + k1.key_text() + "|11.0.0.3|T5150|200|c-extra|AAAA";
  testing::LogCapture logs;
  auto merged = process_bootstrap_records_v1(c, {a, b, cc}, {}, k1.check());
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_TRUE(logs.contains("net", "No signing keys in config. Proceeding with UNVERIFIED bootstrap."));
  ASSERT_EQ(merged->size(), 2u);
  // The result goes by timestamp, not by input order: the record of k2 with 100 stands before the
  // merged one.
  EXPECT_EQ((*merged)[0].public_keys.items[0], k2.key());
  const BootstrapRecord& m = (*merged)[1];
  // Of the merged timestamps 300 and 200 the earlier one stays. The extra fields follow the same
  // order, c-extra of 200 before a-extra of 300, while the envelope versions are listed ascending,
  // although ENV1 comes from the earlier record.
  EXPECT_EQ(m.timestamp_secs, 200u);
  EXPECT_EQ(m.envelope_support, (std::vector<FourCC>{FourCC("ENV0"), FourCC("ENV1")}));
  EXPECT_EQ(m.dial_info_details.size(), 2u);
  EXPECT_EQ(m.extra, (std::vector<std::string>{"c-extra", "a-extra"}));
  // One bad text fails the whole list.
  auto failed = process_bootstrap_records_v1(c, {a, "1|0|x"}, {}, k1.check());
  EXPECT_FALSE(failed);
}

// A scripted DNS: answers per name, and a count of queries.
struct BtDns {
  // Guards both maps, as a query may run on another thread than the test that changes or reads
  // them.
  std::mutex mutex;
  // The outer list holds the TXT records of a name, the inner one the strings a record is split
  // into. An error here stands for a failed lookup.
  std::map<std::string, Result<std::vector<std::vector<std::string>>, std::string>> answers;
  std::map<std::string, int> asked;
  // The query keeps a pointer to this object, so a BtDns has to be declared before the
  // TxtBootstrap that uses it.
  TxtBootstrap::Query query() {
    return [this](const std::string& name) -> Result<std::vector<std::vector<std::string>>, std::string> {
      std::lock_guard lock(mutex);
      // Counted before the answer is looked up, so that failed queries count as well.
      ++asked[name];
      auto it = answers.find(name);
      if (it == answers.end()) return Err(std::string("Domain name not found"));
      return it->second;
    };
  }
  int count(const std::string& name) {
    std::lock_guard lock(mutex);
    // A name that was not asked is added here with 0, so it can be counted like the others.
    return asked[name];
  }
};

TEST(BootstrapTxt, OneQueryWithinThreeHundredSecondsAndEmptyAnswersAreNotKept) {
  Runtime runtime{1};
  BtDns dns;
  // The first record is split inside its text, to be joined without a separator; the second holds
  // bytes that are not valid UTF-8.
  dns.answers.emplace("bootstrap.test", std::vector<std::vector<std::string>>{{"0|0|", "x|11.0.0.1|U5150"}, {"\xff\xfe"}});
  dns.answers.emplace("empty.test", std::vector<std::vector<std::string>>{});
  // The clock is shared with the lambda so that the test can move it, and atomic because the
  // lambda may be called on another thread.
  auto now = std::make_shared<std::atomic<Timestamp>>(1'000'000'000);
  TxtBootstrap txt(dns.query(), bt_converter(), [now] { return now->load(); });
  testing::LogCapture logs;
  auto first = runtime.block_on(txt.resolve_bootstrap_txt("bootstrap.test"));
  // Strings of one record are joined; a record that is not UTF-8 is dropped.
  EXPECT_EQ(first, (std::vector<std::string>{"0|0|x|11.0.0.1|U5150"}));
  // The clock counts in microseconds. After 299 seconds the cached answer is still used; the one
  // second added later makes it exactly 300, and the name is queried again.
  now->fetch_add(299'000'000);
  EXPECT_EQ(runtime.block_on(txt.resolve_bootstrap_txt("bootstrap.test")), first);
  EXPECT_EQ(dns.count("bootstrap.test"), 1);
  EXPECT_TRUE(logs.contains("net", " Cached TXT: bootstrap.test => [0|0|x|11.0.0.1|U5150]"));
  now->fetch_add(1'000'000);
  runtime.block_on(txt.resolve_bootstrap_txt("bootstrap.test"));
  EXPECT_EQ(dns.count("bootstrap.test"), 2);
  // The clock stands still between the two rounds, so the second query shows that the empty answer
  // was not cached.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(runtime.block_on(txt.resolve_bootstrap_txt("empty.test")).empty());
  EXPECT_EQ(dns.count("empty.test"), 2);
  EXPECT_TRUE(runtime.block_on(txt.resolve_bootstrap_txt("missing.test")).empty());
  EXPECT_TRUE(logs.contains("net", "Network may be down. No bootstrap resolution for 'missing.test': Failed to resolve TXT "
                                   "record: Domain name not found"));
}

// Without a network the lookup fails on every retry: each failure is asked again, but warned of
// only when it starts, when its error changes and (as information) when the name resolves again.
TEST(BootstrapTxt, AFailingNameIsRetriedEveryTimeAndWarnedOfOncePerChange) {
  Runtime runtime{1};
  BtDns dns;
  TxtBootstrap txt(dns.query(), bt_converter());
  testing::LogCapture logs;
  const std::string prefix = "Network may be down. No bootstrap resolution for 'gone.test': ";
  // Counts the lines of one level by how they begin, so a warning and a debug line with the same
  // text are kept apart.
  auto lines = [&](LogLevel level, const std::string& start) {
    std::size_t n = 0;
    for (const auto& e : logs.events()) n += e.target == "net" && e.level == level && e.message.starts_with(start);
    return n;
  };
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(runtime.block_on(txt.resolve_bootstrap_txt("gone.test")).empty());
  EXPECT_EQ(dns.count("gone.test"), 5);
  EXPECT_EQ(lines(LogLevel::Warn, prefix), 1u);
  // Five failures with the same error make one warning and four debug lines.
  EXPECT_EQ(lines(LogLevel::Debug, prefix), 4u);
  // Another name fails on its own account.
  EXPECT_TRUE(runtime.block_on(txt.resolve_bootstrap_txt("other.test")).empty());
  EXPECT_EQ(lines(LogLevel::Warn, "Network may be down. No bootstrap resolution for 'other.test'"), 1u);
  {
    // The lock is needed since a query reads the same map, possibly on another thread.
    std::lock_guard lock(dns.mutex);
    dns.answers["gone.test"] = Err(std::string("Connection refused"));
  }
  EXPECT_TRUE(runtime.block_on(txt.resolve_bootstrap_txt("gone.test")).empty());
  // The earlier error has the same prefix, so the new one is counted by its full text.
  EXPECT_EQ(lines(LogLevel::Warn, prefix + "Failed to resolve TXT record: Connection refused"), 1u);
  {
    std::lock_guard lock(dns.mutex);
    dns.answers["gone.test"] = std::vector<std::vector<std::string>>{{"0|0|x|11.0.0.1|U5150"}};
  }
  EXPECT_EQ(runtime.block_on(txt.resolve_bootstrap_txt("gone.test")).size(), 1u);
  EXPECT_EQ(lines(LogLevel::Info, "Bootstrap resolution for 'gone.test' works again"), 1u);
}

TEST(BootstrapTxt, TheVersionChoiceAndTheVersionZeroNameLists) {
  Runtime runtime{1};
  BtSigner node;
  BtSigner signer;
  BtDns dns;
  const std::string record = "0|0|" + node.key_text() + "|11.0.0.1|U5150";
  // Two names in one string. "n1" has no final dot and is completed to n1.list.test;
  // "n2.list.test." has one and is queried as it stands, dot included. The blank after the comma
  // is dropped.
  dns.answers.emplace("list.test", std::vector<std::vector<std::string>>{{"n1, n2.list.test."}});
  dns.answers.emplace("n1.list.test", std::vector<std::vector<std::string>>{{record}});
  dns.answers.emplace("n2.list.test.", std::vector<std::vector<std::string>>{{record}});
  // The leading blank keeps the second text from being taken for a version 1 record, so neither of
  // the two is suitable and the result is empty without an error.
  dns.answers.emplace("v2.test", std::vector<std::vector<std::string>>{{"2|future"}, {" 1|malformed"}});
  std::string many;
  // The names m0 to m999 have no answers. Each query for them fails, which still leaves the whole
  // lookup a success.
  for (int i = 0; i < 1000; ++i) many += (i ? "," : "") + std::string("m") + std::to_string(i);
  dns.answers.emplace("many.test", std::vector<std::vector<std::string>>{{many}});
  TxtBootstrap txt(dns.query(), bt_converter());
  txt.set_log_key("zzz0-node");
  testing::LogCapture logs;
  auto v0 = runtime.block_on(txt.txt_bootstrap_records("list.test", {}, signer.check()));
  ASSERT_TRUE(v0) << v0.error();
  // Both names give the same record: processed once.
  ASSERT_EQ(v0->size(), 1u);
  EXPECT_EQ(dns.count("n1.list.test"), 1);
  EXPECT_EQ(dns.count("n2.list.test."), 1);
  // With signing keys a version 0 answer is ignored.
  auto keyed = runtime.block_on(txt.txt_bootstrap_records("list.test", {signer.key()}, signer.check()));
  ASSERT_TRUE(keyed);
  EXPECT_TRUE(keyed->empty());
  EXPECT_TRUE(logs.contains("net", "ignoring older bootstrap record version: n1, n2.list.test."));
  auto future = runtime.block_on(txt.txt_bootstrap_records("v2.test", {}, signer.check()));
  ASSERT_TRUE(future);
  EXPECT_TRUE(future->empty());
  EXPECT_TRUE(logs.contains("net", "unsupported bootstrap record version: 2|future"));
  EXPECT_TRUE(logs.contains("net", "no suitable txt record in bootstrap response"));
  // The parsers run on threads of their own and still log under the node's key.
  dns.answers.emplace("v1.test", std::vector<std::vector<std::string>>{{"1|zzz0"}});
  (void)runtime.block_on(txt.txt_bootstrap_records("v1.test", {}, signer.check()));
  std::set<std::string> parsed;
  for (const auto& e : logs.events()) {
    if (e.message.starts_with("Parsing v0 bootstraps: ") || e.message.starts_with("Parsing v1 bootstraps: ")) {
      EXPECT_EQ(e.log_key, "zzz0-node") << e.message;
      // The first ten characters, "Parsing v0" or "Parsing v1", are enough. A set is used because
      // either line may occur more than once, and the check below is that both versions were seen.
      parsed.insert(e.message.substr(0, 10));
    }
  }
  EXPECT_EQ(parsed, (std::set<std::string>{"Parsing v0", "Parsing v1"}));
  // A list of a thousand names is followed 64 names deep.
  auto lots = runtime.block_on(txt.txt_bootstrap_records("many.test", {}, signer.check()));
  ASSERT_TRUE(lots);
  int asked = 0;
  // Relative names are queried under the listing name, such as m0.many.test. Only the total is
  // checked, not which of the names were taken.
  for (int i = 0; i < 1000; ++i) asked += dns.count("m" + std::to_string(i) + ".many.test");
  EXPECT_EQ(asked, 64);
}

}  // namespace
}  // namespace brisel
