// A secret kept in the protected store's fallback file leaves no copy behind in freed memory: not
// from its text form, not from the file's encoding, not from an entry it replaces.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/component.hpp"
#include "brisel-core/src/protected_store/native/keyring_backend.hpp"
#include "brisel-core/src/protected_store/protected_store.hpp"
#include "brisel-tools/src/secret.hpp"
#include "freed_memory_scan.hpp"

namespace brisel {
namespace {

namespace fs = std::filesystem;
using test::FreedMemoryScan;

Bytes secret_of(std::uint8_t first) {
  Bytes b(36);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(first + i * 5);
  return b;
}

// The patterns of one secret: its bytes and a stretch of its text form long enough to be unique.
std::vector<FreedMemoryScan::Pattern> patterns_of(const std::string& name, const Bytes& secret) {
  std::string text = encode_base64url(secret);
  std::vector<FreedMemoryScan::Pattern> out = {{name + " bytes", secret},
                                               FreedMemoryScan::text(name + " text", text.substr(0, 20))};
  secure_wipe(text.data(), text.size());
  return out;
}

TEST(ProtectedStoreWipe, TextFormLeavesNoCopy) {
  const Bytes secret = secret_of(1);
  FreedMemoryScan scan(patterns_of("secret", secret));
  {
    std::string text = encode_user_secret_text(secret);
    EXPECT_EQ(text.back(), '!');
    auto back = decode_user_secret_text(text);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == SecretBytes(secret));
    secure_wipe(text.data(), text.size());
  }
  EXPECT_EQ(scan.found(), std::vector<std::string>{});
}

TEST(ProtectedStoreWipe, KeyringEncodingLeavesNoCopy) {
  KeyringEntries entries;
  // Enough entries that a growing buffer would have moved several times.
  for (int i = 0; i < 20; ++i) entries[{"app", "service", "key" + std::to_string(i)}] = "filler value " + std::to_string(i);
  std::string secret_text = encode_user_secret_text(secret_of(40));
  entries[{"app", "service", "zz_last"}] = secret_text;
  // Built before the scan starts: the pattern's own temporaries hold the text and are freed on the way.
  std::vector<FreedMemoryScan::Pattern> patterns = {FreedMemoryScan::text("entry", std::string_view(secret_text).substr(0, 20))};
  FreedMemoryScan scan(std::move(patterns));
  {
    Bytes content = encode_keyring_entries(entries);
    EXPECT_EQ(content.size(), content.capacity());
    secure_wipe(content.data(), content.size());
  }
  EXPECT_EQ(scan.found(), std::vector<std::string>{});
  secure_wipe(secret_text.data(), secret_text.size());
  for (auto& [k, v] : entries) secure_wipe(v.data(), v.size());
}

// A damaged file is refused whole; what was decoded before the fault held secrets all the same.
TEST(ProtectedStoreWipe, RefusedFileContentLeavesNoCopy) {
  std::string secret_text = encode_user_secret_text(secret_of(120));
  KeyringEntries one;
  one[{"app", "service", "device_encryption_key"}] = secret_text;
  const Bytes good = encode_keyring_entries(one);
  const Bytes entry(good.begin() + 1, good.end());
  KeyringEntries bad_text;
  bad_text[{"app", "service", "device_encryption_key"}] = secret_text + "\xff";
  auto two_entries = [&](const Bytes& second) {
    Bytes out{0xa2};
    out.insert(out.end(), entry.begin(), entry.end());
    out.insert(out.end(), second.begin(), second.end());
    return out;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  std::vector<std::pair<const char*, Bytes>> cases = {
      {"second entry cut short", two_entries(Bytes{0x83, 0x61, 'a'})},
      {"second entry of another arity", two_entries(Bytes{0x82, 0x61, 'a', 0x61, 's'})},
      {"the same entry twice", two_entries(entry)},
      {"a byte after the map", trailing},
      {"a value that is not UTF-8", encode_keyring_entries(bad_text)},
  };
  for (auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    std::vector<FreedMemoryScan::Pattern> patterns = {
        FreedMemoryScan::text("entry", std::string_view(secret_text).substr(0, 20))};
    FreedMemoryScan scan(std::move(patterns));
    EXPECT_FALSE(decode_keyring_entries(bytes));
    EXPECT_EQ(scan.found(), std::vector<std::string>{});
  }
  for (auto& [what, bytes] : cases) secure_wipe(bytes.data(), bytes.size());
  for (auto& [k, v] : one) secure_wipe(v.data(), v.size());
  for (auto& [k, v] : bad_text) secure_wipe(v.data(), v.size());
  secure_wipe(secret_text.data(), secret_text.size());
}

TEST(ProtectedStoreWipe, FallbackFileSaveReplaceAndLoadLeaveNoCopy) {
  const fs::path root = fs::temp_directory_path() / ("pstore_wipe_" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto config = new_default_config("brisel", "org", "org", (root / "node").string(), (root / "node").string());
  config.protected_store.always_use_insecure_storage = true;
  BriselComponentRegistry registry(
      BriselStartupOptions{UpdateCallback{}, std::make_shared<const BriselConfig>(std::move(config))});
  registry.register_component<ProtectedStore>();
  auto store = registry.lookup<ProtectedStore>();
  ASSERT_TRUE(store->open_backend());
  ASSERT_TRUE(store->save_user_secret("other", Bytes{1, 2, 3}));

  const Bytes first = secret_of(7), second = secret_of(90);
  auto patterns = patterns_of("first", first);
  for (auto& p : patterns_of("second", second)) patterns.push_back(std::move(p));
  {
    FreedMemoryScan scan(patterns);
    ASSERT_TRUE(store->save_user_secret("device_encryption_key", first));
    // The second save replaces the first entry, in the store and in the file.
    ASSERT_TRUE(store->save_user_secret("device_encryption_key", second));
    {
      auto loaded = store->load_user_secret("device_encryption_key");
      ASSERT_TRUE(loaded && *loaded);
      EXPECT_TRUE(**loaded == SecretBytes(second));
    }
    store->close_backend();
    EXPECT_EQ(scan.found(), std::vector<std::string>{});
  }
  store.reset();
  registry.release_components();
  fs::remove_all(root);
}

}  // namespace
}  // namespace brisel
