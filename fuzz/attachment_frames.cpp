// libFuzzer over attachment chunk frames: the header reader, opening one frame and reassembling
// frames against a fixed descriptor, and the acceptance of a received frame into an incoming
// transfer of a scratch store. The first byte picks the path.
#include <sodium.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/testing/scratch_folder.hpp"
#include "src/attachments/attachment_store.hpp"

namespace attachment_frames_fuzz {

using namespace zantle;
using namespace zantle::attachments;

// Returns the same 18,427-byte, three-chunk descriptor on each call, with a constant key and
// digest. The transfer registered in scratch() and the descriptor parsed in the entry point
// therefore agree.
RichAttachment fixed_descriptor() {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x42);
  std::array<std::uint8_t, 32> digest{};
  digest.fill(0x17);
  return RichAttachment{"0b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d0e", "f.bin", "application/octet-stream", 3 * 6144 - 5, 3,
                        kNetworkChunkBytes, brisel::encode_base64url(digest), brisel::encode_base64url(key)};
}

// Used both to register the transfer and to accept frames for it, so the two calls name the same
// identities, devices and ID.
TransferContext fixed_context() {
  return TransferContext{"ZZZ0-identity-b", "ZZZ0-device-b", "ZZZ0-identity-a", "ZZZ0-device-a",
                         "0b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d0f"};
}

// The store stays empty when setup failed, so callers test it before use.
struct Scratch {
  std::optional<SecureStore> store;
};

// Built on first use and kept for the whole run, so what one input changes in the store is still
// there for the next.
Scratch& scratch() {
  static Scratch s = [] {
    Scratch out;
    if (sodium_init() < 0) return out;
    // Made before the store, so removed at exit after the store has closed.
    const std::filesystem::path folder = brisel::testing::process_scratch_folder("zantle-fuzz-attach-");
    brisel::SecretBytes key(32);
    key.span()[0] = 3;
    auto opened = secure_store::open_secure_state_database_with_key(folder / "secure-state.db", std::move(key));
    if (!opened) return out;
    out.store.emplace(std::move(*opened));
    (void)register_incoming_transfer(*out.store, fixed_context(), fixed_descriptor(), 1700000000);
    return out;
  }();
  return s;
}

}  // namespace attachment_frames_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace attachment_frames_fuzz;
  // Must come before data[0] is read and before size - 1, which would wrap to a huge length.
  if (size == 0) return 0;
  const brisel::ByteView rest(data + 1, size - 1);
  static const auto bounded = parse_bounded_descriptor(fixed_descriptor());
  // The descriptor does not depend on the input, so a refusal here means the target's own setup no
  // longer holds.
  if (!bounded) __builtin_trap();
  // The low two bits pick the path and bit 2 is left for case 1: 0x01 opens with the network chunk
  // size, 0x05 with the legacy one.
  switch (data[0] % 4) {
    case 0: {
      auto parsed = parse_attachment_chunk_header(rest);
      // An accepted header must come from a frame within the size bounds, and the parsed frame
      // must span the whole input.
      if (parsed && (rest.size() < kFrameOverheadBytes || rest.size() > kMaxFrameBytes || parsed->frame.size() != rest.size()))
        __builtin_trap();
      break;
    }
    case 1: {
      auto parsed = parse_attachment_chunk_header(rest);
      if (!parsed) break;
      auto plain = open_attachment_chunk(*parsed, *bounded, data[0] & 4 ? kLegacyChunkBytes : kNetworkChunkBytes);
      if (plain && plain->size() + kFrameOverheadBytes != parsed->frame.size()) __builtin_trap();
      break;
    }
    case 2: {
      // Up to three frames cut from the input at lengths it names.
      std::vector<ParsedChunkFrame> frames;
      std::size_t at = 0;
      // Each piece has a two-byte big-endian length, cut to what is left. With ten bytes starting
      // 00 03, n is 3 and at becomes 5; a next length of FF FF is cut to 3 and at becomes 10,
      // which ends the loop. The at + 2 test also keeps the subtraction below from wrapping.
      // Pieces whose header is refused do not count towards the three.
      while (frames.size() < 3 && at + 2 <= rest.size()) {
        const std::size_t n = std::min<std::size_t>(rest.size() - at - 2, (rest[at] << 8) | rest[at + 1]);
        auto parsed = parse_attachment_chunk_header(rest.subspan(at + 2, n));
        if (parsed) frames.push_back(std::move(*parsed));
        at += 2 + n;
      }
      auto file = reassemble_attachment(*bounded, frames, kNetworkChunkBytes);
      if (file && file->size() != bounded->size) __builtin_trap();
      break;
    }
    default: {
      Scratch& s = scratch();
      if (!s.store) break;
      auto accepted = accept_attachment_chunk(*s.store, fixed_context(), rest, 1700000100);
      // The registered descriptor has three chunks, so only indices 0 to 2 can be accepted.
      if (accepted && accepted->index >= 3) __builtin_trap();
      break;
    }
  }
  return 0;
}
