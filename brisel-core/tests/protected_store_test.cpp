// The protected store over the credential-vault stand-in and over its fallback file: entry names,
// the stored text form, the init decisions, the fallback file's rewrite and locking, and the
// delete option.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brisel-core/src/component.hpp"
#include "brisel-core/src/protected_store/native/keyring_backend.hpp"
#include "brisel-core/src/protected_store/native/keyring_names.hpp"
#include "brisel-core/src/protected_store/protected_store.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "platform/src/known_folders.hpp"
#include "platform/src/private_files.hpp"

namespace brisel {
namespace {

namespace fs = std::filesystem;
using zantle::platform::Credential;
using zantle::platform::CredentialPersist;
using zantle::platform::CredentialVault;
using zantle::platform::VaultError;
using zantle::platform::VaultErrorCode;

// Holds its own copies of the event's texts, so a test can compare them after the sink call has
// returned.
struct PsLogEvent {
  LogLevel level;
  std::string target;
  std::string message;
  std::string log_key;
};

// Collects log events for as long as it lives, then puts the earlier sink and level back. The sink
// it installs holds a pointer to this object, which is why copying is deleted and why the
// destructor must run before the object's storage goes away.
class PsLogCapture {
 public:
  PsLogCapture() {
    // The old level has to be read before it is overwritten, as the destructor restores it. Trace
    // lets the Debug lines that the delete tests compare reach the sink.
    previous_level_ = max_log_level();
    set_max_log_level(LogLevel::Trace);
    previous_ = set_log_sink([this](const LogEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back({e.level, std::string(e.target), std::string(e.message), std::string(e.log_key)});
    });
  }
  ~PsLogCapture() {
    // The sink goes first: once it is replaced, later events no longer go to the lambda that uses
    // this object's mutex and vector.
    set_log_sink(previous_);
    set_max_log_level(previous_level_);
  }
  PsLogCapture(const PsLogCapture&) = delete;
  PsLogCapture& operator=(const PsLogCapture&) = delete;
  // Returns a copy taken under the lock, so callers can loop over it while further events arrive.
  std::vector<PsLogEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Keeps the messages of one level from the "pstore" target, in the order they were logged. Tests
  // compare the whole list, so an unexpected extra line fails them, while lines from other targets
  // do not matter.
  std::vector<std::string> messages(LogLevel level) {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.level == level && e.target == "pstore") out.push_back(e.message);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<PsLogEvent> events_;
  LogSink previous_;
  LogLevel previous_level_;
};

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Loaded successfully, and no entry was there.
bool is_missing(const APIResult<std::optional<SecretBytes>>& r) { return r.has_value() && !r->has_value(); }

// What a test can vary about a store. The defaults describe a working vault, no fallback and no
// deletion. All fields but vault_available are copied into the config; that one steers the opener
// which make_store registers.
struct StoreOptions {
  std::string program = "brisel";
  std::string ns;
  bool allow_insecure_fallback = false;
  bool always_use_insecure_storage = false;
  bool delete_ = false;
  bool vault_available = true;
};

// Starts from the defaults and applies the edit, so a test names just the fields it changes, and
// can do so inside a single expression.
template <class F>
StoreOptions opts(F edit) {
  StoreOptions o;
  edit(o);
  return o;
}

// Gives each test its own folder tree. make_store returns a store whose backend is still closed,
// and open_store also opens it; vault() and fallback_file() let a test look at the stored data
// without going through the store.
class ProtectedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run side by side apart. The remove_all below
    // clears what an aborted run with the same id may have left.
    root_ = fs::temp_directory_path() / ("pstore_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // These two are only computed here, not created: BackendSelection checks which of the backends
    // brings its files into being.
    local_ = root_ / "local";
    directory_ = root_ / "node" / "protected_store";
  }
  void TearDown() override {
    // Stores and registries are let go before their folder is removed, so that no backend kept
    // alive by these lists is still using files in it.
    stores_.clear();
    registries_.clear();
    fs::remove_all(root_);
  }

