/*
 * Checks two guards on an incoming rich event: that message ID, identity and device in the
 * envelope equal those of the delivery, and that its clock fits the receiver's time. The cases
 * start from a valid envelope and vary one argument or time. A passing check becomes an empty
 * string, so passes and refusals compare the same way.
 */
#include "src/secure_store/rich_delivery_checks.hpp"

#include <gtest/gtest.h>

#include "tests/secure_store/fixture.hpp"

namespace zantle::secure_store {
namespace {

// Returns an error whenever it is called, so the passing cases don't rest on an accepted
// credential.
const CredentialVerifier kNoGroups = [](const DeviceCredential&, std::string_view) -> brisel::Result<bool, std::string> {
  return brisel::Err(std::string("not used"));
};

// Identity and device come from different test devices, so passing one in place of the other is a
// real mismatch.
struct Sender {
  std::string identity = testing::test_device(1).device_id;
  std::string device = testing::test_device(2).device_id;
  std::string message = testing::uuid_n(1);
};

RichEnvelopeV3 envelope(const Sender& s, RichEvent::Value event, std::uint64_t created = 1000) {
  return RichEnvelopeV3{3, s.message, s.identity, s.device, 7, 4, created, RichEvent{std::move(event)}};
}

std::string outcome(const Check& c) { return c ? "" : c.error(); }

TEST(SecureStoreRichChecks, SenderMustBeTheDeliveringDevice) {
  const Sender s;
  const auto e = envelope(s, RichEvent::Text{"hi"});
  EXPECT_TRUE(check_rich_delivery_sender(e, s.message, s.identity, s.device, kNoGroups));
  const std::string kMismatch = "The rich event does not match its authenticated delivery sender.";
  const Sender other;
  EXPECT_EQ(outcome(check_rich_delivery_sender(e, testing::uuid_n(2), s.identity, s.device, kNoGroups)), kMismatch);
  EXPECT_EQ(outcome(check_rich_delivery_sender(e, s.message, s.device, s.device, kNoGroups)), kMismatch);
  EXPECT_EQ(outcome(check_rich_delivery_sender(e, s.message, s.identity, s.identity, kNoGroups)), kMismatch);
  auto invalid = e;
  // All sender values still match, so the error comes from validating the envelope itself.
  invalid.version = 2;
  EXPECT_EQ(outcome(check_rich_delivery_sender(invalid, s.message, s.identity, s.device, kNoGroups)),
            "The rich application profile or generation is unsupported.");
}

TEST(SecureStoreRichChecks, EventClock) {
  const Sender s;
  const std::string kFuture = "The rich event clock is too far in the future.";
  const std::string kTyping = "The typing indicator expired or exceeds its privacy lifetime.";
  struct Case {
    const char* name;
    RichEnvelopeV3 envelope;
    std::uint64_t now;
    std::string error;
  };
  // The future limit is inclusive: 1300 - 1000 = 300 passes, 301 doesn't. The typing expiry is
  // exclusive: with expiry 1030 the indicator is valid at 1029 and over at 1030.
  const Case cases[] = {
      {"text now", envelope(s, RichEvent::Text{"x"}, 1000), 1000, ""},
      {"300 s ahead", envelope(s, RichEvent::Text{"x"}, 1300), 1000, ""},
      {"301 s ahead", envelope(s, RichEvent::Text{"x"}, 1301), 1000, kFuture},
      {"typing current", envelope(s, RichEvent::Typing{true, 1030}, 1000), 1029, ""},
      {"typing at expiry", envelope(s, RichEvent::Typing{true, 1030}, 1000), 1030, kTyping},
      {"typing after expiry", envelope(s, RichEvent::Typing{true, 1030}, 1000), 5000, kTyping},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_rich_event_clock(c.envelope, c.now, kNoGroups)), c.error) << c.name;
}

}  // namespace
}  // namespace zantle::secure_store
