// DHT record documents: Record, RecordData, the value blob (checked against the capnp tool), the
// older value form, range sets and the local record detail.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-core/src/types/typed_key_json.hpp"
#include "brisel-core/src/routing_table/bucket_entry/bucket_entry_document.hpp"
#include "brisel-core/src/routing_table/routing_domains/public_internet_persisted_state.hpp"
#include "brisel-core/src/storage_manager/record_store/record_document.hpp"

namespace brisel {
namespace {

// Checks JSON documents for stored DHT values against an independent encoder, the capnp command
// line tool, and then against exact texts and error messages. Value blobs go both ways: text the
// tool encodes is wrapped by record_data_doc and read back, and messages built here are handed to
// the tool for decoding. The remaining tests feed small JSON fragments to the readers, write the
// result again and compare texts, so member order and default values are pinned too. The blob
// tests need the capnp tool on the PATH and the schema file in the source tree.
const std::string kSchemaPath = std::string(ZANTLE_SOURCE_DIR) + "/brisel-core/src/schema/value_data.capnp";
// 43 base64url characters carry 258 bits, which is a 32-byte key with two spare bits.
const std::string kRecordKey43 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// 64 bytes take 86 characters with four bits left over. The final A keeps those bits zero; a B
// there would leave one set, and the decoder refuses leftover bits.
const std::string kRecordSig86 = std::string(86, 'B').substr(0, 85) + "A";

// Runs a shell command with `input` on stdin (through a temporary file) and returns stdout.
std::string run_tool(const std::string& command, const std::string& input) {
  // One file per process: ctest runs the tests of this file side by side.
  const std::string in_path = ::testing::TempDir() + "/doc_record_capnp_in_" + std::to_string(::getpid()) + ".bin";
  {
    // The inner block closes the stream, so the input is flushed to disk before the shell opens
    // it.
    std::ofstream f(in_path, std::ios::binary);
    f << input;
  }
  std::string out;
  // The exit status is not looked at. A failed popen and a missing tool both show up as empty
  // output, which the first test asserts against.
  FILE* p = popen((command + " < " + in_path).c_str(), "r");
  if (!p) return out;
  char buf[4096];
  // Appending by count rather than as a C string keeps the zero bytes that binary messages are
  // full of.
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Waits for the command to end, so the input file is removed after its reader is done.
  pclose(p);
  std::remove(in_path.c_str());
  return out;
}

// Turns capnp text into a framed binary message: the segment table followed by the segment's
// words. The result is empty when the tool cannot run.
std::string encode_with_tool(const std::string& text) {
  return run_tool("capnp encode " + kSchemaPath + " ValueData", text);
}

// Views the characters as bytes without copying, so zero and high bytes are encoded as they are.
std::string b64(const std::string& s) {
  return encode_base64url(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Pastes the argument in as raw JSON, so callers add the quotes themselves for a blob and can
// equally pass a number, an array or an object. The signature is well-formed, which leaves the
// value data as the cause of a refusal.
std::string record_data_doc(const std::string& value_data_json) {
  return "{\"signed_value_data\":{\"value_data\":" + value_data_json + ",\"signature\":\"BRS0:" + kRecordSig86 + "\"}}";
}

// Folds success and failure into one string, so a single comparison shows either the wrong message
// or an unexpected "<ok>".
std::string rd_error(const std::string& text) {
  auto res = read_record_data_document(text);
  return res ? std::string("<ok>") : res.error().message;
}

TEST(DocValueData, BlobFromTheCapnpToolReadsAndRoundTrips) {
  const std::string blob = encode_with_tool(R"((seq = 3, data = 0x"000102", writer = (kind = 1112691504, key = 0x"0102")))");
  ASSERT_FALSE(blob.empty()) << "capnp tool missing";
  const std::string doc = record_data_doc("\"" + b64(blob) + "\"");
  auto rd = read_record_data_document(doc);
  ASSERT_TRUE(rd) << rd.error().to_string();
  const auto& v = rd->signed_value_data->value_data;
  EXPECT_EQ(v.seq(), 3u);
  EXPECT_EQ(v.data(), (Bytes{0, 1, 2}));
  // 1112691504 is 0x42525330, the ASCII codes of B, R, S and 0 with the first character in the
  // highest byte.
  EXPECT_EQ(v.writer().kind, CRYPTO_KIND_BRS0);
  EXPECT_EQ(v.writer().value.bytes, (Bytes{1, 2}));
  // The text given to the tool has no nonce, and that must read as absent rather than as an empty
  // nonce.
  EXPECT_FALSE(v.nonce().has_value());
  // Kept as the decoded bytes: written back byte for byte.
  EXPECT_EQ(write_record_data_document(*rd), doc);
}

// The opposite direction: a message built here must be readable by the tool, field by field.
TEST(DocValueData, OurBlobDecodesWithTheCapnpTool) {
  auto v = EncryptedValueData::create(7, Bytes{'h', 'i'}, PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(Bytes{9, 8})},
                                      Bytes{1, 1});
  ASSERT_TRUE(v);
  const auto& bytes = v->message_bytes();
  const std::string text = run_tool("capnp decode --short " + kSchemaPath + " ValueData",
                                    std::string(bytes.begin(), bytes.end()));
  // The tool prints bytes as text with C-style escapes: key bytes 9 and 8 become \t and \b, and
  // the nonce's ones become octal \001.
  EXPECT_EQ(text, "(seq = 7, data = \"hi\", writer = (kind = 1112691504, key = \"\\t\\b\"), nonce = (nonce = \"\\001\\001\"))\n");
  EXPECT_EQ(v->nonce(), (Bytes{1, 1}));
  // Counts the payload, the two bytes of "hi", and not the longer encoded message.
  EXPECT_EQ(v->data_size(), 2u);
}

// 8 KiB of data alone fills 1024 words, the usual first segment of a capnp builder, so the struct
// around it would spill into a second one unless the segment is sized beforehand. 32768 is the
// largest data size accepted.
TEST(DocValueData, LargeValuesAreOneSegment) {
  for (const std::size_t size : {std::size_t{8 * 1024}, std::size_t{20'000}, std::size_t{32768}}) {
    const Bytes data(size, 0x5a);
    auto v = EncryptedValueData::create(3, data, PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, 7))}, Bytes(24, 1));
    ASSERT_TRUE(v) << size;
    const Bytes& bytes = v->message_bytes();
    // The checks below index the eight header bytes directly, so a shorter message has to end the
    // test here.
    ASSERT_GE(bytes.size(), 8u);
    // The segment table: a count of one (stored as zero) and that segment's words are the rest.
    EXPECT_EQ(bytes[0] | bytes[1] | bytes[2] | bytes[3], 0) << size;
    // The word count is little-endian. The top byte is widened to unsigned first, since shifting a
    // promoted int by 24 could reach the sign bit.
    const std::uint32_t words = bytes[4] | (bytes[5] << 8) | (bytes[6] << 16) | (std::uint32_t{bytes[7]} << 24);
    // Words are eight bytes, and the header of a one-segment message is eight bytes as well.
    // Equality rules out both a further segment and trailing bytes.
    EXPECT_EQ(std::size_t{words} * 8, bytes.size() - 8) << size;
    auto back = EncryptedValueData::from_message_bytes(bytes);
    ASSERT_TRUE(back) << size;
    EXPECT_EQ(back->data(), data);
    EXPECT_EQ(back->message_bytes(), bytes);
  }
}

TEST(DocValueData, Refusals) {
  // The largest 32-bit number fits the schema field, so the tool encodes it without complaint and
  // the refusal has to come from the reader's own check.
  const std::string bad_seq = encode_with_tool(R"((seq = 4294967295, data = 0x"00", writer = (kind = 1, key = 0x"01")))");
  EXPECT_TRUE(rd_error(record_data_doc("\"" + b64(bad_seq) + "\"")).starts_with(
      "Decoded blob is not a valid ValueData capnp struct: "));
  EXPECT_NE(rd_error(record_data_doc("\"" + b64(bad_seq) + "\"")).find("invalid seq"), std::string::npos);
  // Valid base64 for three bytes, too few for a segment table, so the failure comes from the
  // message stage and not from the base64 stage.
  EXPECT_TRUE(rd_error(record_data_doc("\"AAAA\"")).starts_with("Decoded blob is not a valid ValueData capnp struct: "));
  // With these bytes the segment count field reads 4294967295, far more segments than sixteen
  // bytes can describe.
  EXPECT_TRUE(rd_error(record_data_doc("\"" + b64(std::string(16, '\xff')) + "\"")).starts_with(
      "Decoded blob is not a valid ValueData capnp struct: "));
  // Exactly one message: a word after its last segment is refused, not kept as part of the value.
  const std::string whole = encode_with_tool(R"((seq = 1, data = 0x"00", writer = (kind = 1, key = 0x"01")))");
  // The control case: the same message passes unchanged, so the refusal below is due to the eight
  // added bytes. It also shows that a writer of kind 1 with a one-byte key is accepted at this
  // level.
  EXPECT_EQ(rd_error(record_data_doc("\"" + b64(whole) + "\"")), "<ok>");
  EXPECT_EQ(rd_error(record_data_doc("\"" + b64(whole + std::string(8, '\0')) + "\"")),
            "Decoded blob is not a valid ValueData capnp struct: message has trailing data");
  // Zeros form a valid header for one segment of zero words. The message therefore ends after
  // eight bytes and the rest is trailing data. Called directly, the function returns the bare
  // reason without the document reader's prefix.
  EXPECT_EQ(EncryptedValueData::from_message_bytes(Bytes(whole.size() + 16, 0)).error(),
            "message has trailing data");
  // The alphabet is used without padding, so '=' is a bad character. The lone "A" below fails
  // earlier, on its length, because six bits cannot make a byte.
  EXPECT_EQ(rd_error(record_data_doc("\"AAA=\"")), "Failed to decode base64: failed to decode");
  EXPECT_EQ(rd_error(record_data_doc("\"A\"")), "Failed to decode base64: failed to get decode length");
  // Neither a blob string nor the older form: wrong types, a repeated member, an array one element
  // short, undecodable data and a negative number. The two forms are tried in turn, and the final
  // message does not say which one came closest.
  const char* untagged[] = {"5", "true", R"({"seq":1,"data":"AA","data":"AA","writer":"AA"})", "[1,\"AA\"]",
                            R"({"seq":1,"data":"A","writer":"AA"})", R"({"seq":-1,"data":"AA","writer":"AA"})"};
  for (const char* u : untagged) EXPECT_EQ(rd_error(record_data_doc(u)), "data did not match any variant of untagged enum Helper") << u;
  // A syntax fault inside the older form is still a syntax fault.
  EXPECT_EQ(rd_error(record_data_doc(R"({"seq":1,x})")), "key must be a string");
}

TEST(DocValueData, OlderFormIsReadAndWrittenInTheCurrentForm) {
  // The older form spells the members out, with data and writer as separate texts and no nonce.
  const std::string legacy = R"({"seq":3,"data":"AAEC","writer":"BRS0:)" + kRecordKey43 + "\"}";
  auto rd = read_record_data_document(record_data_doc(legacy));
  ASSERT_TRUE(rd) << rd.error().to_string();
  const auto& v = rd->signed_value_data->value_data;
  EXPECT_EQ(v.seq(), 3u);
  EXPECT_EQ(v.data(), (Bytes{0, 1, 2}));
  EXPECT_FALSE(v.nonce().has_value());
  const std::string rewritten = write_record_data_document(*rd);
  // Reading has already turned the older members into a capnp message, so writing encodes
  // message_bytes just as for a blob. A document therefore changes form after one read and write.
  EXPECT_EQ(rewritten, record_data_doc("\"" + encode_base64url(v.message_bytes()) + "\""));
  EXPECT_TRUE(read_record_data_document(rewritten));
  // The same members by position, in the order seq, data, writer.
  auto arr = read_record_data_document(record_data_doc(R"([3,"AAEC","BRS0:)" + kRecordKey43 + "\"]"));
  ASSERT_TRUE(arr);