  // A registry holding only the protected store, with its vault in this test's folder.
  std::shared_ptr<ProtectedStore> make_store(const StoreOptions& o = {}) {
    // The fallback file is expected in "protected_store" below the node folder passed here, which
    // is what directory_ spells out.
    auto config = new_default_config(o.program, "org", "org", (root_ / "node").string(), (root_ / "node").string());
    config.namespace_ = o.ns;
    config.protected_store.allow_insecure_fallback = o.allow_insecure_fallback;
    config.protected_store.always_use_insecure_storage = o.always_use_insecure_storage;
    config.protected_store.delete_ = o.delete_;
    BriselComponentRegistry registry(
        BriselStartupOptions{UpdateCallback{}, std::make_shared<const BriselConfig>(std::move(config))});
    // The opener runs later, when open_backend is called, and by then the options object may be a
    // temporary that is gone. The lambda therefore captures copies, and shares the counter through
    // its shared_ptr.
    const bool available = o.vault_available;
    const fs::path local = local_;
    auto calls = vault_open_calls_;
    registry.register_with<ProtectedStore>(
        ProtectedStore::VaultOpener([available, local, calls]() -> Result<CredentialVault, VaultError> {
          // Counted before the availability check, so a failed attempt counts too:
          // BackendSelection expects 1 where there is no vault and 0 where the file is forced.
          ++*calls;
          if (!available) return Err(VaultError{VaultErrorCode::NoSuchLogonSession, "no user folder"});
          return CredentialVault::open_in(local);
        }));
    registries_.push_back(registry);
    auto store = registry.lookup<ProtectedStore>();
    // The fixture keeps a reference, so a store outlives the test's own variable and its backend
    // stays open until close_backend or TearDown. Tests that reopen the fallback file must close
    // the first store themselves.
    stores_.push_back(store);
    return store;
  }

  // Uses EXPECT and not ASSERT because a fatal assertion needs a function returning void. After a
  // failed open the test is marked failed but still gets the store back, not initialized.
  std::shared_ptr<ProtectedStore> open_store(const StoreOptions& o = {}) {
    auto store = make_store(o);
    auto opened = store->open_backend();
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().to_string());
    return store;
  }

  // Opens the same folder that the registered opener uses. The result is dereferenced unchecked,
  // so call this where the vault is expected to open.
  CredentialVault vault() { return *CredentialVault::open_in(local_); }
  fs::path fallback_file(std::string_view ns = "") const {
    return directory_ / protected_store_fallback_file_name(ns);
  }

  fs::path root_, local_, directory_;
  // Shared by the openers of all stores made in one test, so it holds their total until a test
  // resets it.
  std::shared_ptr<int> vault_open_calls_ = std::make_shared<int>(0);
  std::vector<BriselComponentRegistry> registries_;
  std::vector<std::shared_ptr<ProtectedStore>> stores_;
};

// --- names and text forms ---------------------------------------------------------------------

TEST(ProtectedStoreNames, ServiceAndFallbackFileNames) {
  // An empty namespace adds neither a suffix nor the underscore before it.
  EXPECT_EQ(protected_store_service_name(""), "brisel_protected_store");
  EXPECT_EQ(protected_store_service_name("ns1"), "brisel_protected_store_ns1");
  EXPECT_EQ(protected_store_fallback_file_name(""), "insecure_keyring");
  EXPECT_EQ(protected_store_fallback_file_name("ns1"), "insecure_keyring_ns1");
}

