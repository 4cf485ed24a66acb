#pragma once
// The stage of a transaction step, one byte on the wire and in storage: Failed, Rollback, Begin,
// End, Commit, in this order. Its names are its text and printable form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisel {

enum class TransactionStage : std::uint8_t { Failed = 0, Rollback = 1, Begin = 2, End = 3, Commit = 4 };

constexpr std::string_view transaction_stage_name(TransactionStage stage) {
  switch (stage) {
    case TransactionStage::Failed: return "Failed";
    case TransactionStage::Rollback: return "Rollback";
    case TransactionStage::Begin: return "Begin";
    case TransactionStage::End: return "End";
    case TransactionStage::Commit: return "Commit";
  }
  return "Failed";
}

// The stage of a byte; nothing for a byte that names no stage.
constexpr std::optional<TransactionStage> transaction_stage_from_byte(std::uint8_t b) {
  if (b > static_cast<std::uint8_t>(TransactionStage::Commit)) return std::nullopt;
  return static_cast<TransactionStage>(b);
}

inline std::string debug_form(TransactionStage stage, bool = false) { return std::string(transaction_stage_name(stage)); }

}  // namespace brisel
