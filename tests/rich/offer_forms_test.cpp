/*
 * Compares the C++ encodings of rich offers with the output of a separate Python script, byte for
 * byte. One sample body feeds both sides: its values go to the script as a flat JSON array on
 * standard input, and the script's output must equal the offer body, the whole card and the replay
 * floor, with a newline after each. The same bytes must come back when the card is decoded and
 * encoded again. The other tests pin the field order of a transcript peer and the spellings
 * accepted for a single capability item.
 */
#include "src/rich/offer_forms.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace zantle::rich {
namespace {

RichOfferBody sample_body() {
  RichOfferBody b;
  b.version = 1;
  b.profile = "ZZZ0-profile";
  // Quotes, backslashes, control characters, DEL and text beyond ASCII: the escaping must agree.
  b.contact_card = "card \"q\" \\ \n\t\x01\x1f\x7f caf\xc3\xa9 \xf0\x9f\x99\x82";
  b.identity_id = "BRS0:ZZZ0identity";
  b.device_id = "BRS0:ZZZ0device";
  // The largest unsigned 64-bit value: a signed integer or a double on the way would alter it.
  b.roster_revision = 18446744073709551615ull;
  b.sync_epoch = 0;
  // 2^53 + 1, the first whole number a double cannot hold; rounded through one it would print as
  // 9007199254740992.
  b.generation = 9007199254740993ull;
  b.offer_nonce = "nonce/+=";
  b.issued_at_unix = 1700000000;
  b.expires_at_unix = 1700086400;
  // Inserted in an order that differs from the encoded one, so the output shows that insertion
  // order has no effect.
  b.capabilities.insert(RichCapability::Reply);
  b.capabilities.insert(RichCapability::Read);
  b.capabilities.insert(RichCapability::MailboxBudget6k);
  b.capabilities.insert(RichCapability::Attachments);
  return b;
}

std::string run_oracle(const std::string& input) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("zantle-offer-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it.
  std::ofstream(dir / "in.json", std::ios::binary) << input;
  const std::string command = "/usr/bin/python3 " + std::string(ZANTLE_SOURCE_DIR) +
                              "/tests/rich/oracles/offer_json.py < " + (dir / "in.json").string();
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  // Reads until fread returns 0. If the pipe could not be opened the loop is skipped, and the
  // empty result makes the caller's comparison fail.
  for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (p) ::pclose(p);
  std::filesystem::remove_all(dir);
  return out;
}

TEST(RichOfferForms, GoldenBytesAgreeWithPython) {
  const RichOfferCard card{sample_body(), "sig-ZZZ0"};
  const OfferReplayFloor floor{card.body.generation, "hash-ZZZ0"};
  // The values handed to the oracle, positionally; the oracle assembles and orders the objects.
  records::RecordWriter in(records::Layout::Compact);
  in.begin_array();
  records::write_value(in, card.body.version);
  for (const std::string* s : {&card.body.profile, &card.body.contact_card, &card.body.identity_id,
                               &card.body.device_id}) {
    in.string(*s);
  }
  for (auto n : {card.body.roster_revision, card.body.sync_epoch, card.body.generation}) records::write_value(in, n);
  in.string(card.body.offer_nonce);
  records::write_value(in, card.body.issued_at_unix);
  records::write_value(in, card.body.expires_at_unix);
  in.begin_array();
  // Handed over in insertion order, not in the encoded order, so the script has to arrive at the
  // order by itself.
  for (const char* c : {"reply", "read", "mailbox_budget_6k", "attachments"}) in.string(c);
  in.end_array();
  in.string(card.device_signature);
  in.string(floor.offer_hash);
  in.end_array();
  ASSERT_FALSE(in.failed());

  auto body = encode_rich_offer_body(card.body);
  auto whole = encode_rich_offer_card(card);
  ASSERT_TRUE(body && whole);
  records::RecordWriter nested(records::Layout::Compact);
  write_offer_replay_floor(nested, floor);
  const std::string expected = run_oracle(in.take().str());
  EXPECT_EQ(expected, body->str() + "\n" + whole->str() + "\n" + nested.take().str() + "\n");
  EXPECT_NE(body->view().find(R"("capabilities":["attachments","read","reply","mailbox_budget_6k"])"),
            std::string_view::npos);

  // Same value, same bytes; decoded and encoded again, still the same bytes.
  EXPECT_EQ(encode_rich_offer_body(card.body)->str(), body->str());
  auto back = records::decode_record_json<RichOfferCard>(whole->view());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(encode_rich_offer_card(*back)->str(), whole->str());
}

TEST(RichOfferForms, TranscriptPeerFieldOrder) {
  records::RecordWriter w(records::Layout::Compact);
  write_transcript_peer(w, TranscriptPeer{"i", "d", 1, 2, 3, "o", "r"});
  EXPECT_EQ(w.take().str(),
            R"({"identity_id":"i","device_id":"d","roster_revision":1,"sync_epoch":2,"generation":3,)"
            R"("offer_hash":"o","roster_hash":"r"})");
}

TEST(RichOfferForms, CapabilityItems) {
  EXPECT_EQ(*read_rich_capability_item(R"("read")"), RichCapability::Read);
  // A capability may also be an object with one key whose value is null; a value of 1 or a second
  // key is refused below.
  EXPECT_EQ(*read_rich_capability_item(R"({"read":null})"), RichCapability::Read);
  EXPECT_EQ(*read_rich_capability_item(R"("mailbox_budget_6k")"), RichCapability::MailboxBudget6k);
  for (const char* bad : {R"({"read":1})", R"({"read":null,"typing":null})", R"("ZZZ0")", R"({})", R"(3)",
                          R"(["read"])", R"("read" "read")", ""}) {
    EXPECT_FALSE(read_rich_capability_item(bad)) << bad;
  }
}

}  // namespace
}  // namespace zantle::rich
