#pragma once
// The protected address-book file: address-book.dat in the roaming folder, written only as
// "ZANTLE-DPAPI-01:" and the data-protection blob of the record's indented JSON, replaced whole
// through a temporary file and a rename. An unreadable file gives an empty, locked book, so no
// later save can replace it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "brisel-tools/src/result.hpp"
#include "platform/src/data_protection.hpp"
#include "src/records/contacts.hpp"

namespace zantle {

inline constexpr const char* kAddressBookFileName = "address-book.dat";

struct AddressBookLoad {
  AddressBook book;
  std::optional<std::string> load_error;
};

// The file's path in the roaming folder; none when no folder can be determined (the book then
// stays locked and empty: it never falls back to the working directory).
std::optional<std::filesystem::path> address_book_path();

// `path` none: no folder could be determined. `protector` null: the current user's.
AddressBookLoad load_address_book(const std::optional<std::filesystem::path>& path = address_book_path(),
                                  const platform::DataProtector* protector = nullptr);
brisel::Result<void, std::string> save_address_book(const AddressBook& book,
                                                    const std::optional<std::filesystem::path>& path = address_book_path(),
                                                    const platform::DataProtector* protector = nullptr);
// SHA-256 of the file's bytes; none when there is no file.
brisel::Result<std::optional<std::array<std::uint8_t, 32>>, std::string> address_book_file_digest(
    const std::optional<std::filesystem::path>& path = address_book_path());

}  // namespace zantle
