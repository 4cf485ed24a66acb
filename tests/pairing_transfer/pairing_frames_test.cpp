// Pairing payloads as QR frames: one code up to 858 bytes, frames beyond; frames read in any order
// with repeats complete once; refusals leave the collected frames, a wrong checksum empties them.
#include "src/pairing_transfer/pairing_frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "brisel-core/src/types/base64url.hpp"
#include "src/records/text_forms.hpp"

namespace zantle {
namespace {

using Received = brisel::Result<PairingReceived, std::string>;

// Byte i is the letter i % 26, so byte 26 is 'a' again. The text is plain ASCII, which makes n
// both its byte count and its character count, and a shorter payload is a prefix of a longer one.
std::string text_payload(std::size_t n) {
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Folds the three outcomes into one string, so a failing EXPECT_EQ prints the refusal or
// "progress" beside the expected payload instead of a bare false.
std::string complete_of(const Received& r) {
  if (!r) return "error: " + r.error();
  if (auto* c = std::get_if<PairingComplete>(&r.value())) return c->payload;
  return "progress";
}

TEST(PairingFrames, OneCodeUpTo858BytesThenFrames) {
  auto one = pairing_qr_frames(text_payload(858));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0], text_payload(858));
  PairingTransferState state;
  // The spaces and the newline around the code are not part of the payload, and a text without the
  // frame prefix completes at once, with no frames collected.
  EXPECT_EQ(complete_of(receive_pairing_text(state, "  " + (*one)[0] + "\n")), text_payload(858));

  auto split = pairing_qr_frames(text_payload(859));
  ASSERT_TRUE(split);
  ASSERT_EQ(split->size(), 2u);  // 1,146 base64url characters: 600 and 546
  for (const auto& f : *split) {
    // 696 is the longest a frame can get: 5 for the prefix, 36 for the id, up to 4 digits each for
    // number and count, 43 for the checksum, 600 for the chunk and 4 more colons.
    EXPECT_LE(f.size(), 696u);
    EXPECT_TRUE(f.starts_with("ZPR1:"));
  }
  // 700 characters of text: chunks of 600 and 100.
  const std::string p525 = text_payload(525);
  // 525 bytes are 175 whole groups of 3, so the text has 700 characters with no short last group.
  const std::string t700 = brisel::encode_base64url(brisel::Bytes(p525.begin(), p525.end()));
  ASSERT_EQ(t700.size(), 700u);
  auto seven_hundred = split_pairing_payload(p525);
  ASSERT_TRUE(seven_hundred);
  ASSERT_EQ(seven_hundred->size(), 2u);
  EXPECT_TRUE((*seven_hundred)[0].ends_with(":" + t700.substr(0, 600)));
  EXPECT_TRUE((*seven_hundred)[1].ends_with(":" + t700.substr(600)));
  // 450 bytes encode to exactly 600 characters, which is a single chunk. A split must give at
  // least two frames, matching the receiver, which refuses a count of 1.
  EXPECT_EQ(split_pairing_payload(text_payload(450)).error(),
            "The pairing payload cannot be split into a supported number of QR frames.");
  EXPECT_EQ(split_pairing_payload("").error(), "The pairing payload is empty or exceeds the supported limit.");
  EXPECT_EQ(split_pairing_payload(text_payload(kMaxPairingPayloadBytes + 1)).error(),
            "The pairing payload is empty or exceeds the supported limit.");
  // The largest payload fills the count limit exactly: 2331 frames come out here, and a received
  // count of 2332 is refused as an invalid field in RefusedFrames.
  auto largest = split_pairing_payload(text_payload(kMaxPairingPayloadBytes));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 2331u);
}