TEST(ProtectedStoreNames, TargetPartEscaping) {
  // Plain text stays bare. Characters such as a space, $ or a double quote lead to single quotes;
  // a single quote, a backslash or an unprintable character leads to double quotes with escapes.
  // The literal with \x07 and \x1b is split because a hex escape swallows following hex digits,
  // and the next letters, e and b, are such digits.
  const std::pair<std::string, std::string> cases[] = {
      {"brisel_protected_store", "brisel_protected_store"},
      {"device_encryption_key", "device_encryption_key"},
      {"", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // ordinary letters outside ASCII stay
      {"my app", "'my app'"},
      {"a\"b", "'a\"b'"},
      {"$x|y~", "'$x|y~'"},
      {"a\\b", "\"a\\\\b\""},
      {"it's", "\"it's\""},
      {"it's $5", "\"it's \\$5\""},
      {"q`\"", "'q`\"'"},
      {"tab\there", "\"tab\\there\""},
      {"l\nr\rv\vf\f", "\"l\\nr\\rv\\vf\\f\""},
      {"bel\x07" "esc\x1b" "bs\x08", "\"bel\\aesc\\ebs\\b\""},
      {"ctl\x01", "\"ctl\\u{1}\""},
      {"del\x7f", "\"del\\u{7f}\""},
      {"nb\xc2\xa0sp", "\"nb\\u{a0}sp\""},                 // other whitespace
      {"zw\xe2\x80\x8bsp", "\"zw\\u{200b}sp\""},           // format character
      {"pu\xee\x80\x80", "\"pu\\u{e000}\""},               // private use
      {"nc\xef\xb7\x90", "\"nc\\u{fdd0}\""},               // noncharacter
      {"bad\xff", "\"bad\\u{fffd}\""},                     // invalid UTF-8
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_target_part(in), out) << in;
  // With a single quote present the text must go in double quotes, and there the backquote needs a
  // backslash; inside single quotes, as in the last backquote case above, it stays as it is.
  EXPECT_EQ(escape_target_part("q'`"), "\"q'\\`\"");
  // Application, key and service are escaped one by one and then joined by tabs. A tab inside a
  // part becomes \t in the escaped text, so it cannot be taken for a separator.
  EXPECT_EQ(keyring_target_name("my app", "k", "s\\1"), "'my app'\tk\t\"s\\\\1\"");
}

TEST(ProtectedStoreNames, Utf16Forms) {
  const std::string text = "A\xc3\xa9\xf0\x9f\x98\x80!";  // A, e-acute, an emoji (surrogate pair), !
  const Bytes utf16 = utf8_to_utf16le(text);
  // Low byte first. The emoji is U+1F600: less 0x10000 that leaves 0xF600, whose upper ten bits
  // give 0xD83D and lower ten 0xDE00, stored as 3d d8 00 de.
  EXPECT_EQ(utf16, (Bytes{0x41, 0, 0xe9, 0, 0x3d, 0xd8, 0x00, 0xde, 0x21, 0}));
  EXPECT_EQ(utf16le_to_utf8(utf16), text);
  EXPECT_FALSE(utf16le_to_utf8(Bytes{0x41, 0, 0x42}));             // odd size
  EXPECT_FALSE(utf16le_to_utf8(Bytes{0x3d, 0xd8, 0x41, 0}));       // high surrogate, no low one
  EXPECT_FALSE(utf16le_to_utf8(Bytes{0x00, 0xde}));                // lone low surrogate
  EXPECT_FALSE(utf16le_to_utf8(Bytes{0x41, 0, 0x3d, 0xd8}));       // high surrogate at the end
}

// The text form is unpadded base64url followed by "!", a character outside that alphabet. 36 bytes
// make 48 characters, and the mark brings them to 49.
TEST(ProtectedStoreNames, SecretTextForm) {
  const Bytes b36(36, 0xAB);
  const std::string text = encode_user_secret_text(b36);
  EXPECT_EQ(text.size(), 49u);
  EXPECT_EQ(text.back(), '!');
  EXPECT_EQ(encode_user_secret_text({}), "!");
  EXPECT_EQ(decode_user_secret_text(text)->view().size(), 36u);
  EXPECT_EQ(decode_user_secret_text("!")->size(), 0u);
  // Valid base64url without the final mark is refused as not being a buffer, a different error
  // from text that has the mark but does not decode.
  EXPECT_EQ(decode_user_secret_text("AAAA").error().to_string(),
            BriselAPIError::generic("User secret is not a buffer").to_string());
  EXPECT_EQ(decode_user_secret_text("").error(), BriselAPIError::generic("User secret is not a buffer"));
  // Three ways to fail with the mark present: a padding sign in the middle, a single character
  // whose 6 bits cannot fill a byte, and the + and / of the ordinary base64 alphabet.
  EXPECT_EQ(decode_user_secret_text("AA=A!").error(), BriselAPIError::generic("Failed to decode"));
  EXPECT_EQ(decode_user_secret_text("A!").error(), BriselAPIError::generic("Failed to decode"));
  EXPECT_EQ(decode_user_secret_text("AA+/!").error(), BriselAPIError::generic("Failed to decode"));
}

// --- vault backend ----------------------------------------------------------------------------

TEST_F(ProtectedStoreTest, VaultEntryShapeAndRoundTrip) {
  auto store = open_store(opts([](StoreOptions& o) { o.program = "brisel"; }));
  Bytes dek(36);
  // The largest value is 35 * 7 = 245, so nothing wraps and all bytes differ; a swapped or lost
  // byte would show.
  for (std::size_t i = 0; i < dek.size(); ++i) dek[i] = static_cast<std::uint8_t>(i * 7);
  // The result tells whether an earlier entry was replaced: false for this first save, true for
  // the second one below.
  EXPECT_EQ(store->save_user_secret("device_encryption_key", dek), false);

  // Read straight from the vault, so the target name and blob are checked as stored and not merely
  // as the store reads them back.
  auto cred = vault().read("brisel\tdevice_encryption_key\tbrisel_protected_store");
  ASSERT_TRUE(cred) << cred.error().message();
  EXPECT_EQ(cred->user_name, "device_encryption_key");
  EXPECT_EQ(cred->persist, CredentialPersist::Enterprise);
  EXPECT_EQ(cred->blob.size(), 98u);  // 49 characters of UTF-16
  auto text = utf16le_to_utf8(cred->blob.view());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, encode_user_secret_text(dek));

  auto loaded = store->load_user_secret("device_encryption_key");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE(**loaded == SecretBytes(dek));

  EXPECT_EQ(store->save_user_secret("device_encryption_key", bytes_of("second")), true);
  EXPECT_TRUE(**store->load_user_secret("device_encryption_key") == SecretBytes(bytes_of("second")));
  // Removing reports whether there was something to remove. A second removal is a plain false, not
  // an error.
  EXPECT_EQ(store->remove_user_secret("device_encryption_key"), true);
  EXPECT_EQ(store->remove_user_secret("device_encryption_key"), false);
  EXPECT_TRUE(is_missing(store->load_user_secret("device_encryption_key")));
}

