#pragma once
// Storage values: compact JSON objects whose string members are unpadded base64url.
#include <initializer_list>
#include <map>
#include <string>

#include "mls/types.hpp"

namespace mls::detail {

struct Field {
  std::string name;
  BytesView value;
};
// {"v":1,"<name>":"<b64u>",...}
SecretBytes write_record(std::initializer_list<Field> fields);
// Reads a value written by write_record with exactly the named fields; storage_corrupt otherwise.
Result<std::map<std::string, SecretBytes>> read_record(BytesView json, std::initializer_list<std::string> names);

}  // namespace mls::detail
