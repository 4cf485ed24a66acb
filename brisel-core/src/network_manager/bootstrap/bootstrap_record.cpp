/*
 * Turns bootstrap TXT strings into records and merges the records that share a public key. Each
 * text is split at '|' and its fields are parsed in turn; version 1 adds a signature, a timestamp
 * and extra fields. Parsing one text ends in a record, in an empty optional for a text to skip
 * (another version, or no usable dial info), or in an error, which makes the batch functions give
 * up the whole list. The split fields are views into the caller's text, which must stay alive
 * while they are used.
 */
#include "brisel-core/src/network_manager/bootstrap/bootstrap_record.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-tools/src/log.hpp"

namespace brisel {

namespace {

// The code point starting at text[i] and its length; nothing for bytes that are not UTF-8.
std::optional<std::pair<char32_t, std::size_t>> br_code_point(std::string_view text, std::size_t i) {
  // The caller must pass an `i` inside the text, since this byte is read without a check.
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return std::pair<char32_t, std::size_t>{b, 1};
  std::size_t n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 0;
  // A length of 0 means a continuation byte stands where a sequence should start; the second test
  // catches a sequence cut off by the end of the text.
  if (n == 0 || i + n > text.size()) return std::nullopt;
  // The mask keeps the payload bits of the lead byte. For 0xC2 0xA0, n is 2 and the mask 0x1f,
  // leaving 2; the loop then makes (2 << 6) | 0x20 = 0xA0, the no-break space.
  char32_t c = b & (0xff >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    const auto cb = static_cast<unsigned char>(text[i + k]);
    if ((cb & 0xc0) != 0x80) return std::nullopt;
    c = (c << 6) | (cb & 0x3f);
  }
  return std::pair<char32_t, std::size_t>{c, n};
}

bool br_is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Trimmed of Unicode white space at both ends.
std::string_view br_trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto cp = br_code_point(text, start);
    // Bytes that do not decode end the trimming and stay in the text, to be judged by whoever
    // parses the field.
    if (!cp || !br_is_space(cp->first)) break;
    start += cp->second;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(text[k]) & 0xc0) == 0x80) --k;
    auto cp = br_code_point(text, k);
    // The decoded length must reach exactly to `end`. For a space followed by a lone 0x80, the
    // step back lands on the space, whose length 1 falls short of `end`, so nothing is cut.
    if (!cp || k + cp->second != end || !br_is_space(cp->first)) break;
    end = k;
  }
  return text.substr(start, end - start);
}