  // A null or missing number still matches the older form and is refused afterwards. That is why
  // the message differs from the one for unmatched variants.
  EXPECT_EQ(rd_error(record_data_doc(R"({"seq":null,"data":"AA","writer":"AA"})")), "Generic: invalid sequence number");
  EXPECT_EQ(rd_error(record_data_doc(R"({"data":"AA","writer":"AA"})")), "Generic: invalid sequence number");
  // All bits set is the form's own "no number".
  EXPECT_EQ(rd_error(record_data_doc(R"({"seq":4294967295,"data":"AA","writer":"AA"})")), "Generic: invalid sequence number");
  // One below the reserved number, and so the largest sequence number accepted.
  EXPECT_EQ(rd_error(record_data_doc(R"({"seq":4294967294,"data":"AA","writer":"AA"})")), "<ok>");
  // Nor can a value with that number be made.
  auto all_bits = EncryptedValueData::create(kInvalidValueSeqNum, Bytes{1}, PublicKey{}, std::nullopt);
  ASSERT_FALSE(all_bits.has_value());
  EXPECT_EQ(all_bits.error(), BriselAPIError::internal("invalid seq"));
  // The limit applies to decoded bytes, not to the text: 32768 bytes pass although their base64
  // form has 43691 characters, and one byte more is refused.
  const std::string big(32769, 'x');
  const std::string ok_size(32768, 'x');
  EXPECT_EQ(rd_error(record_data_doc("{\"seq\":1,\"data\":\"" + b64(big) + "\",\"writer\":\"AA\"}")), "Generic: invalid size");
  EXPECT_EQ(rd_error(record_data_doc("{\"seq\":1,\"data\":\"" + b64(ok_size) + "\",\"writer\":\"AA\"}")), "<ok>");
}

