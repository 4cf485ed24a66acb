#pragma once
// The size-prepended LZ4 form: a 4-byte little-endian length of the uncompressed data, then the
// data compressed as one LZ4 block. Envelope bodies and table rows use it.
#include <cstddef>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-tools/src/bytes.hpp"

namespace brisel {

Bytes compress_prepend_size(ByteView data);
// The most compress_prepend_size can return for `len` bytes of input.
std::size_t compressed_size_bound(std::size_t len);

// Refuses before allocating: fewer than 4 bytes fail Generic "failed to get uncompressed size: {}",
// a declared length above `max_size` fails "decompression exceeded maximum size: {} > {}". A block
// that does not decode to exactly the declared length fails "failed to decompress: {}" followed by
// the compressed length and at most its first 16 bytes (never the whole input).
APIResult<Bytes> decompress_size_prepended(ByteView data, std::size_t max_size);

}  // namespace brisel
