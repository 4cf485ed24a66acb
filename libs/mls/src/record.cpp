/*
 * Writes and reads small versioned JSON records whose fields hold secret bytes as unpadded
 * base64url. The writer builds the text in one presized buffer, copies it into a SecretBytes and
 * wipes its temporaries. The reader walks the stored text in place and decodes each value straight
 * into a SecretBytes. It accepts fields in any order, but each expected name must occur once,
 * along with the version.
 */
#include "record.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>


namespace mls::detail {
namespace {
constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

// sodium_memzero is used because a plain memset before the string is freed may be optimized away.
void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}
}  // namespace

SecretBytes write_record(std::initializer_list<Field> fields) {
  // Sized up front so that no reallocation leaves an unwiped copy behind.
  std::size_t total = 8;
  // An upper bound: the fixed text takes 7 of the 8 bytes, and each field adds 6 for its comma,
  // colon and quotes. The encoded length also counts a terminating NUL, so 32 bytes count as 44
  // though they yield 43 characters.
  for (const auto& f : fields) total += f.name.size() + 6 + sodium_base64_encoded_len(f.value.size(), kVariant);
  std::string out;
  out.reserve(total);
  out += "{\"v\":1";
  for (const auto& f : fields) {
    out += ",\"";
    out += f.name;
    out += "\":\"";
    const std::size_t cap = sodium_base64_encoded_len(f.value.size(), kVariant);
    std::string b64(cap, '\0');
    sodium_bin2base64(b64.data(), cap, f.value.data(), f.value.size(), kVariant);
    // Cuts off the NUL that cap includes, which would otherwise end up inside the JSON.
    b64.resize(std::strlen(b64.c_str()));
    out += b64;
    wipe(b64);
    out += "\"";
  }
  out += "}";
  SecretBytes value(BytesView(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
  wipe(out);
  return value;
}

namespace {
// Reads the one shape write_record makes, straight from the stored text: a general JSON parser
// would copy the base64 of the secrets into token buffers it grows and frees unwiped.
class ValueReader {
 public:
  explicit ValueReader(BytesView text) : text_(text) {}
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  bool take(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // A string without escapes; the view spans its characters.
  std::optional<BytesView> string() {
    if (!take('"')) return std::nullopt;
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      if (text_[pos_] == '\\' || text_[pos_] < 0x20) return std::nullopt;
      ++pos_;
    }
    if (pos_ == text_.size()) return std::nullopt;
    // The length leaves out the closing quote while the increment steps past it: for "ab" at
    // position 0 the view has 2 characters and pos_ ends at 4.
    return text_.subspan(start, pos_++ - start);
  }
  bool at_end() {
    skip_space();
    return pos_ == text_.size();
  }
  // Skips no whitespace, so right after take('1') it tells version 1 from 12.
  bool next_is_digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

 private:
  BytesView text_;
  std::size_t pos_ = 0;
};

std::string_view as_text(BytesView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
}  // namespace

Result<std::map<std::string, SecretBytes>> read_record(BytesView json, std::initializer_list<std::string> names) {
  auto corrupt = [] { return fail(Errc::storage_corrupt, "storage value has the wrong shape"); };
  ValueReader in(json);
  std::map<std::string, SecretBytes> out;
  bool version_seen = false;
  if (!in.take('{')) return corrupt();
  do {
    auto key = in.string();
    if (!key || !in.take(':')) return corrupt();
    const std::string_view name = as_text(*key);
    if (name == "v") {
      if (version_seen || !in.take('1') || in.next_is_digit()) return corrupt();
      version_seen = true;
      // In a do-while loop, continue goes to the condition, so the comma after the version is
      // still consumed.
      continue;
    }
    // Refusing unknown and repeated names here is what lets the size comparison at the end prove
    // that no field is missing.
    if (std::find(names.begin(), names.end(), name) == names.end() || out.count(std::string(name)))
      return corrupt();
    auto value = in.string();
    if (!value) return corrupt();
    SecretBytes bin(value->size() + 1);  // never empty: libsodium wants a real buffer
    std::size_t len = 0;
    // With no ignored characters and no end pointer, libsodium fails unless the whole string
    // decodes.
    if (sodium_base642bin(bin.data(), bin.size(), reinterpret_cast<const char*>(value->data()), value->size(),
                          nullptr, &len, nullptr, kVariant) != 0)
      return fail(Errc::storage_corrupt, "storage value is not base64url");
    out.emplace(std::string(name), SecretBytes(BytesView(bin.data(), len)));
  } while (in.take(','));
  if (!in.take('}') || !in.at_end() || !version_seen || out.size() != names.size()) return corrupt();
  return out;
}

}  // namespace mls::detail