// The schema bytes are the ASCII codes of DFLT followed by the subkey count 2, low byte first.
// They agree with the subkey_count of 2 that the documents below declare.
std::string descriptor_json() {
  return "{\"owner\":\"BRS0:" + kRecordKey43 + "\",\"schema_data\":[68,70,76,84,2,0],\"signature\":\"BRS0:" + kRecordSig86 + "\"}";
}

TEST(DocRecord, RemoteAndLocalRoundTrip) {
  const std::string remote = "{\"descriptor\":" + descriptor_json() +
                             ",\"subkey_count\":2,\"stored_subkeys\":[[0,1]],\"subkey_seqs\":[4,5],\"subkey_sizes\":[10,"
                             "20],\"last_touched_ts\":\"1700000000000000\",\"detail\":{}}";
  auto r = read_remote_record_document(remote);
  ASSERT_TRUE(r) << r.error().to_string();
  // The total is not a member of the document. It is summed from subkey_sizes while reading, 10 +
  // 20 here.
  EXPECT_EQ(r->record_data_size, 30u);
  // Comparing whole texts pins member order, and also that timestamps are written as strings.
  EXPECT_EQ(write_record_document(*r).view(), remote);
  auto schema = decode_dht_schema(r->descriptor->schema_data);
  ASSERT_TRUE(schema);
  EXPECT_EQ(dht_schema_subkey_count(*schema), 2u);

  // A local record differs from a remote one in its detail, which is filled here with a node entry
  // and a transaction so that the nested members take part in the round trip.
  const std::string local = "{\"descriptor\":" + descriptor_json() +
                            ",\"subkey_count\":2,\"stored_subkeys\":[],\"subkey_seqs\":[],\"subkey_sizes\":[],"
                            "\"last_touched_ts\":\"5\",\"detail\":{\"safety_selection\":{\"Unsafe\":\"EnsureOrdered\"},"
                            "\"nodes\":{\"BRS0:" +
                            kRecordKey43 +
                            "\":{\"last_set\":\"1\",\"last_seen\":\"2\",\"subkeys\":[[0,0]]}},\"transaction_membership\":{"
                            "\"record_set\":[\"BRS0:" +
                            kRecordKey43 + "\"],\"operation_signer\":\"BRS0:AQ:Ag\"}}}";
  auto l = read_local_record_document(local);
  ASSERT_TRUE(l) << l.error().to_string();
  EXPECT_EQ(write_record_document(*l).view(), local);
  ASSERT_TRUE(l->detail.transaction_membership);
  // The signer's text is kind, public key, secret key. "Ag" is the third part and decodes to the
  // single byte 2.
  EXPECT_EQ(l->detail.transaction_membership->operation_signer.value.secret.bytes, (Bytes{2}));
}

