/*
 * Checks the BLAKE3 hasher in two ways: against a JSON file of known answers, and against the
 * output of the b3sum command on random data. The vector tests rebuild each input from its length
 * alone and compare plain, keyed and key-derivation output as hex. Input goes through feed in
 * pieces of different sizes, since the result must not depend on how update calls split it. The
 * b3sum test hands its data over through files in a temporary directory and is skipped where the
 * tool is missing.
 */
#include <blake3/blake3.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The bytes count from 0 to 250 and start again. Since 251 is prime, the pattern does not line up
// with BLAKE3's 64-byte blocks or 1024-byte chunks: byte 1024 is 1024 % 251 = 20, so the second
// chunk differs from the first.
Bytes pattern_input(std::size_t len) {
  Bytes b(len);
  for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
  return b;
}

Bytes random_bytes(std::mt19937_64& rng, std::size_t len) {
  Bytes b(len);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

struct Vectors {
  std::string key;
  std::string context;
  nlohmann::json cases;
};

// The file is parsed once, on the first call, and kept for the whole run, so references into it
// stay valid across tests. A failed open is recorded but does not stop the lambda; the parse then
// throws.
const Vectors& vectors() {
  static const Vectors v = [] {
    std::ifstream in(std::string(ZANTLE_TESTDATA_DIR) + "/test_vectors.json");
    EXPECT_TRUE(in.good());
    nlohmann::json j = nlohmann::json::parse(in);
    return Vectors{j.at("key").get<std::string>(), j.at("context_string").get<std::string>(), j.at("cases")};
  }();
  return v;
}

blake3::Key vector_key() {
  blake3::Key k;
  const std::string& s = vectors().key;
  EXPECT_EQ(s.size(), k.size());
  std::copy(s.begin(), s.end(), k.begin());
  return k;
}

// Feeds the input in pieces of the given size (0 = all at once).
void feed(blake3::Hasher& h, const Bytes& input, std::size_t piece) {
  if (piece == 0) {
    h.update(input);
    return;
  }
  // 130 bytes with piece 64 go in as 64, 64 and 2. Empty input with a nonzero piece makes no
  // update call at all, while piece 0 still calls update once.
  std::span<const std::uint8_t> rest(input);
  while (!rest.empty()) {
    const std::size_t n = std::min(piece, rest.size());
    h.update(rest.first(n));
    rest = rest.subspan(n);
  }
}

std::string xof_hex(const blake3::Hasher& h, std::size_t len) {
  Bytes out(len);
  h.finalize(out);
  return blake3::to_hex(out);
}

// Every published case, every mode, the full extended output and its 32-byte prefix, for
// one-shot input and for several ways of splitting it across update calls.
TEST(Blake3Vectors, AllCasesAllModes) {
  const auto& v = vectors();
  ASSERT_GT(v.cases.size(), 30u);
  const blake3::Key key = vector_key();
  for (const auto& c : v.cases) {
    const std::size_t len = c.at("input_len").get<std::size_t>();
    const Bytes input = pattern_input(len);
    SCOPED_TRACE("input_len=" + std::to_string(len));
    struct Mode {
      const char* name;
      blake3::Hasher fresh;
    };
    // The names double as the JSON field names looked up below. The fresh hashers are only copied,
    // never updated, so each piece size starts from the same state.
    const Mode modes[] = {{"hash", blake3::Hasher()},
                          {"keyed_hash", blake3::Hasher::new_keyed(key)},
                          {"derive_key", blake3::Hasher::new_derive_key(v.context)}};
    for (const auto& m : modes) {
      SCOPED_TRACE(m.name);
      const std::string expected = c.at(m.name).get<std::string>();
      for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64},
                                std::size_t{65}, std::size_t{1023}, std::size_t{1024}, std::size_t{3000}}) {
        blake3::Hasher h = m.fresh;
        feed(h, input, piece);
        // Two hex digits stand for one byte, so the wanted length is half the string, and the
        // 32-byte digest is its first 64 digits.
        EXPECT_EQ(xof_hex(h, expected.size() / 2), expected) << "piece=" << piece;
        EXPECT_EQ(blake3::to_hex(h.finalize()), expected.substr(0, 64)) << "piece=" << piece;
      }
    }
    // The one-shot functions agree with the hasher.
    EXPECT_EQ(blake3::to_hex(blake3::hash(input)), c.at("hash").get<std::string>().substr(0, 64));
    EXPECT_EQ(blake3::to_hex(blake3::keyed_hash(key, input)),
              c.at("keyed_hash").get<std::string>().substr(0, 64));
    EXPECT_EQ(blake3::to_hex(blake3::derive_key(v.context, input)),
              c.at("derive_key").get<std::string>().substr(0, 64));
  }
}

