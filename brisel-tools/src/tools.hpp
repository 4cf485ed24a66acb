#pragma once
// Random values and facts about the host.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"

namespace brisel {

// Cryptographic-strength random values from the calling thread's generator, seeded and reseeded
// from the operating system (no lock). Cannot fail.
void random_bytes(std::span<std::uint8_t> buffer);
std::uint32_t get_random_u32();
std::uint64_t get_random_u64();

// Hardware threads this process may use; 1 (with a warning) when the OS cannot tell.
unsigned get_concurrency();
// The rule behind get_concurrency: a reading, or the OS's error text.
unsigned concurrency_or_single_core(const Result<unsigned, std::string>& reading);

// Whether the host can bind a UDP socket on 127.0.0.1 / ::1. Probed once, then cached.
bool probe_ipv4_support();
bool probe_ipv6_support();

// Installed physical memory in bytes, when the OS tells.
std::optional<std::uint64_t> total_physical_memory();

// A buffer of n bytes for the caller to overwrite whole.
Bytes uninit_bytes(std::size_t n);
// The same with 8-byte aligned storage and a capacity of n rounded up to a multiple of 8.
Bytes uninit_bytes_aligned8(std::size_t n);

}  // namespace brisel