TEST(DocRecord, MemberRules) {
  // Completes an object that already holds a good descriptor, so each body starts with a comma.
  auto doc = [](std::string_view body) { return "{\"descriptor\":" + descriptor_json() + std::string(body) + "}"; };
  auto msg = [](const std::string& text) {
    auto res = read_remote_record_document(text);
    return res ? std::string("<ok>") : res.error().message;
  };
  // Three leniencies at once: the two omitted lists default to empty, a plus sign is allowed in
  // the timestamp, and an empty array stands for the memberless remote detail.
  auto no_lists = read_remote_record_document(doc(",\"subkey_count\":2,\"stored_subkeys\":[],\"last_touched_ts\":\"+5\",\"detail\":[]"));
  ASSERT_TRUE(no_lists);
  EXPECT_TRUE(no_lists->subkey_seqs.empty());
  EXPECT_EQ(no_lists->last_touched_ts, 5u);
  EXPECT_EQ(msg(doc(",\"subkey_count\":2,\"stored_subkeys\":[],\"detail\":{}")), "missing field `last_touched_ts`");
  // The timestamp has to be a JSON string; the bare number is refused even though its digits would
  // parse.
  EXPECT_EQ(msg(doc(",\"subkey_count\":2,\"stored_subkeys\":[],\"last_touched_ts\":5,\"detail\":{}")),
            "invalid type: integer `5`, expected a string");
  // The memberless detail accepts an array with nothing in it, so the reader expects the closing
  // bracket where the 1 stands. In the object form an unknown member is skipped instead.
  EXPECT_EQ(msg(doc(",\"subkey_count\":2,\"stored_subkeys\":[],\"last_touched_ts\":\"5\",\"detail\":[1]")), "trailing characters");
  EXPECT_EQ(msg(doc(",\"subkey_count\":2,\"stored_subkeys\":[],\"last_touched_ts\":\"5\",\"detail\":{\"a\":1}")), "<ok>");
  // Three elements are given, yet the message says 5. The two lists after them have defaults, so
  // the first element that cannot be filled in is index 5, last_touched_ts.
  EXPECT_EQ(msg("[" + descriptor_json() + ",2,[]]"), "invalid length 5, expected struct Record with 7 elements");
  EXPECT_EQ(msg(doc(",\"subkey_count\":2,\"stored_subkeys\":[],\"subkey_sizes\":[65536],\"last_touched_ts\":\"5\",\"detail\":{}")),
            "invalid value: integer `65536`, expected u16");
  // Bounds: nothing may make the store size or walk more than a schema's subkeys.
  EXPECT_EQ(msg(doc(",\"subkey_count\":18446744073709551615,\"stored_subkeys\":[],\"last_touched_ts\":\"5\",\"detail\":{}")),
            "invalid value: integer `18446744073709551615`, expected a subkey count of at most 1024");
  // The limit is the record's own subkey_count: with 2, subkeys 0 and 1 are valid. The message
  // names the far end of the range, the part that exceeds it.
  EXPECT_EQ(msg(doc(",\"subkey_count\":2,\"stored_subkeys\":[[0,4294967295]],\"last_touched_ts\":\"5\",\"detail\":{}")),
            "invalid value: stored subkey `4294967295`, expected a subkey below 2");
  // Builds a list one element past the cap of 1024, with a comma before each element but the
  // first.
  std::string many = ",\"subkey_count\":2,\"stored_subkeys\":[],\"subkey_seqs\":[";
  for (int i = 0; i < 1025; ++i) many += (i ? ",0" : "0");
  many += "],\"last_touched_ts\":\"5\",\"detail\":{}";
  EXPECT_EQ(msg(doc(many)), "invalid length 1025, expected at most 1024 elements");

  const std::string desc_bad = "{\"descriptor\":5}";
  EXPECT_EQ(msg(desc_bad), "invalid type: integer `5`, expected struct SignedValueDescriptor");
  // Schema bytes may also come as a JSON string whose characters are the bytes, including the
  // escaped 2 and 0. The owner and signature show that the kind prefix may be left out.
  auto string_schema = read_remote_record_document(
      "{\"descriptor\":{\"owner\":\"" + kRecordKey43 + "\",\"schema_data\":\"DFLT\\u0002\\u0000\",\"signature\":\"" + kRecordSig86 +
      "\"},\"subkey_count\":2,\"stored_subkeys\":[],\"last_touched_ts\":\"5\",\"detail\":{}}");
  ASSERT_TRUE(string_schema) << string_schema.error().to_string();
  EXPECT_EQ(string_schema->descriptor->schema_data, (Bytes{'D', 'F', 'L', 'T', 2, 0}));
  EXPECT_EQ(rd_error("[]"), "invalid length 0, expected struct RecordData with 1 element");
}