TEST_F(ProtectedStoreTest, EmptySecretIsNotMissing) {
  auto store = open_store();
  // Nothing is encoded as "!", so the stored text is not empty. Loading must give a present value
  // of size 0, where a missing entry gives an empty optional.
  EXPECT_EQ(store->save_user_secret("_test_key", {}), false);
  auto loaded = store->load_user_secret("_test_key");
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->size(), 0u);
}

// The namespace and an application name with special characters reach the vault's target names.
TEST_F(ProtectedStoreTest, NamespaceAndQuotedApplicationName) {
  auto store = open_store(opts([](StoreOptions& o) { o.program = "my app"; o.ns = "ns1"; }));
  ASSERT_TRUE(store->save_user_secret("k", bytes_of("v")));
  EXPECT_TRUE(vault().read("'my app'\tk\tbrisel_protected_store_ns1"));
  // Another namespace sees nothing.
  auto other = open_store(opts([](StoreOptions& o) { o.program = "my app"; o.ns = "ns2"; }));
  // Both stores work on the same vault folder with the same application and key, so the service
  // part of the target is all that separates them.
  EXPECT_TRUE(is_missing(other->load_user_secret("k")));
}

// Entries written by another program under the same target: each failure is reported as such and
// the entry is left in place.
TEST_F(ProtectedStoreTest, ForeignVaultEntries) {
  auto store = open_store();
  const std::string target = "brisel\tk\tbrisel_protected_store";
  struct Case {
    const char* what;
    Bytes blob;
    std::string error;
  };
  // The first two blobs are valid UTF-16 and fail in the secret's text form. The last two already
  // fail as UTF-16, which is reported as a vault error instead.
  const Case cases[] = {
      {"no final !", utf8_to_utf16le("AAAA"), "Generic: User secret is not a buffer"},
      {"invalid base64url", utf8_to_utf16le("A*A!"), "Generic: Failed to decode"},
      {"odd blob size", Bytes{0x41, 0x00, 0x21}, "Generic: Failed to load user secret: Windows vault error"},
      {"unpaired surrogate", Bytes{0x00, 0xd8, 0x21, 0x00}, "Generic: Failed to load user secret: Windows vault error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Credential cred;
    cred.target_name = target;
    cred.blob = SecretBytes(c.blob);
    // The target is the same in each round, so this write replaces the blob of the case before.
    ASSERT_TRUE(vault().write(cred));
    auto loaded = store->load_user_secret("k");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), BriselAPIError::Kind::Generic);
    EXPECT_EQ(loaded.error().to_string(), c.error);
    EXPECT_TRUE(vault().read(target)->blob == SecretBytes(c.blob));  // untouched
  }
}