// Each frame carries its slice of the payload's one base64url text and the SHA-256 of the whole,
// for every shape of the last group; chunks that are not whole 4-character groups before the last
// (another sender may cut them so) still join as one text.
TEST(PairingFrames, FramesCarryTheWholeTextAndOddChunksJoin) {
  // Modulo 3 these sizes leave 1, 0, 1, 2 and 0 bytes. 900 gives 1,200 characters, two full chunks
  // with no empty third; 901 gives 1,202, so the third chunk holds just 2 characters.
  for (std::size_t n : {859u, 900u, 901u, 902u, 4500u}) {
    const std::string payload = text_payload(n);
    const brisel::Bytes bytes(payload.begin(), payload.end());
    auto frames = split_pairing_payload(payload);
    ASSERT_TRUE(frames) << n;
    std::string joined;
    for (std::size_t i = 0; i < frames->size(); ++i) {
      const std::string& f = (*frames)[i];
      const std::string head = fmt::format(":{}:{}:", i + 1, frames->size());
      ASSERT_NE(f.find(head), std::string::npos) << f;
      // Neither the checksum nor the chunk can contain a colon in base64url, so searching from the
      // end finds the chunk first and the checksum before it, whatever the width of number and
      // count.
      const auto parts = f.rfind(':');
      const auto checksum_at = f.rfind(':', parts - 1) + 1;
      EXPECT_EQ(f.substr(checksum_at, parts - checksum_at), sha256_base64url(bytes)) << n;
      joined += f.substr(parts + 1);
    }
    EXPECT_EQ(joined, brisel::encode_base64url(bytes)) << n;
  }

  const std::string payload = text_payload(1000);
  const brisel::Bytes bytes(payload.begin(), payload.end());
  const std::string text = brisel::encode_base64url(bytes);
  const std::string sum = sha256_base64url(bytes);
  const std::string id = "0b7e6f2a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
  // Builds frames by hand in the wire order (id, number, count, checksum, chunk), because
  // split_pairing_payload would not cut at the odd places needed here.
  auto frame = [&](int i, int count, std::string_view chunk) {
    return fmt::format("ZPR1:{}:{}:{}:{}:{}", id, i, count, sum, chunk);
  };
  // 1,334 characters cut 7 + 600 + 600 + 127.
  PairingTransferState state;
  // Frame i + 1 carries the characters from cuts[i] up to cuts[i + 1]. After the 7-character chunk
  // the following ones start in the middle of a 4-character group, so decoding chunk by chunk
  // would give wrong bytes; the text has to be joined first.
  const std::size_t cuts[] = {0, 7, 607, 1207, text.size()};
  for (int i = 0; i < 4; ++i) {
    auto got = receive_pairing_text(state, frame(i + 1, 4, std::string_view(text).substr(cuts[i], cuts[i + 1] - cuts[i])));
    ASSERT_TRUE(got) << got.error();
    if (i == 3) {
      EXPECT_EQ(complete_of(got), payload);
    }
  }
  // Joined text that is not canonical (unused low bits set in its last symbol) refuses the whole,
  // whichever way it was cut, and keeps the frames.
  const std::string short_payload = text_payload(800);
  std::string loose = brisel::encode_base64url(brisel::Bytes(short_payload.begin(), short_payload.end()));
  // 800 bytes leave a last group of 2 bytes, so 1,064 + 3 characters. The final symbol then holds
  // 4 data bits and 2 bits that must be zero; 'B' has value 1 and sets the lowest of them.
  ASSERT_EQ(loose.size(), 1067u);
  loose.back() = 'B';
  for (const std::vector<std::size_t>& cut : {std::vector<std::size_t>{0, 7, 607, 1067}, {0, 600, 1067}}) {
    PairingTransferState bad;
    const int count = static_cast<int>(cut.size()) - 1;
    // A start value for the variable; the loop replaces it on each pass, so the check below sees
    // the answer to the last frame.
    Received last = Received(PairingProgress{});
    for (int i = 0; i < count; ++i) {
      last = receive_pairing_text(bad, frame(i + 1, count, std::string_view(loose).substr(cut[i], cut[i + 1] - cut[i])));
    }
    // The frames carry the checksum of the 1,000-byte payload, so a decoder that let the loose
    // bits pass would show up here as a checksum error and an emptied state.
    EXPECT_EQ(last ? "(accepted)" : last.error(), "The completed pairing transfer is malformed.") << count;
    EXPECT_EQ(bad.frames.size(), static_cast<std::size_t>(count));
  }
}

TEST(PairingFrames, ShuffledWithRepeatsCompletesOnce) {
  const std::string payload = text_payload(5000);
  auto frames = *split_pairing_payload(payload);
  std::vector<std::string> order = frames;
  order.insert(order.end(), frames.begin(), frames.begin() + 3);  // repeats
  std::mt19937 rng(7);
  // 5,000 bytes give 6,667 characters in 12 frames, so 15 texts are shuffled. The checks hold for
  // whatever order comes out: completion needs all 12 distinct frames, and at most 3 texts can
  // follow it.
  std::shuffle(order.begin(), order.end(), rng);
  PairingTransferState state;
  std::size_t completions = 0;
  std::size_t last_received = 0;
  for (const auto& f : order) {
    auto r = receive_pairing_text(state, f);
    ASSERT_TRUE(r) << r.error();
    if (auto* p = std::get_if<PairingProgress>(&r.value())) {
      EXPECT_EQ(p->count, frames.size());
      // A repeated frame is accepted but does not raise the count, hence "not less" rather than
      // "greater".
      EXPECT_GE(p->received, last_received);
      last_received = p->received;
    } else {
      EXPECT_EQ(std::get<PairingComplete>(r.value()).payload, payload);
      ++completions;
      // Completion empties the collection, so a repeat arriving later counts from the beginning
      // again.
      last_received = 0;
    }
  }
  // The last frames after completion start a new collection of the same transfer; it never
  // completes twice from the same frames.
  EXPECT_EQ(completions, 1u);
}

