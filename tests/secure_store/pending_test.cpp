/*
 * Checks how a pending message is validated, turned into lookup tags, encoded and sealed into a
 * row, and how the messaging owner is read back. bind_pending_message checks the message and
 * yields its tags; the encoded text is then sealed under the scope tag and a second binding made
 * of event tag and order. Opening needs the same values and then compares them with the tags of
 * the decoded message. Bad content is sealed with the right key, so it decrypts and fails at the
 * later check.
 */
#include "src/secure_store/pending.hpp"

#include <gtest/gtest.h>

#include "tests/secure_store/support.hpp"

namespace zantle::secure_store {
namespace {

using testing::key_of;
using testing::ScratchFolder;

const std::string kPendingIdA = "BRS0:" + std::string(43, 'A');
const std::string kPendingIdE = "BRS0:" + std::string(43, 'E');

// Valid in every field, so a test that changes one field gets that field's error and no other. The
// empty conversation ID is allowed here.
PendingMessage sample_message() {
  PendingMessage m;
  m.local_identity_id = kPendingIdA;
  m.local_device_id = kPendingIdE;
  m.peer_identity_id = "ZZZ0-peer";
  m.contact_id = 7;
  m.conversation_id = "";
  m.message_id = "0b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d0e";
  m.created_at_unix = 1700000000;
  m.content = "hello";
  return m;
}

TEST(SecureStorePending, MessageChecksInOrder) {
  const auto key = key_of(9);
  struct Case {
    const char* name;
    void (*change)(PendingMessage&);
    std::string error;
  };
  const std::string bad_shape = "The pending message has invalid content, ID, or timestamp.";
  // A text that can't be read as a UUID has its own error; the nil, upper-case and unhyphenated
  // forms are readable but fail the shape check. Texts with a NUL are built with an explicit
  // length, since a plain literal would end at the NUL.
  const Case cases[] = {
      {"conversation of 513 bytes", [](PendingMessage& m) { m.conversation_id = std::string(513, 'c'); },
       "The conversation identifier is empty or invalid."},
      {"conversation with NUL", [](PendingMessage& m) { m.conversation_id = std::string("a\0b", 3); },
       "The conversation identifier is empty or invalid."},
      {"not a UUID", [](PendingMessage& m) { m.message_id = "zzz0"; }, "The pending-message ID is invalid."},
      {"nil UUID", [](PendingMessage& m) { m.message_id = "00000000-0000-0000-0000-000000000000"; }, bad_shape},
      {"upper case", [](PendingMessage& m) { m.message_id = "0B7E6D8C-1F2A-4C3B-9D4E-5F6A7B8C9D0E"; }, bad_shape},
      {"no hyphens", [](PendingMessage& m) { m.message_id = "0b7e6d8c1f2a4c3b9d4e5f6a7b8c9d0e"; }, bad_shape},
      {"blank content", [](PendingMessage& m) { m.content = " \n\t\r\n "; }, bad_shape},
      {"content of 16385 bytes", [](PendingMessage& m) { m.content = std::string(16385, 'x'); }, bad_shape},
      {"time zero", [](PendingMessage& m) { m.created_at_unix = 0; }, bad_shape},
      {"negative contact", [](PendingMessage& m) { m.contact_id = -1; }, "The pending-message contact is invalid."},
      {"empty local identity", [](PendingMessage& m) { m.local_identity_id.clear(); },
       "The local identity identifier is empty or invalid."},
      {"peer identity with NUL", [](PendingMessage& m) { m.peer_identity_id = std::string("p\0", 2); },
       "The peer identity identifier is empty or invalid."},
  };
  for (const auto& c : cases) {
    auto m = sample_message();
    c.change(m);
    auto b = bind_pending_message(key, m);
    ASSERT_FALSE(b) << c.name;
    EXPECT_EQ(b.error(), c.error) << c.name;
  }
  auto m = sample_message();
  // The accepted edges are contact 0, where -1 is refused, and 16384 bytes of content, where 16385
  // is refused.
  m.contact_id = 0;
  m.content = std::string(16384, 'x');
  EXPECT_TRUE(bind_pending_message(key, m));
}

// Only the content differs between the two messages. The event tag stays the same, so a reused
// message ID leads to the stored row, and the content tag then shows that the text is another one.
TEST(SecureStorePending, TagsDependOnTheRightFields) {
  const auto key = key_of(9);
  auto a = bind_pending_message(key, sample_message());
  auto m = sample_message();
  m.content = "other";
  auto b = bind_pending_message(key, m);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->scope_tag, b->scope_tag);
  EXPECT_EQ(a->owner_tag, b->owner_tag);
  EXPECT_EQ(a->peer_tag, b->peer_tag);
  EXPECT_EQ(a->event_tag, b->event_tag);
  EXPECT_EQ(a->conversation_tag, b->conversation_tag);
  EXPECT_NE(a->content_tag, b->content_tag);
  // The conversation tag of an empty conversation ID is the tag of the empty text.
  EXPECT_EQ(a->conversation_tag, *derive_secure_state_lookup_tag(key, "conversation", ""));
  // The scope array is [identity, device, contact number, peer].
  const std::string scope_json = "[\"" + kPendingIdA + "\",\"" + kPendingIdE + "\",7,\"ZZZ0-peer\"]";
  // The tag is taken over the exact text: the contact number stands unquoted and there are no
  // spaces. The owner array has the first two elements alone, so contact and peer don't affect the
  // owner tag.
  EXPECT_EQ(a->scope_tag, *derive_secure_state_lookup_tag(key, "pending-scope", scope_json));
  EXPECT_EQ(a->owner_tag, *derive_secure_state_lookup_tag(key, "pending-owner", "[\"" + kPendingIdA + "\",\"" + kPendingIdE + "\"]"));
  auto content = encode_stored_pending_message(sample_message());
  ASSERT_TRUE(content);
  EXPECT_EQ(content->view(),
            "{\"version\":1,\"message\":{\"local_identity_id\":\"" + kPendingIdA + "\",\"local_device_id\":\"" + kPendingIdE +
                "\",\"peer_identity_id\":\"ZZZ0-peer\",\"contact_id\":7,\"conversation_id\":\"\",\"message_id\":"
                "\"0b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d0e\",\"created_at_unix\":1700000000,\"content\":\"hello\"}}");
}

TEST(SecureStorePending, RowOpensOnlyUnderItsOwnOrderAndTags) {
  const auto key = key_of(9);
  const auto m = sample_message();
  auto b = bind_pending_message(key, m);
  ASSERT_TRUE(b);
  auto payload = encode_stored_pending_message(m);
  // Order 3 goes into the second binding, so the sealed row can't be moved to another place in the
  // queue.
  const Bytes second = pending_row_second_binding(b->event_tag, 3);
  auto sealed = seal_secure_state_record(key, {kind::kPendingMessage, b->scope_tag, ByteView(second)}, payload->bytes());
  ASSERT_TRUE(sealed);
  auto opened = open_pending_message_row(key, b->scope_tag, b->event_tag, 3, sealed->nonce, sealed->ciphertext);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, m);
  // Order 0 would break the binding too, yet it gets its own error, so the order check takes
  // precedence over the authentication failure.
  auto zero = open_pending_message_row(key, b->scope_tag, b->event_tag, 0, sealed->nonce, sealed->ciphertext);
  EXPECT_EQ(zero.error(), "A queued message has an invalid acceptance order.");
  auto other = open_pending_message_row(key, b->scope_tag, b->event_tag, 4, sealed->nonce, sealed->ciphertext);
  EXPECT_EQ(other.error(), "A secure-state record failed authentication.");

