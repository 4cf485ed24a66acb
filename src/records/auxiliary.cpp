#include "src/records/auxiliary.hpp"

#include "brisel-core/src/types/base64url.hpp"

namespace zantle {

using brisel::Err;

namespace {

constexpr std::string_view kDataMember = "\"data_base64\":\"";
constexpr std::string_view kClose = "\"}";

}  // namespace

brisel::Result<records::EncodedRecord, std::string> write_auxiliary_record(std::string_view scope, std::string_view id,
                                                                           brisel::ByteView payload) {
  // The record is written with an empty payload text, its last member, and the payload's text is
  // then made in the place of that empty text: base64url needs no escaping and is valid UTF-8, so
  // this is the writer's text of the whole record, made without a separate text of the payload or
  // the writer's growing copies of it.
  {
    AuxiliaryRecord head{1, std::string(scope), std::string(id), std::string()};
    auto out = records::encode_record_compact(head);
    if (out && out->view().ends_with("\"data_base64\":\"\"}")) {
      auto& text = out->text();
      const std::size_t prefix = text.size() - kClose.size();
      const std::size_t chars = brisel::base64url_text_size(payload.size());
      text.resize(prefix + chars + kClose.size());
      brisel::encode_base64url_into(payload, text.data() + prefix);
      text[prefix + chars] = '"';
      text[prefix + chars + 1] = '}';
      return out;
    }
  }
  AuxiliaryRecord record{1, std::string(scope), std::string(id), brisel::encode_base64url(payload)};
  auto out = records::encode_record_compact(record);
  brisel::secure_wipe(record.data_base64.data(), record.data_base64.size());
  if (!out) return Err(std::string("Could not encode a protected extension record."));
  return out;
}

brisel::Result<AuxiliaryRecord, records::JsonError> read_auxiliary_record(std::string_view plaintext) {
  return records::decode_record_json<AuxiliaryRecord>(plaintext, records::DecodeLimits{kMaxAuxiliaryPlaintextBytes});
}

brisel::Result<ReadAuxiliaryRecord, records::JsonError> read_auxiliary_record_payload(std::string_view plaintext) {
  // The record as its writer makes it ends with `"data_base64":"<text>"}`: the text is decoded in
  // place and the reader checks the rest with an empty text there. Base64url holds no quote or
  // backslash, so both read alike up to that value; the first such key is the member itself when
  // only base64url follows it to the end (which the strict decode proves). Any other shape, a
  // text that does not decode, or a rest the reader refuses, is read whole: the same value or the
  // same refusal as read_auxiliary_record in every case.
  if (plaintext.size() <= kMaxAuxiliaryPlaintextBytes && plaintext.ends_with(kClose)) {
    const std::size_t key = plaintext.find(kDataMember);
    const std::size_t begin = key == std::string_view::npos ? 0 : key + kDataMember.size();
    const std::size_t end = plaintext.size() - kClose.size();
    if (key != std::string_view::npos && begin <= end) {
      const std::string_view text = plaintext.substr(begin, end - begin);
      if (const auto size = brisel::base64url_decoded_size(text.size())) {
        brisel::SecretBytes data(*size);
        if (brisel::decode_base64url_into(text, data.data())) {
          records::EncodedRecord::Text rest;
          rest.reserve(begin + kClose.size());
          rest.append(plaintext.substr(0, begin)).append(kClose);
          auto record = records::decode_record_json<AuxiliaryRecord>(std::string_view(rest.data(), rest.size()),
                                                                     records::DecodeLimits{kMaxAuxiliaryPlaintextBytes});
          brisel::secure_wipe(rest.data(), rest.size());
          if (record) return ReadAuxiliaryRecord{std::move(*record), std::move(data)};
        }
      }
    }
  }
  auto record = read_auxiliary_record(plaintext);
  if (!record) return Err(std::move(record.error()));
  return ReadAuxiliaryRecord{std::move(*record), std::nullopt};
}

brisel::Result<brisel::SecretBytes, std::string> auxiliary_record_data(const AuxiliaryRecord& record) {
  auto decoded = brisel::decode_base64url(record.data_base64);
  if (!decoded) return Err(std::string("A protected extension record has invalid data."));
  brisel::SecretBytes out(*decoded);
  brisel::secure_wipe(decoded->data(), decoded->size());
  if (out.size() > kMaxAuxiliaryPayloadBytes) return Err(std::string("A protected extension record exceeds its size limit."));
  return out;
}

}  // namespace zantle