TEST_F(ProtectedStoreTest, DamagedVaultEntryFailsEveryOperationClearly) {
  auto store = open_store();
  ASSERT_TRUE(store->save_user_secret("k", bytes_of("v")));
  // The file names are kept and just the contents are overwritten, so the entry is still found but
  // cannot be read. Loading has to report that as a failure and not as a missing entry.
  for (const auto& e : fs::directory_iterator(local_ / zantle::platform::kVaultFolderName))
    ASSERT_TRUE(zantle::platform::write_file_atomic(e.path(), bytes_of("garbage that is long enough to be read"), 0600));
  auto loaded = store->load_user_secret("k");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), BriselAPIError::generic("Failed to load user secret: Windows vault error"));
}

TEST_F(ProtectedStoreTest, NotInitializedBeforeInitAndAfterTerminate) {
  auto store = make_store();
  // make_store has not opened a backend yet, so each of the three operations must answer with the
  // not-initialized error.
  EXPECT_EQ(store->load_user_secret("k").error(), BriselAPIError::not_initialized());
  EXPECT_EQ(store->save_user_secret("k", bytes_of("v")).error(), BriselAPIError::not_initialized());
  EXPECT_EQ(store->remove_user_secret("k").error(), BriselAPIError::not_initialized());
  ASSERT_TRUE(store->open_backend());
  ASSERT_TRUE(store->save_user_secret("k", bytes_of("v")));
  store->close_backend();
  EXPECT_EQ(store->load_user_secret("k").error(), BriselAPIError::not_initialized());
  EXPECT_FALSE(fs::exists(fallback_file()));  // the vault path never makes the fallback file
  // A closed store can be opened again, and the secret saved before closing is still in the vault.
  ASSERT_TRUE(store->open_backend());
  EXPECT_TRUE(**store->load_user_secret("k") == SecretBytes(bytes_of("v")));
}

// --- init decisions ---------------------------------------------------------------------------

