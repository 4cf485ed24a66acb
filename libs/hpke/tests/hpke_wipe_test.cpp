// Secrets of an open must not outlive it in freed memory. This executable routes the C++ heap
// through a scanner that, while armed, looks at every buffer handed back to `operator delete`
// for the known secret values of an RFC 9180 vector (the library's own buffers all come from the
// C++ heap; libsodium and OpenSSL wipe their own state).
#include <hpke/hpke.hpp>

#include <gtest/gtest.h>
#include <malloc.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "libs/hpke/tests/vector_support.hpp"

namespace {

struct Pattern {
  const char* name;
  hpke::Bytes value;
};

std::atomic<bool> g_armed{false};
const std::vector<Pattern>* g_patterns = nullptr;
bool g_found[16] = {};

void scan_freed(void* p) noexcept {
  if (p == nullptr || !g_armed.load(std::memory_order_relaxed)) return;
  const std::size_t size = malloc_usable_size(p);
  for (std::size_t i = 0; i < g_patterns->size() && i < std::size(g_found); ++i) {
    const auto& v = (*g_patterns)[i].value;
    if (!v.empty() && size >= v.size() && ::memmem(p, size, v.data(), v.size()) != nullptr) g_found[i] = true;
  }
}

void* allocate(std::size_t n) noexcept { return std::malloc(n == 0 ? 1 : n); }

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept {
  scan_freed(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  scan_freed(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  scan_freed(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  scan_freed(p);
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  scan_freed(p);
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  scan_freed(p);
  std::free(p);
}

namespace {

using hpke::Bytes;
using hpke_testing::unhex;

// Arms the scanner for its lifetime; `found()` names the patterns seen in freed memory.
class FreedMemoryScan {
 public:
  explicit FreedMemoryScan(const std::vector<Pattern>& patterns) {
    std::fill(std::begin(g_found), std::end(g_found), false);
    g_patterns = &patterns;
    g_armed = true;
  }
  ~FreedMemoryScan() { disarm(); }
  std::vector<std::string> found() {
    disarm();
    std::vector<std::string> out;
    for (std::size_t i = 0; i < g_patterns->size() && i < std::size(g_found); ++i) {
      if (g_found[i]) out.push_back((*g_patterns)[i].name);
    }
    return out;
  }

 private:
  void disarm() { g_armed = false; }
};

TEST(HpkeWipe, OpenLeavesNoSecretBehindOnSuccessOrFailure) {
  for (const auto& tv : hpke_testing::vectors()) {
    const hpke::Suite suite = hpke_testing::suite_of(tv);
    SCOPED_TRACE("aead " + std::to_string(static_cast<int>(suite.aead)));
    const auto field = [&](const char* name) { return unhex(tv.at(name).get<std::string>()); };
    const auto& first = tv.at("encryptions").at(0);  // sequence number 0
    const Bytes enc = field("enc"), sk = field("skRm"), info = field("info");
    const Bytes aad = unhex(first.at("aad")), ct = unhex(first.at("ct")), pt = unhex(first.at("pt"));
    Bytes bad_tag = ct;
    bad_tag.back() ^= 0x01;
    // The X25519 value and the KEM's extract step come before the vector's first listed secret.
    Bytes dh(crypto_scalarmult_BYTES);
    ASSERT_EQ(crypto_scalarmult(dh.data(), sk.data(), enc.data()), 0);
    const hpke::SecretBytes eae_prk =
        hpke::labeled_extract(hpke::kem_suite_id(suite.kem), {}, "eae_prk", dh);
    const std::vector<Pattern> secrets = {
        {"dh", dh},
        {"eae_prk", Bytes(eae_prk.begin(), eae_prk.end())},
        {"shared_secret", field("shared_secret")},
        {"secret", field("secret")},
        {"key", field("key")},
        {"base_nonce", field("base_nonce")},
        {"exporter_secret", field("exporter_secret")},
    };
    std::vector<Pattern> with_plaintext = secrets;
    with_plaintext.push_back({"plaintext", pt});

    {
      // The plaintext the caller gets back is wiped when the caller drops it, as are the secrets.
      FreedMemoryScan scan(with_plaintext);
      {
        auto opened = hpke::open_base(suite, enc, sk, info, aad, ct);
        ASSERT_TRUE(opened);
        EXPECT_TRUE(*opened == pt);
      }
      EXPECT_EQ(scan.found(), std::vector<std::string>{}) << "successful open";
    }
    {
      // The same through a recipient context and through the bare AEAD.
      const Bytes key = field("key"), nonce = hpke::compute_nonce(field("base_nonce"), 0);
      FreedMemoryScan scan(with_plaintext);
      {
        auto recipient = hpke::setup_base_r(suite, enc, sk, info);
        ASSERT_TRUE(recipient);
        auto opened = recipient->open(aad, ct);
        ASSERT_TRUE(opened);
        EXPECT_TRUE(*opened == pt);
        auto again = hpke::aead_open(suite.aead, key, nonce, aad, ct);
        ASSERT_TRUE(again);
        EXPECT_TRUE(*again == pt);
      }
      EXPECT_EQ(scan.found(), std::vector<std::string>{}) << "context open and bare AEAD open";
    }
    {
      FreedMemoryScan scan(with_plaintext);
      auto refused = hpke::open_base(suite, enc, sk, info, aad, bad_tag);
      EXPECT_FALSE(refused);
      EXPECT_EQ(scan.found(), std::vector<std::string>{}) << "failed open";
    }
    {
      // The sending side shares the key schedule and the nonce arithmetic.
      auto ephemeral = hpke::derive_key_pair(field("ikmE"));
      ASSERT_TRUE(ephemeral);
      hpke::Result<Bytes> sealed;
      {
        FreedMemoryScan scan(secrets);
        {
          auto sender = hpke::setup_base_s_with_ephemeral(suite, field("pkRm"), info, *ephemeral);
          EXPECT_TRUE(sender);
          if (sender) sealed = sender->context.seal(aad, pt);
        }
        EXPECT_EQ(scan.found(), std::vector<std::string>{}) << "seal";
      }
      ASSERT_TRUE(sealed);
      EXPECT_EQ(*sealed, ct);
    }
  }
}

}  // namespace
