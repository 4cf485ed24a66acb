// Requests the library cannot satisfy come back as error values, never as exceptions. Inputs past
// what a length header can express are mapped (readable zero pages, never touched) rather than
// allocated.
#include <sys/mman.h>

#include "mls/key_schedule.hpp"
#include "mls/mls.hpp"
#include "vector_util.hpp"

namespace mls::test {
namespace {

// Fixed time in seconds, so key lifetimes do not depend on the clock of the machine running the
// test.
constexpr std::uint64_t kErrorsNow = 1'800'000'000;

// Owns a read-only anonymous mapping. Its pages are not backed by memory until they are read, so a
// gigabyte-sized view costs only address space as long as the code under test rejects it by length
// alone.
class MappedZeros {
 public:
  explicit MappedZeros(std::size_t size) : size_(size) {
    data_ = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~MappedZeros() {
    if (data_ != MAP_FAILED) ::munmap(data_, size_);
  }
  // Copying is deleted because two owners would unmap the same range twice.
  MappedZeros(const MappedZeros&) = delete;
  MappedZeros& operator=(const MappedZeros&) = delete;
  bool ok() const { return data_ != MAP_FAILED; }
  // Does not check n against the mapped size; callers check ok() first and keep n within what they
  // mapped.
  BytesView view(std::size_t n) const { return {static_cast<const std::uint8_t*>(data_), n}; }

 private:
  std::size_t size_;
  void* data_;
};

TEST(MlsErrors, OverlongVectorFailsTheWriterAndWritesNothingMore) {
  // The constant is widened to size_t before one is added, giving the first length that no header
  // can carry.
  MappedZeros huge(std::size_t{kMaxVarint} + 1);
  ASSERT_TRUE(huge.ok());
  Writer w;
  w.u8(1);
  w.vec(huge.view(std::size_t{kMaxVarint} + 1));
  EXPECT_FALSE(w.ok());
  // The failure is sticky: this byte is dropped although it would fit, so the buffer still holds
  // only the 1 written before the failed vector.
  w.u8(2);
  EXPECT_EQ(w.bytes(), Bytes{1});

  Writer header;
  header.varint(kMaxVarint + 1);
  EXPECT_FALSE(header.ok());
  EXPECT_TRUE(header.bytes().empty());

  Writer outer;
  // An error inside the nested writer has to reach the outer one, or the outer would wrap a
  // truncated body in a valid length.
  outer.nested([](Writer& inner) { inner.varint(kMaxVarint + 1); });
  EXPECT_FALSE(outer.ok());

  Writer largest;  // the largest header still works
  largest.varint(kMaxVarint);
  EXPECT_TRUE(largest.ok());
  // The top bits 10 mark a four-byte header and the other 30 bits are all ones, so the largest
  // length is 1,073,741,823.
  EXPECT_EQ(largest.bytes(), (Bytes{0xbf, 0xff, 0xff, 0xff}));
}

TEST(MlsErrors, OversizedApplicationMessageIsRefusedAndTheRatchetStays) {
  const Signer alice = *Signer::from_seed(Bytes(32, 1));
  MemoryStorage storage;
  auto group = Group::create(storage, Bytes(16, 3), alice, {CredentialType::basic, {'a'}, {}}, {}, kErrorsNow);
  ASSERT_TRUE(group);
  MappedZeros huge(std::size_t{kMaxVarint} + 1);
  ASSERT_TRUE(huge.ok());
  // The stored group is read before and after the refusals; equal values show that a refused
  // message did not use up a generation.
  const auto before = storage.get(group_storage_key(group->group_id()));
  ASSERT_TRUE(before && *before);
  // The first size is too long by itself. The second fits a length header but leaves only 100
  // bytes for the rest of the message, so a check on the payload alone would let it through.
  for (std::size_t size : {std::size_t{kMaxVarint} + 1, std::size_t{kMaxVarint} - 100}) {
    auto as_plaintext = group->create_application_message(storage, alice, huge.view(size));
    ASSERT_FALSE(as_plaintext) << size;
    EXPECT_EQ(as_plaintext.error().code, Errc::invalid_argument);
    // Same sizes again, now as authenticated data beside a one-byte plaintext, since either input
    // can push the message over the limit.
    auto as_aad = group->create_application_message(storage, alice, Bytes{1}, huge.view(size));
    ASSERT_FALSE(as_aad) << size;
    EXPECT_EQ(as_aad.error().code, Errc::invalid_argument);
  }
  const auto after = storage.get(group_storage_key(group->group_id()));
  ASSERT_TRUE(after && *after);
  EXPECT_TRUE(**before == **after);
  EXPECT_TRUE(group->create_application_message(storage, alice, Bytes(1000, 'x')));
}

TEST(MlsErrors, CryptoHelpersRefuseImpossibleRequests) {
  const Bytes secret(kHashLen, 9);
  // HKDF-Expand numbers its blocks with one byte starting at 1, so it yields at most 255 hashes of
  // output; with a 32-byte hash that is 8,160 bytes.
  const std::size_t longest = 255 * kHashLen;
  struct Case {
    const char* name;
    std::function<Result<SecretBytes>(std::size_t)> derive;
  };
  const std::vector<Case> cases = {
      {"hkdf_expand", [&](std::size_t n) { return hkdf_expand(secret, {}, n); }},
      {"expand_with_label", [&](std::size_t n) { return expand_with_label(secret, "x", {}, n); }},
      {"derive_tree_secret", [&](std::size_t n) { return derive_tree_secret(secret, "x", 0, n); }},
      {"mls_exporter", [&](std::size_t n) { return mls_exporter(secret, Bytes{'x'}, {}, n); }},
  };
  for (const auto& c : cases) {
    auto ok = c.derive(longest);
    ASSERT_TRUE(ok) << c.name;
    EXPECT_EQ(ok->size(), longest) << c.name;
    // Past the limit, including lengths that a 16-bit length field would silently wrap.
    for (std::size_t n : {longest + 1, std::size_t{65536} + 16}) {
      // 65,552 cut to 16 bits is 16, which looks like a valid request, so the length has to be
      // checked at full width before it is encoded.
      auto refused = c.derive(n);
      ASSERT_FALSE(refused) << c.name << " " << n;
      EXPECT_EQ(refused.error().code, Errc::invalid_argument) << c.name;
    }
  }

  const Bytes key(kKeyLen, 1), nonce(kNonceLen, 2);
  EXPECT_TRUE(aead_seal(key, nonce, {}, Bytes{1, 2, 3}));
  // Each pair breaks one input only, a key one byte too long or a nonce one byte too short, so
  // each length check is tested alone.
  for (const auto& [k, n] : {std::pair{Bytes(kKeyLen + 1, 1), nonce}, std::pair{key, Bytes(kNonceLen - 1, 2)}}) {
    auto sealed = aead_seal(k, n, {}, Bytes{1, 2, 3});
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().code, Errc::invalid_argument);
  }

  const Signer alice = *Signer::from_seed(Bytes(32, 1));
  MemoryStorage storage;
  auto group = Group::create(storage, Bytes(16, 4), alice, {CredentialType::basic, {'a'}, {}}, {}, kErrorsNow);
  ASSERT_TRUE(group);
  EXPECT_TRUE(group->export_secret("x", {}, longest));
  // The group's own exporter has the same limit as the free functions and reports it with the same
  // code.
  EXPECT_EQ(group->export_secret("x", {}, longest + 1).error().code, Errc::invalid_argument);
}

}  // namespace
}  // namespace mls::test
