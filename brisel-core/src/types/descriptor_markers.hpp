#pragma once
// The markers that the value operations' log lines put after a record key: whether a set sends
// the record's descriptor, and how a transaction begin treats it.
#include <cstdint>
#include <string_view>

namespace brisel {

// "+senddesc" or nothing.
constexpr std::string_view send_descriptor_marker(bool sends_descriptor) { return sends_descriptor ? "+senddesc" : ""; }

// How a transaction begin question treats the record's descriptor.
enum class DescriptorMarkerMode : std::uint8_t { Want = 0, Have = 1, Send = 2 };

// "+wantdesc", nothing, "+senddesc".
constexpr std::string_view descriptor_mode_marker(DescriptorMarkerMode mode) {
  switch (mode) {
    case DescriptorMarkerMode::Want:
      return "+wantdesc";
    case DescriptorMarkerMode::Have:
      return "";
    case DescriptorMarkerMode::Send:
      return "+senddesc";
  }
  return "";
}

}  // namespace brisel
