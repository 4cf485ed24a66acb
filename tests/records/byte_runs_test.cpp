// Byte runs: a document read with its byte lists taken out first must give exactly what reading it
// token by token gives (the same value, or the same refusal at the same line and column), whatever
// the lists hold and wherever they sit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/records/delivery.hpp"
#include "src/records/device_link.hpp"
#include "src/records/mls_state.hpp"
#include "src/records/record_json.hpp"
#include "src/records/record_json_runs.hpp"
#include "src/records/recovery.hpp"

namespace zantle::records {

struct RunProbe {
  std::string name;
  Bytes plain;
  SecretBytes secret;
  std::vector<std::uint32_t> numbers;
  std::optional<Bytes> maybe;
  std::optional<Digest32> digest;
};

template <>
struct RecordFields<RunProbe> {
  using T = RunProbe;
  static constexpr std::string_view name = "RunProbe";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields =
      std::make_tuple(field("name", &T::name), field("plain", &T::plain), field("secret", &T::secret),
                      field("numbers", &T::numbers), field("maybe", &T::maybe, Presence::Optional),
                      field("digest", &T::digest, Presence::Defaulted, Omit::WhenAbsent));
};

struct SkippingProbe {
  Bytes plain;
};

template <>
struct RecordFields<SkippingProbe> {
  using T = SkippingProbe;
  static constexpr std::string_view name = "SkippingProbe";
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
  static constexpr auto fields = std::make_tuple(field("plain", &T::plain));
};

namespace {

// "[s,s+1,...]" with `n` numbers, separated by `sep`.
std::string list(std::size_t n, unsigned start = 0, std::string_view sep = ",") {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += sep;
    out += std::to_string((start + i) % 256);
  }
  return out + "]";
}

// The numbers of list(n, start) without the brackets.
std::string inner(std::size_t n, unsigned start = 0) {
  const std::string l = list(n, start);
  return l.substr(1, l.size() - 2);
}

std::string probe(std::string_view plain, std::string_view secret, std::string_view numbers,
                  std::string_view rest = R"("maybe":null)") {
  return fmt::format(R"({{"name":"n","plain":{},"secret":{},"numbers":{},{}}})", plain, secret, numbers, rest);
}

// What the document gives: its compact rewrite, or its refusal with the position.
template <class T>
std::string outcome(const Result<T, JsonError>& r) {
  if (!r) return "refused: " + r.error().to_string();
  auto e = encode_record_compact(*r);
  return e ? e->str() : "unwritable: " + e.error();
}

ReaderLimits default_limits() {
  ReaderLimits limits;
  limits.max_input = DecodeLimits{}.max_input;
  return limits;
}

template <class T>
void expect_same_as_tokens(const std::string& text) {
  const std::string by_tokens = outcome(detail::decode_tokens<T>(text, default_limits(), nullptr));
  EXPECT_EQ(outcome(decode_record_json<T>(text)), by_tokens) << text;
}

// The document reads on the run path alone: every run taken as a byte list, no second reading.
template <class T>
bool reads_by_runs(const std::string& text) {
  ByteRuns runs(text);
  if (runs.empty()) return false;
  auto value = detail::decode_tokens<T>(runs.text(), default_limits(), &runs);
  return value.has_value() && runs.all_claimed();
}

TEST(RecordByteRuns, ReadLikeTokensInEveryShape) {
  const std::string l16 = list(16), l40 = list(40, 200), l300 = list(300, 7);
  const std::vector<std::string> documents = {
      // Plain runs, runs with white space and line breaks inside, runs beside short lists.
      probe(l16, l40, l300),
      probe(list(20, 0, " ,\n\t "), "[\n" + inner(17, 3) + "\n]", list(15)),
      probe(list(15), list(3), "[]", R"("maybe":)" + l40),
      probe(l16, l16, l16, R"("maybe":)" + l16 + R"(,"digest":)" + list(32, 9)),
      // The array form of the record.
      fmt::format(R"(["n",{},{},{},{}])", l16, l40, l300, l16),
      // A list that only looks like one inside a string, and escaped quotes before it.
      R"({"name":"\")" + l16 + R"(","plain":)" + l16 + R"(,"secret":)" + l16 + R"(,"numbers":)" + l16 + "}",
      R"({"name":"[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]\\","plain":[],"secret":[],"numbers":[]})",
      // Lists the scan must leave to the tokens: numbers beyond 255, signs, leading zeros,
      // fractions, exponents, trailing commas, an unclosed list.
      probe("[" + inner(20) + ",256]", l16, l16),
      probe(l16, "[-0," + inner(20) + "]", l16),
      probe(l16, l16, "[01," + inner(20) + "]"),
      probe("[1.0," + inner(20) + "]", l16, l16),
      probe("[1e2," + inner(20) + "]", l16, l16),
      probe(l16, "[" + inner(20) + ",]", l16),
      R"({"name":"n","plain":[)" + inner(20),
      // A run where something else is expected: a text, a number, a record.
      probe(l16, l16, l16, R"("maybe":null,"name":)" + l16),
      "{\"name\":" + l16 + ",\"plain\":" + l16 + ",\"secret\":" + l16 + ",\"numbers\":" + l16 + "}",
      probe(l16, l16, l16, R"("maybe":null,"digest":)" + list(31)),
      probe(l16, l16, l16, R"("maybe":null,"digest":)" + list(33)),
      probe(l16, l16, l16, R"("maybe":null,"digest":)" + list(17)),
      // Refusals after a run, on a later line: same message, same line and column.
      probe(l16, l16, l16, "\n\n  \"maybe\":nul"),
      probe(l16, l16, l16, R"("maybe":null,"plain":)" + l16),
      probe(l16, l16, l16, R"("maybe":null,"unknown":)" + l16),
      probe(l16, l16, l16) + " " + l16,
      probe(l16, l16, l16) + "\n" + l16,
  };
  for (const auto& text : documents) expect_same_as_tokens<RunProbe>(text);
  // The readable documents with runs read without falling back to tokens.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(reads_by_runs<RunProbe>(documents[i])) << documents[i];
  // A record that skips unknown keys passes over runs it has no field for.
  expect_same_as_tokens<SkippingProbe>(R"({"other":)" + l40 + R"(,"plain":)" + l16 + "}");
  expect_same_as_tokens<SkippingProbe>(R"({"plain":)" + l16 + R"(,"other":[)" + l16 + "," + l40 + "]}");
}

