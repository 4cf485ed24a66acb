#include "brisel-tools/src/json/json_writer.hpp"

#include <algorithm>

#include "brisel-tools/src/json/byte_digits.hpp"

namespace brisel::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes a well-formed sequence led by `lead` takes after it, and the range its first continuation
// byte must fall in (later ones are 80..BF). 0 for a byte that cannot start a sequence.
struct LeadInfo {
  int trail = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};
LeadInfo lead_info(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {1};
  if (b == 0xE0) return {2, 0xA0, 0xBF};
  if (b == 0xED) return {2, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {2};
  if (b == 0xF0) return {3, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {3};
  if (b == 0xF4) return {3, 0x80, 0x8F};
  return {0};
}

// The quoted JSON form of `text`, handed to `emit` in pieces: quotes, backslash and control
// characters escaped, U+007F and up as they stand, each maximal ill-formed UTF-8 part one U+FFFD.
template <class Emit>
void escape_json(std::string_view text, Emit&& emit) {
  emit(std::string_view("\"", 1));
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': emit(std::string_view("\\\"")); break;
        case '\\': emit(std::string_view("\\\\")); break;
        case '\b': emit(std::string_view("\\b")); break;
        case '\t': emit(std::string_view("\\t")); break;
        case '\n': emit(std::string_view("\\n")); break;
        case '\f': emit(std::string_view("\\f")); break;
        case '\r': emit(std::string_view("\\r")); break;
        default:
          if (b < 0x20) {
            const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
            emit(std::string_view(esc, 6));
          } else {
            // Characters that stand as they are go out as one run.
            std::size_t j = i + 1;
            while (j < n) {
              const auto c = static_cast<unsigned char>(text[j]);
              if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
              ++j;
            }
            emit(text.substr(i, j - i));
            i = j;
            continue;
          }
      }
      ++i;
      continue;
    }
    const LeadInfo info = lead_info(b);
    if (info.trail == 0) {
      emit(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool complete = true;
    for (int k = 0; k < info.trail; ++k, ++j) {
      if (j >= n) {
        complete = false;
        break;
      }
      const auto c = static_cast<unsigned char>(text[j]);
      const unsigned char lo = k == 0 ? info.lo : 0x80;
      const unsigned char hi = k == 0 ? info.hi : 0xBF;
      if (c < lo || c > hi) {
        complete = false;
        break;
      }
    }
    // An ill-formed part is replaced and the byte that broke it is read again on its own.
    emit(complete ? text.substr(i, j - i) : kReplacement);
    i = j;
  }
  emit(std::string_view("\"", 1));
}

}  // namespace

std::string quote_json(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  escape_json(text, [&](std::string_view piece) { out.append(piece); });
  return out;
}

Writer::~Writer() {
  if (holds_secret_) secure_wipe(out_.data(), out_.size());
}

void Writer::reserve_for(std::size_t extra) {
  if (!holds_secret_ || out_.size() + extra <= out_.capacity()) return;
  std::string bigger;
  bigger.reserve(std::max(out_.capacity() * 2, out_.size() + extra));
  bigger.append(out_);
  secure_wipe(out_.data(), out_.size());
  out_.swap(bigger);
}

std::string Writer::take() {
  holds_secret_ = false;
  return std::move(out_);
}

SecretString Writer::take_secret() {
  SecretString out(out_);
  secure_wipe(out_.data(), out_.size());
  out_.clear();
  holds_secret_ = false;
  return out;
}

void Writer::key(std::string_view name) {
  sep();
  escape_json(name, [&](std::string_view piece) { put(piece); });
  put(':');
  need_comma_ = false;
}

void Writer::string(std::string_view text) {
  sep();
  escape_json(text, [&](std::string_view piece) { put(piece); });
  need_comma_ = true;
}

void Writer::secret_string(std::string_view text) {
  sep();
  std::size_t length = 0;
  escape_json(text, [&](std::string_view piece) { length += piece.size(); });
  // Marked first, so that the room made for the text is made the wiping way.
  holds_secret_ = true;
  reserve_for(length);
  escape_json(text, [&](std::string_view piece) { out_.append(piece); });
  need_comma_ = true;
}

void Writer::uint(std::uint64_t v) {
  sep();
  put(std::to_string(v));
  need_comma_ = true;
}

void Writer::u64_text(std::uint64_t v) {
  sep();
  put('"');
  put(std::to_string(v));
  put('"');
  need_comma_ = true;
}

void Writer::byte_array(ByteView bytes) {
  begin_array();
  // Room is made once (the wiping way once the text holds a secret), the digits are written in
  // place and the unused tail is cut off: tables persist whole entry lists this way.
  reserve_for(bytes.size() * kMaxByteDigits);
  const std::size_t start = out_.size();
  out_.resize(start + bytes.size() * kMaxByteDigits);
  char* const first = out_.data() + start;
  char* const p = write_byte_digits(first, bytes);
  out_.resize(start + static_cast<std::size_t>(p - first));
  end_array();
}

}  // namespace brisel::json