TEST(DocRecord, LocalDetailRules) {
  auto detail = [](std::string_view body) {
    // Runs the member reader as a complete document, so its failures arrive as a result with a
    // message.
    return json::read_document<LocalRecordDetail>(body, [](json::Reader& r) {
      LocalRecordDetail d;
      read_json(r, d);
      return d;
    });
  };
  auto minimal = detail(R"({"safety_selection":{"Unsafe":"PreferOrdered"}})");
  ASSERT_TRUE(minimal);
  json::Writer w;
  write_json(w, *minimal);
  // Members left out on reading are written explicitly, as an empty map and as null.
  EXPECT_EQ(w.str(), R"({"safety_selection":{"Unsafe":"PreferOrdered"},"nodes":{},"transaction_membership":null})");
  EXPECT_EQ(detail("{}").error().message, "missing field `safety_selection`");
  // A repeated map key is not an error and the later entry wins. This differs from a repeated
  // struct member, which the older value form refuses.
  auto twice = detail(R"({"safety_selection":{"Unsafe":"PreferOrdered"},"nodes":{"AQ":{"last_set":"1","last_seen":"1","subkeys":[]},"AQ":{"last_set":"2","last_seen":"2","subkeys":[]}}})");
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice->nodes.size(), 1u);
  EXPECT_EQ(twice->nodes.begin()->second.last_set, 2u);
  EXPECT_EQ(detail(R"({"safety_selection":{"Unsafe":"PreferOrdered"},"nodes":{"AQ":{"last_set":1}}})").error().message,
            "invalid type: integer `1`, expected a string");
  // The kind is taken off first and the remaining parts are counted, hence 3 for a text of four.
  // Exactly a public and a secret part are expected.
  EXPECT_EQ(detail(R"({"safety_selection":{"Unsafe":"PreferOrdered"},"transaction_membership":{"record_set":[],"operation_signer":"BRS0:AQ:Ag:Aw"}})")
                .error()
                .message,
            "Parse error: 'input has incorrect parts' with value 'parts=3'");
  auto no_kind = detail(R"({"safety_selection":{"Unsafe":"PreferOrdered"},"transaction_membership":{"record_set":[],"operation_signer":"AQ:Ag"}})");
  ASSERT_TRUE(no_kind);
  EXPECT_EQ(no_kind->transaction_membership->operation_signer.kind, CRYPTO_KIND_BRS0);
}