TEST(PairingFrames, RefusedFrames) {
  auto frames = *split_pairing_payload(text_payload(2000));
  const std::string id = frames[0].substr(5, 36);
  // Skips the prefix, the id and its colon, then "1:" and "5:". These fixed offsets work because
  // 2,000 bytes make 5 frames, so number and count have one digit each.
  const std::string sum = frames[0].substr(5 + 36 + 1 + 2 + 2, 43);
  // Takes all fields as strings so that texts such as "-1" or an overflowing number can be put in
  // place of a number.
  auto frame = [&](std::string number, std::string count, std::string checksum, std::string chunk) {
    return "ZPR1:" + id + ":" + number + ":" + count + ":" + checksum + ":" + chunk;
  };
  const std::string invalid = "The pairing QR frame has invalid fields.";
  // Fields that cannot be parsed have messages of their own, while parsed values out of range
  // share the general one. Most rows claim 3 frames although the collected transfer has 5, and
  // still get their own message: a frame's fields are judged before it is compared with the
  // transfer.
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"number 0", frame("0", "3", sum, "AAAA"), invalid},
      {"number above count", frame("4", "3", sum, "AAAA"), invalid},
      {"count 1", frame("1", "1", sum, "AAAA"), invalid},
      {"count 2332", frame("1", "2332", sum, "AAAA"), invalid},
      {"chunk with =", frame("1", "3", sum, "AAA="), invalid},
      {"chunk with +", frame("1", "3", sum, "AA+A"), invalid},
      {"empty chunk", frame("1", "3", sum, ""), invalid},
      {"short checksum", frame("1", "3", "AAAA", "AAAA"), invalid},
      {"bad id", "ZPR1:not-a-uuid:1:3:" + sum + ":AAAA", invalid},
      {"number sign", frame("-1", "3", sum, "AAAA"), "The pairing QR frame number is malformed."},
      {"number overflow", frame("99999999999999999999", "3", sum, "AAAA"), "The pairing QR frame number is malformed."},
      {"no count", "ZPR1:" + id + ":1", "The pairing QR frame count is malformed."},
      {"checksum not base64url", frame("1", "3", "a*b", "AAAA"), "The pairing QR frame checksum is malformed."},
      {"too long", frame("1", "3", sum, std::string(800, 'A')), "This pairing QR frame exceeds the supported size."},
  };
  PairingTransferState state;
  // One good frame is collected first, so the loop can show that a refusal neither drops nor adds
  // anything.
  ASSERT_TRUE(receive_pairing_text(state, frames[0]));
  const auto before = state.frames;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = receive_pairing_text(state, c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
    EXPECT_EQ(state.frames, before);  // refusals keep what was collected
  }
  // Count 2331 is accepted as a field (another transfer here, so refused as such).
  EXPECT_EQ(receive_pairing_text(state, frame("1", "2331", sum, "AAAA")).error(),
            "A different pairing transfer is already in progress. Clear it before starting another.");
  // 2,001 bytes also make 5 frames, so the count cannot tell the two transfers apart.
  auto other = *split_pairing_payload(text_payload(2001));
  EXPECT_EQ(receive_pairing_text(state, other[0]).error(),
            "A different pairing transfer is already in progress. Clear it before starting another.");
  std::string conflicting = frames[0];
  // Changes the last chunk character to one that surely differs and is still base64url. Id,
  // number, count and checksum stay the same, so the conflict lies in the contents alone.
  conflicting.back() = conflicting.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(receive_pairing_text(state, conflicting).error(),
            "This pairing QR frame conflicts with a frame already received.");
  EXPECT_EQ(state.frames, before);
}

TEST(PairingFrames, AWrongChecksumEmptiesTheTransfer) {
  auto frames = *split_pairing_payload(text_payload(1000));
  // 32 bytes encode to 43 characters, so this passes the field checks as a well-formed SHA-256.
  // All frames get the same value and agree with each other; the mismatch appears when the payload
  // is complete.
  const std::string wrong = brisel::encode_base64url(brisel::Bytes(32, 9));
  PairingTransferState state;
  Received last = brisel::Err(std::string());
  // Each frame is edited as a copy, which leaves the originals in frames for the fresh start at
  // the end.
  for (auto f : frames) {
    // Position 42 is the first digit of the number, after prefix, id and colon. The two searches
    // step over number and count, so the 43 characters after at2 are the checksum.
    const auto at = f.find(':', 5 + 36 + 1);
    const auto at2 = f.find(':', at + 1);
    f.replace(at2 + 1, 43, wrong);
    last = receive_pairing_text(state, f);
  }
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), "The pairing transfer checksum does not match its contents.");
  EXPECT_FALSE(state.transfer_id);
  EXPECT_TRUE(state.frames.empty());
  // Emptied: a new transfer may start.
  EXPECT_TRUE(receive_pairing_text(state, frames[0]));
}

}  // namespace
}  // namespace zantle