// Which backend init picks: the vault unless told to use the file; the file when the vault is
// unavailable only where the fallback is allowed; otherwise init fails.
TEST_F(ProtectedStoreTest, BackendSelection) {
  // None stands for an open_backend that must fail.
  enum class Backend { Vault, File, None };
  struct Case {
    const char* what;
    bool vault_available;
    bool allow_fallback;
    bool always_insecure;
    Backend expected;
    int vault_opens;
    bool reports_unavailable;
  };
  const Case cases[] = {
      {"vault", true, false, false, Backend::Vault, 1, false},
      {"vault preferred to an allowed fallback", true, true, false, Backend::Vault, 1, false},
      {"no vault, no fallback", false, false, false, Backend::None, 1, true},
      {"no vault, fallback allowed", false, true, false, Backend::File, 1, true},
      {"always the file", true, false, true, Backend::File, 0, false},
      {"always the file, without a vault", false, false, true, Backend::File, 0, false},
  };
  const std::vector<std::string> unavailable = {
      "Secure key storage service unavailable, falling back to direct disk-based storage: Keyring error: No Backend "
      "Found"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without files, since the checks below tell the chosen backend by which
    // files exist. The call counter is reset for the same reason.
    fs::remove_all(root_);
    *vault_open_calls_ = 0;
    PsLogCapture logs;
    auto store = make_store(opts([&](StoreOptions& o) {
      o.vault_available = c.vault_available;
      o.allow_insecure_fallback = c.allow_fallback;
      o.always_use_insecure_storage = c.always_insecure;
    }));
    auto opened = store->open_backend();
    EXPECT_EQ(*vault_open_calls_, c.vault_opens);
    // Compares the full list, so cases with a vault or a forced file must log nothing at Info
    // level.
    EXPECT_EQ(logs.messages(LogLevel::Info), c.reports_unavailable ? unavailable : std::vector<std::string>{});
    for (const auto& e : logs.events()) {
      if (e.target == "pstore") {
        EXPECT_EQ(e.log_key, "brisel");
      }
    }
    if (c.expected == Backend::None) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().to_string(), "Could not initialize the protected store.");
      EXPECT_FALSE(fs::exists(fallback_file()));
      // Nothing was opened, so there is no secret to save and no backend to close.
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().to_string();
    ASSERT_TRUE(store->save_user_secret("k", bytes_of("v")));
    EXPECT_EQ(fs::exists(fallback_file()), c.expected == Backend::File);
    EXPECT_EQ(fs::exists(local_), c.expected == Backend::Vault);  // the file path never makes the vault
    if (c.expected == Backend::Vault) {
      EXPECT_TRUE(vault().read("brisel\tk\tbrisel_protected_store"));
    } else {
      struct stat st {};
      ASSERT_EQ(::stat(fallback_file().c_str(), &st), 0);
      // The mask leaves the permission bits alone: the file must be readable and writable by its
      // owner and by nobody else.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // The store stays in the fixture's list, so without this its backend would still be open when
    // the next round removes the folder.
    store->close_backend();
  }
}

// The component's lifecycle calls, as the registry makes them.
TEST_F(ProtectedStoreTest, ComponentLifecycle) {
  auto store = make_store();
  Runtime runtime{1};
  EXPECT_EQ(store->name(), "ProtectedStore");
  EXPECT_EQ(store->log_facilities(), (std::vector<LogFacility>{LogFacility{"pstore", {"#common"}}}));
  ASSERT_TRUE(runtime.block_on(store->init()));
  ASSERT_TRUE(runtime.block_on(store->post_init()));
  EXPECT_TRUE(store->save_user_secret("k", bytes_of("v")));
  runtime.block_on(store->pre_terminate());
  // The store must still answer after pre_terminate; it stops with terminate.
  EXPECT_TRUE(store->load_user_secret("k"));
  runtime.block_on(store->terminate());
  EXPECT_EQ(store->load_user_secret("k").error(), BriselAPIError::not_initialized());

  auto failing = make_store(opts([](StoreOptions& o) { o.vault_available = false; }));
  auto failed = runtime.block_on(failing->init());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Could not initialize the protected store.");
}

// --- delete option ----------------------------------------------------------------------------

TEST_F(ProtectedStoreTest, DeleteOptionRemovesKnownKeysOnly) {
  {
    auto store = open_store();
    ASSERT_TRUE(store->save_user_secret("device_encryption_key", bytes_of("dek")));
    ASSERT_TRUE(store->save_user_secret("other", bytes_of("kept")));
  }
  PsLogCapture logs;
  // The first store is still open here, held by the fixture. Two stores may use the vault at once,
  // unlike the fallback file.
  auto store = open_store(opts([](StoreOptions& o) { o.delete_ = true; }));
  EXPECT_TRUE(is_missing(store->load_user_secret("device_encryption_key")));
  EXPECT_TRUE(**store->load_user_secret("other") == SecretBytes(bytes_of("kept")));
  // "_test_key" was never saved, yet it is logged as deleted: removing an absent key counts as
  // success. "other" is not among the known keys and survives.
  EXPECT_EQ(logs.messages(LogLevel::Debug),
            (std::vector<std::string>{"deleted protected store key 'device_encryption_key'",
                                      "deleted protected store key '_test_key'"}));
}