TEST(DocRecord, NewLocalDetailKeepsItsSelectionAndStartsEmpty) {
  SafetySpec spec;
  spec.hop_count = 2;
  spec.stability = Stability::LowLatency;
  spec.sequencing = Sequencing::EnsureOrdered;
  // Covers both alternatives of the selection: a bare sequencing, which is written as Unsafe, and
  // a full safety spec.
  for (const SafetySelection& selection : {SafetySelection{Sequencing::PreferUnordered}, SafetySelection{spec}}) {
    const LocalRecordDetail d = build_with_empty_hashmap(selection);
    EXPECT_EQ(d.safety_selection, selection);
    EXPECT_TRUE(d.nodes.empty());
    EXPECT_FALSE(d.transaction_membership);
  }
  json::Writer w;
  write_json(w, build_with_empty_hashmap(Sequencing::EnsureOrdered));
  EXPECT_EQ(w.str(), R"({"safety_selection":{"Unsafe":"EnsureOrdered"},"nodes":{},"transaction_membership":null})");
}

TEST(DocRangeSet, FormsAndMerging) {
  auto read_set = [](std::string_view text) {
    return json::read_document<ValueSubkeyRangeSet>(text, [](json::Reader& r) {
      ValueSubkeyRangeSet s;
      read_json(r, s);
      return s;
    });
  };
  auto write_set = [](const ValueSubkeyRangeSet& s) {
    json::Writer w;
    write_json(w, s);
    return w.take();
  };
  // A range whose start lies after its end is read as empty and is not an error.
  EXPECT_TRUE(read_set("[[2,1]]")->empty());
  // Ends are inclusive, so 0 to 2 and 3 to 5 touch and become one range. Order in the input does
  // not matter.
  EXPECT_EQ(write_set(*read_set("[[0,2],[3,5]]")), "[[0,5]]");
  EXPECT_EQ(write_set(*read_set("[[4,6],[1,3]]")), "[[1,6]]");
  // 1 to 2 vanishes inside 0 to 3, while the missing 4 keeps 5 separate.
  EXPECT_EQ(write_set(*read_set("[[5,5],[0,3],[1,2]]")), "[[0,3],[5,5]]");
  // The length counts subkeys and not ranges: four from 0 to 3, plus 5.
  EXPECT_EQ(read_set("[[5,5],[0,3]]")->len(), 5u);
  EXPECT_EQ(read_set("[[1]]").error().message, "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(read_set("[[1,2,3]]").error().message, "trailing characters");
  EXPECT_EQ(read_set("{}").error().message, "invalid type: map, expected a sequence");
  EXPECT_EQ(read_set("[[0,4294967296]]").error().message, "invalid value: integer `4294967296`, expected u32");
  EXPECT_TRUE(subkey_range_set_is_full(subkey_range_set_full()));
  // Two sets that each miss one end of the 32-bit space, so that an off-by-one at either end would
  // make one of them look full.
  ValueSubkeyRangeSet almost;
  almost.insert_range(0, 4294967294u);
  EXPECT_FALSE(subkey_range_set_is_full(almost));
  ValueSubkeyRangeSet upper;
  upper.insert_range(1, 4294967295u);
  EXPECT_FALSE(subkey_range_set_is_full(upper));
  // Adding the last number has to merge with the range below it. The end is inclusive because one
  // past 4294967295 does not fit in 32 bits.
  EXPECT_TRUE(subkey_range_set_is_full(subkey_range_set_union(almost, subkey_range_set_single(4294967295u))));
  EXPECT_EQ(subkey_range_set_union({}, upper), upper);
  EXPECT_TRUE(subkey_range_set_full().contains(77));
  EXPECT_FALSE(almost.contains(4294967295u));
}

}  // namespace
}  // namespace brisel

