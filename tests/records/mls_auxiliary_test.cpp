// MLS identity claims and provider state; auxiliary records.
#include <gtest/gtest.h>

#include <cstdio>

#include "brisel-core/src/types/base64url.hpp"
#include "src/records/auxiliary.hpp"
#include "src/records/mls_state.hpp"
#include "tests/records/record_test_support.hpp"

namespace zantle {
namespace {

using namespace records::testing;

TEST(MlsRecords, ClaimAndState) {
  // The same text is checked by two routes, reading and rewriting it, and writing a claim built
  // from its four values in this order.
  const std::string claim = R"({"version":2,"identity_id":"I","device_id":"D","intended_peer_device_id":"P"})";
  EXPECT_EQ(rewrite<MlsIdentityClaim>(claim), claim);
  EXPECT_EQ(write_mls_identity_claim(MlsIdentityClaim{2, "I", "D", "P"})->str(), claim);
  // The text with the extra key lacks all four required members as well, yet the message is about
  // text: an unknown key is refused when it is met, before missing members are looked for.
  expect_reads<MlsIdentityClaim>({
      {"array of four", R"([2,"I","D","P"])", ""},
      {"extra key", R"({"text":"x"})",
       "unknown field `text`, expected one of `version`, `identity_id`, `device_id`, `intended_peer_device_id`"},
      {"array of three", R"([2,"I","D"])", "invalid length 3, expected struct MlsIdentityClaim with 4 elements"},
  });
  // Seed, keys, values and package bytes are all number lists; the value [123,125] is the two
  // characters of an empty JSON object and still comes out as numbers. The pending packages form
  // an object keyed by name, and an empty list under a name is kept.
  const std::string state =
      R"({"version":2,"identity_id":"I","device_id":"D","signing_seed":[0,255,16],"provider_entries":[{"key":[1],"value":[123,125]}],)"
      R"("pending_key_packages":{"a":[{"id":"x","bytes":[1,2]}],"b":[]}})";
  EXPECT_EQ(rewrite<PersistentMlsState>(state), state);
  // The members stand in reverse order, which the reader accepts. The key b occurs twice inside
  // the map, which is allowed there although a repeated record member is an error, so two names
  // remain out of three.
  auto s = read_persistent_mls_state(R"({"pending_key_packages":{"b":[],"a":[{"id":"1","bytes":[]}],"b":[{"id":"2","bytes":[9]}]},"provider_entries":[],"signing_seed":[],"device_id":"","identity_id":"","version":2})");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->pending_key_packages.size(), 2u);
  EXPECT_EQ(s->pending_key_packages["b"].at(0).id, "2");  // the later list wins
  // Both fields hold SecretBytes, and the printed form gives away neither the content nor that the
  // value is empty.
  EXPECT_EQ(records::debug_record(ProviderEntry{brisel::SecretBytes(brisel::Bytes{1}), {}}),
            "ProviderEntry { key: <redacted>, value: <redacted> }");
  // The seed is refused for its type although the other members are missing too, since a value is
  // checked as it is read.
  expect_reads<PersistentMlsState>({
      {"seed as text", R"({"signing_seed":"AAAA"})", "invalid type: string (4 bytes), expected a sequence"},
      {"array of five", R"([2,"I","D",[],[]])", "invalid length 5, expected struct PersistentMlsState with 6 elements"},
  });
}

TEST(AuxiliaryRecords, WriteReadAndData) {
  // The bytes fb ff are the bits 111110 111111 1111, filled up with two zeros to 62, 63 and 60,
  // which are the symbols -, _ and 8. The pair thus hits both symbols that differ from standard
  // base64, and the text has no padding.
  auto text = write_auxiliary_record("m7-groups-v1", "index", brisel::Bytes{0xfb, 0xff});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->str(), R"({"version":1,"scope":"m7-groups-v1","id":"index","data_base64":"-_8"})");
  auto record = read_auxiliary_record(text->view());
  ASSERT_TRUE(record);
  auto data = auxiliary_record_data(*record);
  ASSERT_TRUE(data);
  EXPECT_EQ(brisel::Bytes(data->view().begin(), data->view().end()), (brisel::Bytes{0xfb, 0xff}));
  auto empty = read_auxiliary_record(write_auxiliary_record("s", "i", {})->view());
  ASSERT_TRUE(empty);
  EXPECT_EQ(auxiliary_record_data(*empty)->size(), 0u);
  // Three ways to miss the one accepted spelling: padding, the standard alphabet, and leftover
  // bits that are not zero. 9 is 61, or 111101, so its last two bits are 01 where the encoder
  // writes 00; accepting it would give the same bytes a second text.
  for (const char* bad : {"-_8=", "+/8", "-_9"}) {
    EXPECT_EQ(auxiliary_record_data(AuxiliaryRecord{1, "s", "i", bad}).error(), "A protected extension record has invalid data.") << bad;
  }
  // The limit is inclusive and is enforced when the payload is decoded. One byte more is still
  // written and still read as a record, and only auxiliary_record_data refuses it.
  const brisel::Bytes limit(kMaxAuxiliaryPayloadBytes, 7);
  auto big = read_auxiliary_record(write_auxiliary_record("s", "i", limit)->view());
  ASSERT_TRUE(big);
  EXPECT_TRUE(auxiliary_record_data(*big));
  brisel::Bytes over(kMaxAuxiliaryPayloadBytes + 1, 7);
  auto too_big = read_auxiliary_record(write_auxiliary_record("s", "i", over)->view());
  ASSERT_TRUE(too_big);
  EXPECT_EQ(auxiliary_record_data(*too_big).error(), "A protected extension record exceeds its size limit.");
  expect_reads<AuxiliaryRecord>({
      {"array shape", R"([1,"s","i",""])", ""},
      {"fifth key", R"({"version":1,"scope":"s","id":"i","data_base64":"","x":0})",
       "unknown field `x`, expected one of `version`, `scope`, `id`, `data_base64`"},
      {"repeated key", R"({"version":1,"version":1})", "duplicate field `version`"},
      {"version text", R"(["1","s","i",""])", "invalid type: string (1 bytes), expected u8"},
      {"three elements", R"([1,"s","i"])", "invalid length 3, expected struct AuxiliaryRecord with 4 elements"},
  });
}

