#pragma once
#include <string>
#include <string_view>

namespace brisel {

// A table name (and a namespace) is made of Unicode letters and digits, '-' and '_'; the empty
// name passes. Anything else, and text that is not valid UTF-8, fails.
bool is_valid_table_name(std::string_view name);

// The name of the table list's own database.
inline constexpr std::string_view kAllTablesTableName = "__brisel_all_tables";

// Length of a stored table name: 32 random bytes in unpadded base64url.
inline constexpr std::size_t kStoredTableNameLength = 43;

bool is_stored_table_name(std::string_view name);

}  // namespace brisel
