#include "src/conversations/record_nonces.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace zantle {
namespace {

using brisel::Err;

// The lookup tags of a record are derived from the store key by two key derivations, dearer than
// the nonce read itself: they are kept under the scope's tag (itself derived from the store key,
// so no other store's tags are ever found).
constexpr std::size_t kTagEntries = 4096;
std::mutex tag_mutex;
std::map<std::pair<brisel::Bytes, std::string>, brisel::Bytes> record_tags;

void remember(const brisel::Bytes& scope_tag, std::string_view id, const brisel::Bytes& record_tag) {
  std::lock_guard lock(tag_mutex);
  if (record_tags.size() >= kTagEntries) record_tags.clear();
  record_tags.insert_or_assign({scope_tag, std::string(id)}, record_tag);
}

}  // namespace

brisel::Result<secure_store::ExtensionTags, std::string> RecordNonceReader::tags_of(std::string_view id) {
  if (scope_tag_) {
    std::lock_guard lock(tag_mutex);
    if (auto it = record_tags.find(std::pair<brisel::Bytes, std::string>{*scope_tag_, std::string(id)});
        it != record_tags.end()) {
      return secure_store::ExtensionTags{*scope_tag_, it->second};
    }
  }
  auto tags = secure_store::extension_record_tags(store_.key, scope_, id);
  if (!tags) return Err(tags.error());
  if (!scope_tag_) scope_tag_ = tags->scope_tag;
  remember(*scope_tag_, id, tags->record_tag);
  return std::move(*tags);
}

brisel::Result<void, std::string> RecordNonceReader::append(brisel::Bytes& out, std::string_view id) {
  auto tags = tags_of(id);
  if (!tags) return Err(tags.error());
  auto nonce = secure_store::extension_record_nonce(store_, *tags);
  if (!nonce) return Err(nonce.error());
  const std::size_t size = *nonce ? (*nonce)->size() : 0;
  out.push_back(static_cast<std::uint8_t>(size & 0xff));
  out.push_back(static_cast<std::uint8_t>(size >> 8));
  if (*nonce) out.insert(out.end(), (*nonce)->begin(), (*nonce)->end());
  return {};
}

}  // namespace zantle
