#include "record.hpp"

#include <sodium.h>

#include <cstring>

#include <nlohmann/json.hpp>

namespace mls::detail {
namespace {
constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}
}  // namespace

SecretBytes write_record(std::initializer_list<Field> fields) {
  // Sized up front so that no reallocation leaves an unwiped copy behind.
  std::size_t total = 8;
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

Result<std::map<std::string, SecretBytes>> read_record(BytesView json, std::initializer_list<std::string> names) {
  nlohmann::json doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || doc.size() != names.size() + 1 || !doc.contains("v") ||
      doc["v"] != 1)
    return fail(Errc::storage_corrupt, "storage value has the wrong shape");
  std::map<std::string, SecretBytes> out;
  for (const auto& name : names) {
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) return fail(Errc::storage_corrupt, "storage value misses " + name);
    std::string& text = it->get_ref<std::string&>();
    SecretBytes bin(text.size());
    std::size_t len = 0;
    const int rc = sodium_base642bin(bin.data(), bin.size(), text.data(), text.size(), nullptr, &len, nullptr, kVariant);
    wipe(text);
    if (rc != 0) return fail(Errc::storage_corrupt, "storage value is not base64url");
    out.emplace(name, SecretBytes(BytesView(bin.data(), len)));
  }
  return out;
}

}  // namespace mls::detail
