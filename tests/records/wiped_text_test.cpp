// The wiping text and record holders: no copy of what they held is left in freed memory or in the
// value they were moved from.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-core/tests/freed_memory_scan.hpp"

#include "src/address_book/row_texts.hpp"
#include "src/conversations/delivery_evidence.hpp"
#include "src/records/delivery.hpp"
#include "src/records/record_json.hpp"
#include "src/records/rich_envelope.hpp"
#include "src/records/wiped_text.hpp"
#include "src/rich/history_view.hpp"
#include "src/window/main_window_port.hpp"

namespace zantle::records {
namespace {

using Scan = brisel::test::FreedMemoryScan;
// Held on the heap, so that a short text kept inside the string object itself is freed with it.
using Held = std::unique_ptr<WipedText>;
using Plain = std::unique_ptr<std::string>;

// Long enough to make the buffer of a text it replaces too small, so that buffer is freed.
const std::string kFiller(200, '.');

// The bytes a string holds up to its capacity, past its end included.
std::string_view whole_buffer(const std::string& s) { return {s.data(), s.capacity()}; }

struct Case {
  const char* name;
  // Works on `secret` and leaves what it made behind it: freed then under the scan.
  std::function<void(const std::string& secret)> run;
};

// A text assigned over the secret is short, then grown past its buffer: the buffer the secret had
// is freed with whatever of it the assignment did not overwrite.
void regrow(WipedText& t) { t.append(kFiller); }

const std::vector<Case> kCases = {
    {"a copy goes",
     [](const std::string& secret) {
       Held a = std::make_unique<WipedText>(secret);
       Held b = std::make_unique<WipedText>(*a);
       EXPECT_EQ(*b, secret);
     }},
    {"taken from a holder",
     [](const std::string& secret) {
       Held a = std::make_unique<WipedText>(secret);
       Held b = std::make_unique<WipedText>(std::move(*a));
       EXPECT_EQ(*b, secret);
       EXPECT_EQ(whole_buffer(*a).find(std::string_view(secret).substr(1)), std::string_view::npos);
     }},
    {"taken from a plain string",
     [](const std::string& secret) {
       Plain p = std::make_unique<std::string>(secret);
       Held b = std::make_unique<WipedText>(std::move(*p));
       EXPECT_EQ(*b, secret);
     }},
    {"copied over",
     [](const std::string& secret) {
       Held a = std::make_unique<WipedText>(secret);
       const WipedText next("ZZZ0 next");
       *a = next;
       EXPECT_EQ(*a, "ZZZ0 next");
       regrow(*a);
     }},
    {"moved over",
     [](const std::string& secret) {
       Held a = std::make_unique<WipedText>(secret);
       Held next = std::make_unique<WipedText>("ZZZ0 next");
       *a = std::move(*next);
       EXPECT_EQ(*a, "ZZZ0 next");
       regrow(*a);
     }},
    {"a plain string copied over",
     [](const std::string& secret) {
       Held a = std::make_unique<WipedText>(secret);
       const std::string next = "ZZZ0 next";
       *a = next;
       EXPECT_EQ(*a, "ZZZ0 next");
       regrow(*a);
     }},
    {"a plain string moved over",
     [](const std::string& secret) {
       Held a = std::make_unique<WipedText>(secret);
       *a = std::string("ZZZ0 next");
       EXPECT_EQ(*a, "ZZZ0 next");
       regrow(*a);
     }},
    {"a view of itself assigned over",
     [](const std::string& secret) {
       Held a = std::make_unique<WipedText>(secret);
       *a = std::string_view(*a).substr(0, 4);
       EXPECT_EQ(*a, secret.substr(0, 4));
       regrow(*a);
     }},
    {"moved over a holder and put in a plain string",
     [](const std::string& secret) {
       Held a = std::make_unique<WipedText>("ZZZ0 held before");
       Plain p = std::make_unique<std::string>(secret);
       *a = std::move(*p);
       EXPECT_EQ(*a, secret);
       EXPECT_EQ(whole_buffer(*p).find(std::string_view(secret).substr(1)), std::string_view::npos);
     }},
};

// Every case for a text in its own buffer and one in the string object itself. A moved short text
// keeps all but its first byte, and a short text assigned over another overwrites its start: the
// patterns are the texts' ends, made before the scan starts (their own temporaries go unwiped).
TEST(WipedText, NoCopyIsLeftInFreedMemoryOrInWhatItLeft) {
  const std::vector<std::string> secrets = {"ZZZ0 a decrypted text long enough to live in its own buffer",
                                            "ZZZ0 short 7"};
  for (const auto& c : kCases) {
    for (const auto& secret : secrets) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(secret.size()) + " bytes");
      std::vector<Scan::Pattern> patterns{Scan::text("secret", std::string_view(secret).substr(secret.size() - 10))};
      Scan scan(std::move(patterns));
      c.run(secret);
      const auto found = scan.found();
      EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
    }
  }
}