std::vector<std::string_view> br_split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Empty fields are kept: "a||b" gives three fields and an empty text gives one. The result
  // therefore has at least one element, which lets the record parsers read `fields[0]` without a
  // check.
  for (;;) {
    const std::size_t at = text.find(sep, start);
    out.push_back(br_trim(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// Unsigned decimal with one optional "+", the messages of the usual integer parser.
template <class T>
Result<T, std::string> br_parse_unsigned(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return Err(std::string("cannot parse integer from empty string"));
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Err(std::string("invalid digit found in string"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `v` cannot overflow. For an 8-bit target at v = 25, digit 5
    // gives (255 - 5) / 10 = 25 and passes as 255, while digit 6 gives 24 and is refused.
    if (v > (std::numeric_limits<T>::max() - digit) / 10) return Err(std::string("number too large to fit in target type"));
    v = v * 10 + digit;
  }
  return static_cast<T>(v);
}

std::string br_fields_debug(const std::vector<std::string_view>& fields) {
  std::vector<std::string> quoted;
  for (auto f : fields) quoted.push_back(fmt::format("\"{}\"", f));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

Result<std::vector<FourCC>, std::string> br_envelope_versions(std::string_view field, std::string_view version) {
  std::vector<FourCC> out;
  for (auto item : br_split(field, ',')) {
    FourCC code;
    if (item.size() == 4) {
      code = FourCC(std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(item[0]), static_cast<std::uint8_t>(item[1]),
                                                static_cast<std::uint8_t>(item[2]), static_cast<std::uint8_t>(item[3])});
    } else if (item.size() == 1) {
      // A single character is shorthand for the last one of an "ENV" code, so "0" means "ENV0".
      // Lengths are counted in bytes, and an empty item, as left by a trailing comma, is an error.
      code = FourCC(std::array<std::uint8_t, 4>{'E', 'N', 'V', static_cast<std::uint8_t>(item[0])});
    } else {
      return Err(fmt::format("invalid envelope version length specified in bootstrap {} node txt record: {}", version, item));
    }
    out.push_back(code);
  }
  // `std::unique` drops only neighbouring equals, so the sort must come first: "ENV1,0,ENV0" ends
  // as ENV0, ENV1.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// "KIND:" + base64url, or base64url alone for BRS0.
Result<std::pair<CryptoKind, Bytes>, BriselAPIError> br_typed_bytes(std::string_view item) {
  CryptoKind kind = CRYPTO_KIND_BRS0;
  std::string_view text = item;
  // The base64url alphabet has no ':', so a colon at index 4 can only end a kind prefix. At least
  // one character must follow it; otherwise the whole item goes to the decoder.
  if (item.size() > 5 && item[4] == ':') {
    kind = CryptoKind(std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(item[0]), static_cast<std::uint8_t>(item[1]),
                                                  static_cast<std::uint8_t>(item[2]), static_cast<std::uint8_t>(item[3])});
    text = item.substr(5);
  }
  auto bytes = decode_base64url(text);
  if (!bytes) return Err(bytes.error());
  return std::pair<CryptoKind, Bytes>{kind, std::move(*bytes)};
}

Result<PublicKeyGroup, std::string> br_public_keys(std::string_view field) {
  PublicKeyGroup group;
  for (auto item : br_split(field, ',')) {
    auto decoded = br_typed_bytes(item);
    if (!decoded) {
      // One undecodable key fails the whole field, unlike a dial info, which is skipped by itself.
      return Err(fmt::format("Invalid public key in bootstrap node record {}: {}", item, decoded.error().to_string()));
    }
    typed_key_group_add(group, PublicKey{decoded->first, BarePublicKey(std::move(decoded->second))});
  }
  return group;
}

std::vector<DialInfoDetail> br_dial_infos(const DialInfoConverter& converter, std::string_view host, std::string_view field) {
  std::vector<DialInfoDetail> out;
  for (auto item : br_split(field, ',')) {
    auto list = converter.short_to_dial_info_list(item, host);
    if (!list) {
      // A dial info that cannot be converted is logged and passed over, so the others of the
      // record remain usable. The callers skip the record only when none is left.
      BRISEL_DEBUG("net", "Couldn't resolve bootstrap node dial info {}: {}", item, list.error().to_string());
      continue;
    }
    // One short form can yield several dial infos for the host; each is entered as directly
    // reachable.
    for (auto& d : *list) out.push_back(DialInfoDetail{DialInfoClass::Direct, std::move(d)});
  }
  return out;
}

bool br_detail_less(const DialInfoDetail& a, const DialInfoDetail& b) { return compare_dial_info_detail(a, b) < 0; }

}  // namespace

BootstrapRecord BootstrapRecord::make(PublicKeyGroup public_keys, std::vector<FourCC> envelope_support,
                                      std::vector<DialInfoDetail> dial_info_details,
                                      std::optional<std::uint64_t> timestamp_secs, std::vector<std::string> extra) {
  BootstrapRecord r{std::move(public_keys), std::move(envelope_support), std::move(dial_info_details), timestamp_secs,
                    std::move(extra)};
  std::sort(r.envelope_support.begin(), r.envelope_support.end());
  // The stable sort keeps dial infos that compare equal in the order they were given.
  std::stable_sort(r.dial_info_details.begin(), r.dial_info_details.end(), br_detail_less);
  return r;
}

void BootstrapRecord::merge(BootstrapRecord other) {
  // `other` is taken by value, so its keys, dial infos and extra strings can be moved out instead
  // of copied.
  for (auto& k : other.public_keys.items) typed_key_group_add(public_keys, std::move(k));
  for (const auto& e : other.envelope_support) {
    if (std::find(envelope_support.begin(), envelope_support.end(), e) == envelope_support.end()) {
      envelope_support.push_back(e);
    }
  }
  // Appending breaks the order that `make` set up, so both lists are sorted again after their
  // additions.
  std::sort(envelope_support.begin(), envelope_support.end());
  for (auto& d : other.dial_info_details) {
    if (std::find(dial_info_details.begin(), dial_info_details.end(), d) == dial_info_details.end()) {
      dial_info_details.push_back(std::move(d));
    }
  }
  std::stable_sort(dial_info_details.begin(), dial_info_details.end(), br_detail_less);
  // The older time wins: 100 merged with 200 gives 100. A missing time does not displace a known
  // one.
  if (!timestamp_secs) {
    timestamp_secs = other.timestamp_secs;
  } else if (other.timestamp_secs) {
    timestamp_secs = std::min(*timestamp_secs, *other.timestamp_secs);
  }
  // Extra fields are simply appended; unlike envelope versions and dial infos, repeats are kept.
  for (auto& e : other.extra) extra.push_back(std::move(e));
}

std::string BootstrapRecord::debug_string() const {
  std::vector<std::string> keys;
  for (const auto& k : public_keys.items) keys.push_back(k.kind.to_string() + ":" + encode_base64url(k.value.view()));
  std::vector<std::string> versions;
  for (const auto& e : envelope_support) versions.push_back(e.to_string());
  std::vector<std::string> details;
  for (const auto& d : dial_info_details) {
    details.push_back(fmt::format("{}:{}", dial_info_class_name(d.class_), dial_info_to_string(d.dial_info)));
  }
  return fmt::format(
      "BootstrapRecord {{ public_keys: [{}], envelope_support: [{}], dial_info_details: [{}], timestamp_secs: {}, "
      "extra: [{}] }}",
      fmt::join(keys, ", "), fmt::join(versions, ", "), fmt::join(details, ", "),
      timestamp_secs ? fmt::format("Some({})", *timestamp_secs) : std::string("None"), fmt::join(extra, ", "));
}

Result<std::uint8_t, std::string> bootstrap_txt_version(std::string_view text) {
  const auto bar = text.find('|');
  // A text without a bar counts as version 0 and is not parsed at all. Otherwise only the part
  // before the first bar is read: "1|x" gives 1, and "256|x" is an error because it exceeds 8
  // bits.
  if (bar == std::string_view::npos) return std::uint8_t{0};
  return br_parse_unsigned<std::uint8_t>(text.substr(0, bar));
}

Result<std::optional<BootstrapRecord>, std::string> bootstrap_record_from_v0_txt(const DialInfoConverter& converter,
                                                                                std::string_view text) {
  const auto fields = br_split(br_trim(text), '|');
  auto version = br_parse_unsigned<std::uint8_t>(fields[0]);
  if (!version) return Err("invalid txt_version specified in bootstrap node txt record: " + version.error());
  // Another version is no error: the empty optional lets a batch pass over the text and go on.
  if (*version != 0) return std::optional<BootstrapRecord>{};
  auto wrap = [&fields](const std::string& e) {
    return fmt::format("couldn't process v0 bootstrap records from {}: {}", br_fields_debug(fields), e);
  };
  // Exactly five fields: version, envelope versions, public keys, host name and dial infos.
  if (fields.size() != 5) return Err(wrap("invalid number of fields in bootstrap v0 txt record"));
  auto versions = br_envelope_versions(fields[1], "v0");
  if (!versions) return Err(wrap(versions.error()));
  auto keys = br_public_keys(fields[2]);
  if (!keys) return Err(wrap(keys.error()));
  auto details = br_dial_infos(converter, fields[3], fields[4]);
  if (details.empty()) return std::optional<BootstrapRecord>{};
  return std::optional<BootstrapRecord>(
      BootstrapRecord::make(std::move(*keys), std::move(*versions), std::move(details), std::nullopt, {}));
}

Result<std::optional<BootstrapRecord>, std::string> bootstrap_record_from_v1_txt(
    const DialInfoConverter& converter, std::string_view text, const std::vector<PublicKey>& signing_keys,
    const BootstrapSignatureCheck& check) {
  const auto fields = br_split(br_trim(text), '|');
  auto version = br_parse_unsigned<std::uint8_t>(fields[0]);
  if (!version) return Err("invalid txt_version specified in bootstrap node txt record: " + version.error());
  if (*version != 1) return std::optional<BootstrapRecord>{};
  auto wrap = [&fields](const std::string& e) {
    return fmt::format("couldn't process v1 bootstrap records from {}: {}", br_fields_debug(fields), e);
  };
  // Seven is the least: the five fields of v0, then the timestamp and the signature. Anything
  // between those last two is kept as extra.
  if (fields.size() < 7) return Err(wrap("invalid number of fields in bootstrap v1 txt record"));
  const std::string_view last = fields.back();
  // The signature field must decode even when no signing keys are given and it is not checked
  // against one.
  auto signature = br_typed_bytes(last);
  if (!signature) return Err(wrap("invalid signature for bootstrap v1 record"));
  // Comes before the remaining fields are parsed, so the host and dial infos of a record that
  // fails here do not reach the converter.
  if (!signing_keys.empty()) {
    // The signed bytes: the text as given, without its trimmed last field.
    const ByteView signed_bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size() - last.size());
    const std::vector<Signature> signatures{Signature{signature->first, BareSignature(signature->second)}};
    bool verified = false;
    // Keys are tried one at a time and one match is enough. An error from `check` ends the parse
    // at once, while an empty result only moves on to the next key.
    for (const PublicKey& key : signing_keys) {
      auto group = check({key}, signed_bytes, signatures);
      if (!group) return Err(wrap(group.error().to_string()));
      // A returned group is not enough by itself: it must contain the very key that was asked
      // about.
      if (*group && std::find((*group)->items.begin(), (*group)->items.end(), key) != (*group)->items.end()) {
        verified = true;
        break;
      }
    }
    if (!verified) return Err(wrap("bootstrap record did not have valid signature: " + std::string(text)));
  }
  auto versions = br_envelope_versions(fields[1], "v1");
  if (!versions) return Err(wrap(versions.error()));
  auto keys = br_public_keys(fields[2]);
  if (!keys) return Err(wrap(keys.error()));
  auto details = br_dial_infos(converter, fields[3], fields[4]);
  // Returns before the timestamp is parsed, so a record without usable dial infos is skipped even
  // if its timestamp is malformed.
  if (details.empty()) return std::optional<BootstrapRecord>{};
  auto timestamp = br_parse_unsigned<std::uint64_t>(fields[5]);
  if (!timestamp) return Err(wrap("invalid timestamp"));
  std::vector<std::string> extra;
  // Stops short of the last field, the signature. Seven fields give no extras; nine give those at
  // 6 and 7.
  for (std::size_t i = 6; i + 1 < fields.size(); ++i) extra.emplace_back(fields[i]);
  return std::optional<BootstrapRecord>(
      BootstrapRecord::make(std::move(*keys), std::move(*versions), std::move(details), *timestamp, std::move(extra)));
}

namespace {

// One common key is enough to treat two records as the same node.
bool br_share_key(const BootstrapRecord& a, const BootstrapRecord& b) {
  for (const auto& k : a.public_keys.items) {
    if (std::find(b.public_keys.items.begin(), b.public_keys.items.end(), k) != b.public_keys.items.end()) return true;
  }
  return false;
}

std::vector<BootstrapRecord> br_merge_all(std::vector<BootstrapRecord> parsed) {
  std::vector<BootstrapRecord> out;
  for (auto& current : parsed) {
    // No two records in `out` share a key, so one pass suffices: what `current` absorbs cannot
    // match a record already passed. With {k1} and {k2} in `out`, a current {k1, k2} takes in both
    // and one record remains.
    for (std::size_t i = 0; i < out.size();) {
      if (br_share_key(out[i], current)) {
        BootstrapRecord other = std::move(out[i]);
        // The next record slides into position `i`, so the index advances only when nothing was
        // removed.
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
        current.merge(std::move(other));
      } else {
        ++i;
      }
    }
    // A merged record goes to the end, so the output can differ from the input order: A, B and a
    // second A come out as B, A.
    out.push_back(std::move(current));
  }
  return out;
}

}  // namespace

Result<std::vector<BootstrapRecord>, std::string> process_bootstrap_records_v0(const DialInfoConverter& converter,
                                                                               const std::vector<std::string>& texts) {
  BRISEL_DEBUG("net", "Parsing v0 bootstraps: [{}]", fmt::join(texts, ", "));
  std::vector<BootstrapRecord> parsed;
  for (const auto& t : texts) {
    auto r = bootstrap_record_from_v0_txt(converter, t);
    // An error in one text discards the records already parsed; a skipped text merely adds none.
    if (!r) return Err(r.error());
    if (*r) parsed.push_back(std::move(**r));
  }
  return br_merge_all(std::move(parsed));
}

Result<std::vector<BootstrapRecord>, std::string> process_bootstrap_records_v1(const DialInfoConverter& converter,
                                                                               const std::vector<std::string>& texts,
                                                                               const std::vector<PublicKey>& signing_keys,
                                                                               const BootstrapSignatureCheck& check) {
  BRISEL_DEBUG("net", "Parsing v1 bootstraps: [{}]", fmt::join(texts, ", "));
  // Only logged: parsing goes on, and the v1 parser leaves out the signature check when the key
  // list is empty.
  if (signing_keys.empty()) BRISEL_WARN("net", "No signing keys in config. Proceeding with UNVERIFIED bootstrap.");
  std::vector<BootstrapRecord> parsed;
  for (const auto& t : texts) {
    auto r = bootstrap_record_from_v1_txt(converter, t, signing_keys, check);
    if (!r) return Err(r.error());
    if (*r) parsed.push_back(std::move(**r));
  }
  return br_merge_all(std::move(parsed));
}

}  // namespace brisel