TEST_F(ProtectedStoreTest, DeleteAllLogsFailuresAndContinues) {
  auto store = open_store();
  ASSERT_TRUE(store->save_user_secret("_test_key", bytes_of("x")));
  // Put a folder where the entry's file is, so that its removal fails.
  const fs::path entry = fs::directory_iterator(local_ / zantle::platform::kVaultFolderName)->path();
  fs::remove(entry);
  fs::create_directory(entry);
  PsLogCapture logs;
  // The failure is visible in the log alone: one Error line for the blocked key, while the other
  // known key still gets its Debug line.
  store->delete_all();
  const auto errors = logs.messages(LogLevel::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "failed to delete '_test_key': Generic: Failed to remove user secret: Windows vault error");
  EXPECT_EQ(logs.messages(LogLevel::Debug),
            std::vector<std::string>{"deleted protected store key 'device_encryption_key'"});
}

// --- fallback file ----------------------------------------------------------------------------

const StoreOptions kInsecure = opts([](StoreOptions& o) { o.always_use_insecure_storage = true; });

TEST_F(ProtectedStoreTest, FallbackFileContentAndReopen) {
  {
    auto store = open_store(kInsecure);
    EXPECT_EQ(store->save_user_secret("device_encryption_key", Bytes(36, 1)), false);
    EXPECT_EQ(store->save_user_secret("b", bytes_of("beta")), false);
    EXPECT_EQ(store->save_user_secret("b", bytes_of("beta2")), true);
    EXPECT_EQ(store->remove_user_secret("missing"), false);
    // Needed before the file is opened again below: the fixture still holds this store, and an
    // open store keeps the file locked.
    store->close_backend();
  }
  auto content = zantle::platform::read_file(fallback_file(), 1 << 20);
  ASSERT_TRUE(content);
  auto entries = decode_keyring_entries(*content);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  // The file's keys are ordered application, service, key, whereas the vault's target names put
  // the key before the service.
  EXPECT_EQ(entries->at({"brisel", "brisel_protected_store", "b"}), encode_user_secret_text(bytes_of("beta2")));
  EXPECT_EQ(entries->at({"brisel", "brisel_protected_store", "device_encryption_key"}).size(), 49u);
  // The companion file must be gone after the rewrites, because one left behind makes the next
  // open fail.
  EXPECT_FALSE(fs::exists(fallback_file().string() + "~"));

  auto store = open_store(kInsecure);
  EXPECT_TRUE(**store->load_user_secret("b") == SecretBytes(bytes_of("beta2")));
  EXPECT_EQ(store->remove_user_secret("b"), true);
  store->close_backend();
  entries = decode_keyring_entries(*zantle::platform::read_file(fallback_file(), 1 << 20));
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);
}

TEST_F(ProtectedStoreTest, FallbackFileKeepsOtherApplicationsEntries) {
  KeyringEntries foreign;
  // Same service and key as the store will use, with another application. The store must neither
  // return this entry nor lose it when it rewrites the whole file.
  foreign[{"other-app", "brisel_protected_store", "k"}] = "T3RoZXI!";
  // The test writes the file before any store exists, so it has to create the folder itself.
  ASSERT_TRUE(zantle::platform::create_private_folder(directory_));
  ASSERT_TRUE(zantle::platform::write_file_atomic(fallback_file(), encode_keyring_entries(foreign), 0600));
  auto store = open_store(kInsecure);
  EXPECT_TRUE(is_missing(store->load_user_secret("k")));
  ASSERT_TRUE(store->save_user_secret("k", bytes_of("mine")));
  store->close_backend();
  auto entries = decode_keyring_entries(*zantle::platform::read_file(fallback_file(), 1 << 20));
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 2u);
  EXPECT_EQ(entries->at({"other-app", "brisel_protected_store", "k"}), "T3RoZXI!");
}

TEST_F(ProtectedStoreTest, CompanionFileBlocksInit) {
  ASSERT_TRUE(zantle::platform::create_private_folder(directory_));
  const std::string companion = fallback_file().string() + "~";
  ASSERT_TRUE(zantle::platform::write_file_atomic(companion, bytes_of("left by a crash"), 0600));
  auto store = make_store(kInsecure);
  auto opened = store->open_backend();
  ASSERT_FALSE(opened);
  const std::string text = opened.error().to_string();
  // rfind with position 0 matches at the start only, so this checks the beginning of the message.
  // The rest is searched for, as it contains this test's path.
  EXPECT_EQ(text.rfind("failed to create insecure keyring", 0), 0u) << text;
  EXPECT_NE(text.find("Backup file exists! Recover your insecure keyring file here or risk losing your data: " +
                      companion),
            std::string::npos)
      << text;
  // The refused open must leave the companion as it was, since it may hold the only good copy of
  // the secrets.
  EXPECT_EQ(*zantle::platform::read_file(companion, 100), bytes_of("left by a crash"));
  EXPECT_EQ(store->load_user_secret("k").error(), BriselAPIError::not_initialized());
}