// Single-character edits of a readable document, at every place and with every character that
// matters to the scan: each edited text reads the same on both paths.
TEST(RecordByteRuns, EditedDocumentsReadLikeTokens) {
  const std::string base = probe(list(16, 250), "[]", list(16, 3));
  const std::string_view alphabet = "[]{},\" -.e01";
  std::size_t differing = 0;
  for (std::size_t at = 0; at < base.size(); ++at) {
    for (const char c : alphabet) {
      for (const bool insert : {false, true}) {
        std::string text = base;
        if (insert) text.insert(at, 1, c);
        else text[at] = c;
        const std::string by_tokens = outcome(detail::decode_tokens<RunProbe>(text, default_limits(), nullptr));
        const std::string by_runs = outcome(decode_record_json<RunProbe>(text));
        if (by_runs != by_tokens) {
          ADD_FAILURE() << text << "\n runs:   " << by_runs << "\n tokens: " << by_tokens;
          if (++differing == 5) return;
        }
      }
    }
  }
}

TEST(RecordByteRuns, ScanEmptiesEachRun) {
  const std::string text = R"({"a":"[1,2]","b":)" + list(16, 250, ", \n") + R"(,"c":[1,2,3],"d":)" + list(20) + "}";
  ByteRuns runs(text);
  ASSERT_FALSE(runs.empty());
  // Only the runs' numbers go: a list inside a text and a short list stay.
  const std::string_view emptied = runs.text();
  EXPECT_EQ(emptied, R"({"a":"[1,2]","b":[],"c":[1,2,3],"d":[]})");

  // The record reader takes the run's bytes where its list begins.
  Reader r(emptied);
  RecordReader rr(r, &runs);
  r.next();  // {
  std::string key;
  ASSERT_TRUE(r.object_next_key(key));
  r.skip_value();
  ASSERT_TRUE(r.object_next_key(key));
  ASSERT_EQ(key, "b");
  EXPECT_FALSE(runs.all_claimed());
  const Bytes b = rr.read_byte_list();
  ASSERT_EQ(b.size(), 16u);
  EXPECT_EQ(b.front(), 250);
  EXPECT_EQ(b[6], 0);
  EXPECT_EQ(b.back(), 9);
  ASSERT_TRUE(r.object_next_key(key));
  EXPECT_EQ(rr.read_byte_list(), (Bytes{1, 2, 3}));
  ASSERT_TRUE(r.object_next_key(key));
  // A secret read leaves the run reading as zeros, as wiped tokens do.
  const auto at_d = r.mark();
  const SecretBytes d = rr.read_secret_byte_list();
  Bytes want(20);
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(Bytes(d.view().begin(), d.view().end()), want);
  r.seek(at_d);
  EXPECT_EQ(rr.read_byte_list(), Bytes(20, 0));
  EXPECT_FALSE(r.failed());
  EXPECT_TRUE(runs.all_claimed());
}