// The in-place writer and reader against the plain ones: the writer's text is the record writer's
// own for every payload length around the block sizes and for identifiers that need escaping; the
// reader accepts, refuses and decodes exactly as read_auxiliary_record and auxiliary_record_data.
TEST(AuxiliaryRecords, InPlaceFormsMatchThePlainOnes) {
  // The last two identifiers imitate the data member itself. Escaping puts backslashes before
  // their quotes, so a reader that searches for the member's name must not take the identifier for
  // the payload.
  for (const std::string id : {"index", "a\"b\\c", "\u00e9t\u00e9", "data_base64", "\"data_base64\":\""}) {
    // 12 bytes make 16 symbols and 48 bytes make 64. The neighbouring lengths leave one or two
    // bytes over after the groups of three, for example 13 and 47, so the tail is tested right
    // after full blocks.
    for (std::size_t n : {0, 1, 2, 3, 11, 12, 13, 15, 16, 17, 47, 48, 49, 6160, 8192}) {
      brisel::Bytes payload(n);
      // 37 is odd, so the low byte runs through all 256 values before it repeats, and adding n
      // gives the different lengths different content.
      for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 37 + n);
      auto text = write_auxiliary_record("m7-zzz0", id, payload);
      ASSERT_TRUE(text);
      auto plain = records::encode_record_compact(AuxiliaryRecord{1, "m7-zzz0", id, brisel::encode_base64url(payload)});
      ASSERT_TRUE(plain);
      EXPECT_EQ(text->str(), plain->str()) << n;
      auto read = read_auxiliary_record_payload(text->view());
      ASSERT_TRUE(read) << n;
      EXPECT_EQ(read->record.id, id);
      ASSERT_TRUE(read->data) << "a record as written is read in place";
      EXPECT_EQ(brisel::Bytes(read->data->view().begin(), read->data->view().end()), payload);
    }
  }
  // Texts the in-place reader must hand to the whole reader, or refuse as it does.
  const std::string texts[] = {
      R"({"version":1,"scope":"s","id":"i","data_base64":"-_8"})",
      R"({"version":1,"scope":"s","id":"i","data_base64":"-_8="})",
      R"({"version":1,"scope":"s","id":"i","data_base64":"+/8"})",
      R"({"version":1,"scope":"s","id":"i","data_base64":"-_9"})",
      R"({"version":1,"scope":"s","id":"i","data_base64":"A"})",
      R"({"version":1,"scope":"s","id":"i","data_base64":"-_8" })",
      R"({"version":1,"scope":"s","data_base64":"-_8","id":"i"})",
      R"({"version":1,"scope":"s","id":"i","data_base64":"AAAA","data_base64":"BBBB"})",
      R"({"version":1,"scope":"s","id":"x\"data_base64":"AAAA"})",
      R"({"version":1,"scope":"s","id":"i","x":0,"data_base64":"AAAA"})",
      R"({"version":1,"scope":"s","data_base64":"AAAA"})",
      R"({"version":256,"scope":"s","id":"i","data_base64":"AAAA"})",
      R"(  {"version":1,"scope":"s","id":"i","data_base64":"AAAA"})",
      R"([1,"s","i","AAAA"])",
      R"({"version":1,"scope":"s","id":"i","data_base64":"AAAA"}})",
      R"("data_base64":"AAAA"})",
  };
  // read_auxiliary_record is the reference: for each text both readers must agree on success, on
  // the message with its position, and on the fields.
  for (const auto& t : texts) {
    auto whole = read_auxiliary_record(t);
    auto read = read_auxiliary_record_payload(t);
    ASSERT_EQ(static_cast<bool>(read), static_cast<bool>(whole)) << t;
    if (!whole) {
      EXPECT_EQ(read.error().to_string(), whole.error().to_string()) << t;
      continue;
    }
    EXPECT_EQ(read->record.version, whole->version) << t;
    EXPECT_EQ(read->record.scope, whole->scope) << t;
    EXPECT_EQ(read->record.id, whole->id) << t;
    // Either outcome is allowed, as long as it matches. With data present, the plain decoder must
    // succeed with the same bytes and data_base64 is left empty. Without it, the text is handed
    // over unchanged: "-_8=" is a readable record whose data does not decode, so data must be
    // absent and the four characters kept.
    auto expected = auxiliary_record_data(*whole);
    if (read->data) {
      ASSERT_TRUE(expected) << t;
      EXPECT_TRUE(read->record.data_base64.empty());
      EXPECT_EQ(brisel::Bytes(read->data->view().begin(), read->data->view().end()),
                brisel::Bytes(expected->view().begin(), expected->view().end()))
          << t;
    } else {
      EXPECT_EQ(read->record.data_base64, whole->data_base64) << t;
    }
  }
}

