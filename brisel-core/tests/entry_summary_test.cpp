/*
 * Pins the exact text that routing table summaries and readiness values print in their plain,
 * alternate and debug forms. Fixtures are filled with distinct numbers, so a swapped field or kind
 * shows up in the compared string. The plain form stays on one line and lists crypto kinds, while
 * the alternate form spreads over lines and adds the combined counts. A change of wording, spacing
 * or order in the display functions has to be matched here.
 */
#include "brisel-core/src/routing_table/types/entry_summary.hpp"

#include <gtest/gtest.h>

#include "brisel-core/src/routing_table/routing_table.hpp"

namespace brisel {
namespace {

// The five groups start ten apart and count up by one inside, so a printed number names its field:
// detail(100) ends with responsive 140, 141, 142. The bases 0, 7 and 100 used below share no
// number.
EntrySummaryDetail detail(std::uint64_t base) {
  auto counts = [](std::uint64_t a) { return CapabilityCounts{a, a + 1, a + 2}; };
  return {counts(base), counts(base + 10), counts(base + 20), counts(base + 30), counts(base + 40)};
}

TEST(EntrySummaryDisplay, EmptySummary) {
  const EntrySummary empty;
  EXPECT_EQ(entry_summary_display(empty), "None");
  // With no kinds the plain form collapses to "None", but the alternate form still prints the
  // combined block with its zeros.
  EXPECT_EQ(entry_summary_display(empty, true),
            "Combined:\n"
            "    total: {any=0, connectivity=0, distance_metric=0}\n"
            "    maybe_live: {any=0, connectivity=0, distance_metric=0}\n"
            "    live: {any=0, connectivity=0, distance_metric=0}\n"
            "    live_external: {any=0, connectivity=0, distance_metric=0}\n"
            "    responsive: {any=0, connectivity=0, distance_metric=0}");
}

TEST(EntrySummaryDisplay, KindsInKeyOrderCombinedOnlyInAlternate) {
  EntrySummary s;
  // ZZZZ is inserted first, so finding BRS0 ahead of it shows key order and not insertion order.
  s.per_crypto_kind[CryptoKind{"ZZZZ"}] = detail(100);
  s.per_crypto_kind[CRYPTO_KIND_BRS0] = detail(0);
  s.combined = detail(7);
  const std::string brs0 =
      "total:{any=0, connectivity=1, distance_metric=2} / maybe_live:{any=10, connectivity=11, distance_metric=12} / "
      "live:{any=20, connectivity=21, distance_metric=22} / live_external:{any=30, connectivity=31, "
      "distance_metric=32} / responsive:{any=40, connectivity=41, distance_metric=42}";
  const std::string plain = entry_summary_display(s);
  // The 6 covers "BRS0(" and the closing parenthesis around the detail text.
  EXPECT_EQ(plain.substr(0, brs0.size() + 6), "BRS0(" + brs0 + ")");
  EXPECT_NE(plain.find("), ZZZZ(total:{any=100, "), std::string::npos);
  EXPECT_EQ(plain.find("any=7,"), std::string::npos);  // combined counts stay out of the plain form

  const std::string alt = entry_summary_display(s, true);
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(alt.rfind("Combined:\n    total: {any=7, connectivity=8, distance_metric=9}\n", 0), 0u);
  const auto brs0_at = alt.find("\nBRS0:\n    total: {any=0, ");
  const auto zzzz_at = alt.find("\nZZZZ:\n    total: {any=100, ");
  ASSERT_NE(brs0_at, std::string::npos);
  ASSERT_NE(zzzz_at, std::string::npos);
  EXPECT_LT(brs0_at, zzzz_at);
  // Taking the text after the last newline also shows that the output does not end in one.
  EXPECT_EQ(alt.substr(alt.rfind('\n') + 1), "    responsive: {any=140, connectivity=141, distance_metric=142}");
}

TEST(EntrySummaryDisplay, DebugFormNamesItsFields) {
  EntrySummary s;
  s.per_crypto_kind[CRYPTO_KIND_BRS0] = detail(1);
  const std::string text = debug_value(s);
  EXPECT_EQ(text.rfind("EntrySummary { per_crypto_kind: {BRS0: EntrySummaryDetail { total: CapabilityCounts { "
                       "any_capabilities: 1, ",
                       0),
            0u)
      << text;
  // combined was never set, yet the debug form still prints it, with zero counts.
  EXPECT_NE(text.find("combined: EntrySummaryDetail { total: CapabilityCounts { any_capabilities: 0,"),
            std::string::npos);
}

TEST(ReadinessDisplay, PlainAndAlternateForms) {
  auto summary = std::make_shared<EntrySummary>();
  summary->per_crypto_kind[CRYPTO_KIND_BRS0] = detail(0);
  summary->combined = detail(7);
  auto lwm = std::make_shared<LowWaterMark>();
  lwm->per_crypto_kind[CRYPTO_KIND_BRS0] = CapabilityCounts{4, 3, 2};
  lwm->per_crypto_kind[CryptoKind{"ZZZZ"}] = CapabilityCounts{1, 0, 1};

  const DomainReadiness both{summary, lwm, true, true};
  // The plain form leaves out the combined counts and the ZZZZ low water mark, both of which the
  // alternate form below includes.
  EXPECT_EQ(routing_domain_readiness_display(both),
            "Ready: in+out, " + entry_summary_detail_display(detail(0)) + " / LWM:{any=4, connectivity=3, distance_metric=2}");
  EXPECT_EQ(routing_domain_readiness_display(both, true),
            "Ready: in+out\nSummary:\n" + entry_summary_display(*summary, true) +
                "\nLow Water Mark:\n"
                "BRS0: {any=4, connectivity=3, distance_metric=2}\n"
                "ZZZZ: {any=1, connectivity=0, distance_metric=1}");
  // Neither direction, neither piece for the kind.
  const DomainReadiness none{std::make_shared<EntrySummary>(), std::make_shared<LowWaterMark>(), false, false};
  EXPECT_EQ(routing_domain_readiness_display(none), "Ready: none, ");
  // A null summary prints "None" here, whereas an empty EntrySummary would give the zeroed
  // combined block. In the plain form null and empty pieces both print nothing.
  EXPECT_EQ(routing_domain_readiness_display(DomainReadiness{nullptr, nullptr, true, false}, true),
            "Ready: in\nSummary:\nNone\nLow Water Mark:\nNone");
  EXPECT_EQ(routing_domain_readiness_display(DomainReadiness{nullptr, nullptr, false, true}), "Ready: out, ");
  EXPECT_EQ(low_water_mark_display(*lwm), "BRS0({any=4, connectivity=3, distance_metric=2}), ZZZZ({any=1, connectivity=0, distance_metric=1})");
  EXPECT_EQ(low_water_mark_display(LowWaterMark{}), "None");
  EXPECT_EQ(low_water_mark_display(LowWaterMark{}, true), "None");
}

}  // namespace
}  // namespace brisel