// The documents whose byte lists run to tens of MiB must read on the run path: a field there that
// reads its list another way would send the whole document back to one token a number.
TEST(RecordByteRuns, LargestDocumentsReadByRuns) {
  const std::string recovery = R"({"format":"zantle-encrypted-recovery","version":1,"salt":)" + list(16) +
                               R"(,"nonce":)" + list(24, 5) + R"(,"ciphertext":)" + list(4096, 9) + "}";
  const std::string provider = R"({"version":2,"identity_id":"I","device_id":"D","signing_seed":)" + list(32) +
                               R"(,"provider_entries":[{"key":)" + list(40, 1) + R"(,"value":)" + list(3000, 2) +
                               R"(},{"key":[1],"value":)" + list(17, 3) +
                               R"(}],"pending_key_packages":{"a":[{"id":"p","bytes":)" + list(300, 4) + "}]}}";
  const std::string stored = R"({"version":1,"conversation_id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","state":)" +
                             list(5000, 6) + "}";
  EXPECT_TRUE(reads_by_runs<RecoveryEnvelope>(recovery));
  EXPECT_TRUE(reads_by_runs<PersistentMlsState>(provider));
  EXPECT_TRUE(reads_by_runs<StoredMlsState>(stored));
  expect_same_as_tokens<RecoveryEnvelope>(recovery);
  expect_same_as_tokens<PersistentMlsState>(provider);
  expect_same_as_tokens<StoredMlsState>(stored);

  auto state = read_stored_mls_state(stored);
  ASSERT_TRUE(state) << state.error().to_string();
  ASSERT_EQ(state->state.size(), 5000u);
  EXPECT_EQ(state->state.view()[0], 6);
  EXPECT_EQ(state->state.view()[4999], (6 + 4999) % 256);
}

TEST(RecordByteRuns, ShortListsAndDocumentsWithoutListsKeepTheirText) {
  const std::vector<std::string> texts = {R"({"a":[1,2,3]})", R"("[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]")",
                                         list(ByteRuns::kMinRun - 1), "[" + inner(40)};
  for (const std::string& text : texts) {
    ByteRuns runs(text);
    EXPECT_TRUE(runs.empty()) << text;
    EXPECT_EQ(runs.text(), text);
  }
}

}  // namespace
}  // namespace zantle::records