#include "brisel-core/src/storage_manager/record_store/record_debug.hpp"

namespace brisel {
namespace {

TEST(RecordPrintableForms, NoSecretsAndStableText) {
  LocalRecordDetail d;
  d.safety_selection = Sequencing::EnsureOrdered;
  TransactionMembership m;
  m.record_set = {OpaqueRecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes{1})}};
  // Three secret bytes encode to exactly four characters, u7u7, so a leak would be visible as that
  // text. The public byte 0xAA prints as "qg".
  m.operation_signer = make_keypair(CRYPTO_KIND_BRS0, BarePublicKey(Bytes{0xAA}), BareSecretKey(Bytes{0xBB, 0xBB, 0xBB}));
  d.transaction_membership = m;
  const std::string text = debug_form(d);
  EXPECT_EQ(text,
            "LocalRecordDetail { safety_selection: Unsafe(EnsureOrdered), nodes: {}, transaction_membership: "
            "Some(TransactionMembership { record_set: [OpaqueRecordKey(AQ)], operation_signer: KeyPair(qg) }) }");
  EXPECT_EQ(text.find("u7u7"), std::string::npos);  // the secret's base64url text
  EXPECT_EQ(debug_form(d), text);
  // The second argument selects the form spread over lines, with four spaces of indent and a comma
  // after the last member.
  EXPECT_EQ(debug_form(CapabilityCounts{1, 2, 3}, true),
            "CapabilityCounts {\n    any_capabilities: 1,\n    connectivity_capabilities: 2,\n"
            "    distance_metric_capabilities: 3,\n}");
  EXPECT_EQ(debug_form(SerializedBucketEntryData{BareNodeId(Bytes{1}), 7}),
            "SerializedBucketEntryData { key: BareNodeId(AQ), value: 7 }");
  EXPECT_EQ(debug_form(RemoteRecordDetail{}), "RemoteRecordDetail");
  ValueSubkeyRangeSet s;
  s.insert_range(0, 3);
  s.insert(5);
  // Runs print with an inclusive end and a lone subkey as a plain number.
  EXPECT_EQ(debug_form(s), "[0..=3, 5]");
}

}  // namespace
}  // namespace brisel