  // A payload sealed under another scope tag's row binding but naming this message: opens, then
  // its own tags do not match the row.
  const Bytes foreign_scope(32, 0x5A);
  auto moved = seal_secure_state_record(key, {kind::kPendingMessage, foreign_scope, ByteView(second)},
                                        payload->bytes());
  // The seal is intact here, because the foreign scope was used both to seal and to open. Only the
  // tags recomputed from the message's own fields reveal the mismatch.
  auto mismatch = open_pending_message_row(key, foreign_scope, b->event_tag, 3, moved->nonce, moved->ciphertext);
  EXPECT_EQ(mismatch.error(), "A queued message does not match its identity and event bindings.");
}

TEST(SecureStoreOwner, ReadingTheSealedOwner) {
  ScratchFolder dir;
  auto store = open_secure_state_database_with_key(dir / "secure-state.db", key_of(2));
  ASSERT_TRUE(store);
  // A store without an owner row is a success holding an empty optional; callers must tell it
  // apart from an error.
  auto none = read_messaging_owner(*store);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // Seals whatever JSON it gets under the store's key and the owner binding, so reading gets past
  // authentication to the parser. Row 1 is replaced each time.
  auto write_owner = [&](std::string_view json) {
    auto sealed = seal_secure_state_record(store->key, {kind::kMessagingOwner, {}, std::nullopt}, text_bytes(json));
    ASSERT_TRUE(execute_store_statement(store->db, "INSERT OR REPLACE INTO messaging_owner VALUES (1, ?1, ?2)",
                                        {ByteView(sealed->nonce), ByteView(sealed->ciphertext)}));
  };
  struct Case {
    std::string json;
    std::string error;
  };
  const std::string bare = std::string(43, 'A');
  // An empty error marks the valid case. The bare identity lacks the prefix and counts as an
  // unsupported key; the device has the prefix but an unreadable rest, so it is malformed.
  const Case cases[] = {
      {"{\"version\":1,\"identity_id\":\"" + kPendingIdA + "\",\"device_id\":\"" + kPendingIdE + "\"}", ""},
      {"{\"version\":2,\"identity_id\":\"" + kPendingIdA + "\",\"device_id\":\"" + kPendingIdE + "\"}",
       "The protected messaging owner has an unsupported version; existing state was preserved."},
      {"{\"version\":1,\"identity_id\":\"" + bare + "\",\"device_id\":\"" + kPendingIdE + "\"}",
       "The messaging-owner identity uses an unsupported key."},
      {"{\"version\":1,\"identity_id\":\"" + kPendingIdA + "\",\"device_id\":\"BRS0:!!!\"}",
       "The messaging-owner device is malformed."},
      {"[1]", "The protected messaging owner is malformed; existing state was preserved."},
  };
  for (const auto& c : cases) {
    write_owner(c.json);
    auto owner = read_messaging_owner(*store);
    if (c.error.empty()) {
      ASSERT_TRUE(owner) << owner.error();
      EXPECT_EQ(**owner, (MessagingOwner{kPendingIdA, kPendingIdE}));
    } else {
      ASSERT_FALSE(owner) << c.json;
      EXPECT_EQ(owner.error(), c.error) << c.json;
    }
  }
}

}  // namespace
}  // namespace zantle::secure_store
