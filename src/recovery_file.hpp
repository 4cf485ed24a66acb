#pragma once
// The recovery file on disk: written once to a new file (never over another), read back whole
// within its size limit. Blocking calls: run them on the blocking threads.
#include <string>
#include <string_view>

#include "src/records/recovery.hpp"

namespace zantle {

// Creates the file (it must not exist yet, mode 0600), writes the bytes and flushes them to disk;
// a failed write removes the new file.
brisel::Result<void, std::string> write_new_recovery_file(const std::string& path, brisel::ByteView bytes);
// Reads, opens and checks a recovery file.
brisel::Result<RecoveryPayload, std::string> read_recovery_file(const std::string& path, std::string_view passphrase,
                                                                const RecoveryVerifiers& verifiers);

}  // namespace zantle