TEST_F(ProtectedStoreTest, FallbackFileIsLockedWhileOpen) {
  auto first = open_store(kInsecure);
  // Saving replaces the file, so a lock kept on the old one would no longer stop a second store.
  // The save comes first to cover that case.
  ASSERT_TRUE(first->save_user_secret("k", bytes_of("v")));  // the lock moves to the rewritten file
  auto second = make_store(kInsecure);
  auto opened = second->open_backend();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(), "failed to create insecure keyring: Keyring generic error: File is already locked");
  first->close_backend();
  // Closing the first store frees the lock, and the second can simply try again after its failed
  // open.
  EXPECT_TRUE(second->open_backend());
}

TEST_F(ProtectedStoreTest, CorruptFallbackFileStartsFresh) {
  ASSERT_TRUE(zantle::platform::create_private_folder(directory_));
  ASSERT_TRUE(zantle::platform::write_file_atomic(fallback_file(), bytes_of("not cbor at all"), 0600));
  PsLogCapture logs;
  auto store = open_store(kInsecure);
  // Unreadable content is not fatal, unlike a leftover companion file: the store opens empty and
  // logs one warning.
  EXPECT_EQ(logs.messages(LogLevel::Warn), std::vector<std::string>{"Secrets file is corrupted, starting fresh."});
  EXPECT_TRUE(is_missing(store->load_user_secret("k")));
}

TEST(KeyringFileFormat, MalformedContentRefused) {
  KeyringEntries one;
  one[{"a", "s", "k"}] = "v!";
  const Bytes good = encode_keyring_entries(one);
  ASSERT_TRUE(decode_keyring_entries(good));
  // One map pair whose key is an array of three texts. Each text follows its length, so 0x61
  // precedes the single letters and 0x62 the two characters of "v!".
  EXPECT_EQ(good, (Bytes{0xa1, 0x83, 0x61, 'a', 0x61, 's', 0x61, 'k', 0x62, 'v', '!'}));

  Bytes trailing = good;
  trailing.push_back(0);
  // Two pairs with the same key and the values "v" and "w". The content is refused instead of
  // letting one of them win.
  Bytes dup = {0xa2, 0x83, 0x61, 'a', 0x61, 's', 0x61, 'k', 0x61, 'v', 0x83, 0x61, 'a', 0x61, 's', 0x61, 'k', 0x61, 'w'};
  // The two huge cases announce 2^64 - 1 pairs or bytes with nothing behind them, so a decoder
  // must not reserve memory or add to an offset on the strength of such a number.
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"truncated", Bytes(good.begin(), good.end() - 1)},
      {"trailing byte", trailing},
      {"indefinite map", {0xbf, 0xff}},
      {"huge count", {0xbb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"huge text length", {0xa1, 0x83, 0x7b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"key of two texts", {0xa1, 0x82, 0x61, 'a', 0x61, 's', 0x61, 'v'}},
      {"byte string value", {0xa1, 0x83, 0x61, 'a', 0x61, 's', 0x61, 'k', 0x41, 'v'}},
      {"invalid UTF-8", {0xa1, 0x83, 0x61, 0xff, 0x61, 's', 0x61, 'k', 0x61, 'v'}},
      {"repeated key", dup},
      {"array at top", {0x80}},
  };
  for (const auto& [what, bytes] : cases) EXPECT_FALSE(decode_keyring_entries(bytes)) << what;
  // An empty map is valid and gives no entries, while content of zero bytes, the first case above,
  // is malformed.
  EXPECT_EQ(decode_keyring_entries(Bytes{0xa0})->size(), 0u);
}

}  // namespace
}  // namespace brisel