// A record in the holder wipes every text of its field table: an attachment's key and name.
TEST(WipedText, AHeldRecordWipesItsTexts) {
  const std::string key = "ZZZ0 an attachment key that no freed block may keep";
  std::vector<Scan::Pattern> patterns{Scan::text("key", key)};
  Scan scan(std::move(patterns));
  {
    RichAttachment a;
    a.attachment_id = "ZZZ0 attachment";
    a.file_key = key;
    auto held = std::make_unique<Wiped<RichAttachment>>(std::move(a));
    auto copy = std::make_unique<Wiped<RichAttachment>>(*held);
    *held = Wiped<RichAttachment>(RichAttachment{});
    EXPECT_EQ(copy->file_key, key);
    EXPECT_TRUE(held->file_key.empty());
    EXPECT_TRUE(a.file_key.empty());  // the value it took was wiped
  }
  const auto found = scan.found();
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

// The holder reads and writes as the text it is, in the record codecs and in comparisons.
TEST(WipedText, ReadsAndWritesAsAString) {
  WipedText t("ZZZ0");
  EXPECT_EQ(t, "ZZZ0");
  EXPECT_EQ(t, std::string("ZZZ0"));
  EXPECT_EQ(std::string_view(t), "ZZZ0");
  EXPECT_EQ(fmt::format("{}", t), "ZZZ0");
  EXPECT_EQ(debug_member(t, false), debug_member(std::string("ZZZ0"), false));
  RecordWriter w;
  write_value(w, t);
  EXPECT_EQ(w.view(), "\"ZZZ0\"");
  auto back = decode_record_json<WipedText>(std::string_view("\"ZZZ1\""));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "ZZZ1");
  EXPECT_FALSE(decode_record_json<WipedText>(std::string_view("7")));
  t = "ZZZ2";
  EXPECT_EQ(t, "ZZZ2");
}

// The records that hold such texts have no special members of their own: a field added to one is
// copied and moved with the others, and brace and designated initialisers keep working.
static_assert(std::is_aggregate_v<LocalMessage> && std::is_aggregate_v<PendingMessage> &&
              std::is_aggregate_v<MessageRow> && std::is_aggregate_v<rich::RichHistoryRow> &&
              std::is_aggregate_v<MessageView> && std::is_aggregate_v<window::MessageEntry>);

TEST(WipedText, RecordsHoldingItStayPlainRecords) {
  const LocalMessage a{.message_id = "m1", .direction = MessageDirection::Outgoing, .created_at_unix = 1,
                       .content = "ZZZ0"};
  LocalMessage b = a;
  EXPECT_EQ(b, a);
  LocalMessage c = std::move(b);
  EXPECT_EQ(c, a);
  EXPECT_TRUE(b.content.empty());
  const window::MessageEntry row{"", "m1", std::string("ZZZ0"), "", true, false, false};
  window::MessageEntry other = row;
  other.text = "ZZZ1";
  EXPECT_NE(other, row);
  other = row;
  EXPECT_EQ(other, row);
}

}  // namespace
}  // namespace zantle::records