// Reading the extended output in odd pieces, and after seeking, gives the same bytes as one read.
TEST(Blake3Xof, ReaderPiecesAndSeek) {
  const auto& c = vectors().cases.back();
  const Bytes input = pattern_input(c.at("input_len").get<std::size_t>());
  const std::string expected = c.at("hash").get<std::string>();
  blake3::Hasher h;
  h.update(input);

  blake3::OutputReader r = h.finalize_xof();
  std::string got;
  // Unclamped, the reads end at bytes 1, 8, 72, 75, 131 and 331, so some stay within a 64-byte
  // output block and others cross an edge. The clamp stops a late piece from reading past what the
  // vector can confirm.
  for (std::size_t piece : {1, 7, 64, 3, 56, 200}) {
    Bytes out(std::min(piece, expected.size() / 2 - got.size() / 2));
    r.fill(out);
    got += blake3::to_hex(out);
  }
  EXPECT_EQ(got, expected.substr(0, got.size()));
  EXPECT_EQ(r.position(), got.size() / 2);

  for (std::uint64_t pos : {0, 1, 63, 64, 65, 100}) {
    blake3::OutputReader s = h.finalize_xof();
    s.set_position(pos);
    Bytes out(expected.size() / 2 - pos);
    s.fill(out);
    EXPECT_EQ(blake3::to_hex(out), expected.substr(pos * 2)) << "pos=" << pos;
  }
}

TEST(Blake3Hasher, FinalizeKeepsStateAndResetRestarts) {
  // 1500 bytes stop inside the second chunk and inside a block (1500 = 1024 + 7 * 64 + 28), so the
  // later update has to carry on from the middle of both.
  const Bytes a = pattern_input(1500), b = pattern_input(2500);
  blake3::Hasher h = blake3::Hasher::new_keyed(vector_key());
  h.update(a);
  const blake3::Hash first = h.finalize();
  EXPECT_EQ(h.finalize(), first);  // finalize does not consume
  h.update(b);
  Bytes ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  EXPECT_EQ(h.finalize(), blake3::keyed_hash(vector_key(), ab));
  h.reset();
  h.update(a);
  EXPECT_EQ(h.finalize(), first);  // reset keeps the key
}

// --- against the b3sum tool ---------------------------------------------------------------

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class Blake3AgainstB3sum : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("b3sum --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum not installed";
    dir_ = std::filesystem::temp_directory_path() / ("blake3_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, const Bytes& data) {
    const auto path = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before b3sum reads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                               static_cast<std::streamsize>(data.size()));
    return path.string();
  }
  std::filesystem::path dir_;
};

TEST_F(Blake3AgainstB3sum, RandomInputsAtBoundaries) {
  // The fixed seed gives each run the same key and data, so a failure can be repeated.
  std::mt19937_64 rng(0xb1a4e3);
  const std::size_t sizes[] = {0,    1,    63,   64,   65,   127,  128,  1023, 1024,  1025,
                               2047, 2048, 2049, 3072, 4095, 4096, 4097, 8193, 65536, 100003,
                               1 << 20, (1 << 20) + 1};
  const blake3::Key key = [&] {
    blake3::Key k;
    for (auto& x : k) x = static_cast<std::uint8_t>(rng());
    return k;
  }();
  const std::string key_file = write("key", Bytes(key.begin(), key.end()));
  const std::string context = "example.com 2026-12-16 test context";
  for (std::size_t size : sizes) {
    SCOPED_TRACE("size=" + std::to_string(size));
    const Bytes data = random_bytes(rng, size);
    const std::string file = write("in", data);
    // Size 1024 gives 1024 % 97 = 54, so 32 + 162 = 194 bytes.
    const std::size_t out_len = 32 + (size % 97) * 3;  // a spread of output lengths

    blake3::Hasher plain;
    // The added 1 keeps the piece from being 0, which feed takes as all at once. Size 1024 goes in
    // as three pieces of 325 and one of 49.
    feed(plain, data, 1 + size % 700);
    EXPECT_EQ(xof_hex(plain, out_len),
              run("b3sum --no-names --length " + std::to_string(out_len) + " " + file));

    blake3::Hasher keyed = blake3::Hasher::new_keyed(key);
    feed(keyed, data, 0);
    EXPECT_EQ(xof_hex(keyed, out_len),
              run("b3sum --no-names --keyed --length " + std::to_string(out_len) + " " + file + " < " + key_file));

    Bytes derived(out_len);
    blake3::derive_key(context, data, derived);
    EXPECT_EQ(blake3::to_hex(derived), run("b3sum --no-names --derive-key '" + context + "' --length " +
                                           std::to_string(out_len) + " " + file));
  }
}

}  // namespace
