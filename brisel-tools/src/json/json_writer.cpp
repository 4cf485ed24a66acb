#include "brisel-tools/src/json/json_writer.hpp"

#include <nlohmann/json.hpp>

namespace brisel::json {

std::string quote_json(std::string_view text) {
  const nlohmann::json j = std::string(text);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Writer::key(std::string_view name) {
  sep();
  out_ += quote_json(name);
  out_ += ':';
  need_comma_ = false;
}

void Writer::string(std::string_view text) {
  sep();
  out_ += quote_json(text);
  need_comma_ = true;
}

void Writer::uint(std::uint64_t v) {
  sep();
  out_ += std::to_string(v);
  need_comma_ = true;
}

void Writer::u64_text(std::uint64_t v) {
  sep();
  out_ += '"';
  out_ += std::to_string(v);
  out_ += '"';
  need_comma_ = true;
}

void Writer::byte_array(ByteView bytes) {
  begin_array();
  for (auto b : bytes) uint(b);
  end_array();
}

}  // namespace brisel::json
