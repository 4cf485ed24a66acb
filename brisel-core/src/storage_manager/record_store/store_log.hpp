#pragma once
// Log lines of the record stores carry the node's log key; the key is only installed, and the
// text only formatted, when the level is enabled for the target.
#include "brisel-tools/src/log.hpp"

#define BRISEL_STORE_LOG(level, target, key, ...)                         \
  do {                                                                    \
    if (::brisel::log_enabled((level), (target))) {                       \
      ::brisel::ScopedLogKey brisel_store_log_key_{std::string(key)};     \
      ::brisel::emit_log((level), (target), ::fmt::format(__VA_ARGS__));  \
    }                                                                     \
  } while (0)