// The block decoder and encoder against Python's base64 module, for every length around the block
// sizes, with a symbol outside the alphabet at each position of a two-block text.
TEST(AuxiliaryRecords, Base64urlBlocksMatchPython) {
  // Line n of the output is the encoding of n bytes, with the padding stripped. The script has
  // single quotes only, so that it fits between the double quotes of the shell command below.
  std::string script = "import base64,sys\nfor n in range(0, 70):\n    b = bytes((i * 53 + n) % 256 for i in range(n))\n"
                       "    sys.stdout.write(base64.urlsafe_b64encode(b).decode().rstrip('=') + '\\n')\n";
  const std::string command = "/usr/bin/python3 -c \"" + script + "\"";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  // The output is read to its end first, so the child can finish writing; a nonzero status then
  // reports a failed or missing interpreter before any line is compared.
  ASSERT_EQ(::pclose(pipe), 0);
  std::size_t at = 0;
  // For n = 0 the script prints an empty line, so the first line feed is at 0 and the expected
  // text is empty.
  for (std::size_t n = 0; n < 70; ++n) {
    const std::size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string expected = out.substr(at, end - at);
    at = end + 1;
    brisel::Bytes bytes(n);
    // The same formula as in the script; the two have to be changed together.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((i * 53 + n) % 256);
    EXPECT_EQ(brisel::encode_base64url(bytes), expected) << n;
    auto decoded = brisel::decode_base64url(expected);
    ASSERT_TRUE(decoded) << n;
    EXPECT_EQ(*decoded, bytes) << n;
  }
  // 24 bytes fill 32 symbols exactly, with no leftover bits, so a refusal below comes from the
  // replaced symbol and not from the tail.
  const std::string two_blocks = brisel::encode_base64url(brisel::Bytes(24, 0xA7));
  ASSERT_EQ(two_blocks.size(), 32u);
  for (std::size_t i = 0; i < two_blocks.size(); ++i) {
    // The bytes 0x80 and 0xff are negative where char is signed, which would matter to a table
    // lookup, and the zero byte sits inside the string without ending it.
    for (char bad : {'=', '+', '/', '.', ' ', '\x80', '\xff', '\0'}) {
      std::string t = two_blocks;
      t[i] = bad;
      EXPECT_FALSE(brisel::decode_base64url(t)) << i << " " << int(bad);
    }
  }
}

}  // namespace
}  // namespace zantle
