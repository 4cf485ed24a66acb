/*
 * Stores one source device's history as JSON split over several extension records, next to an
 * index and a count of the fragments. Loading starts from the index, joins as many fragments as it
 * counts, decodes them and checks the result against the index. Staging goes the other way and
 * only returns the writes and removals, which take effect once the caller commits them. The floor
 * query is built on loading and answers only for a current own-device peer whose cache is not
 * frozen.
 */
#include "src/device_history/imported_history.hpp"

#include <fmt/format.h>

#include "src/records/record_json.hpp"
#include "src/records/text_error.hpp"

namespace zantle::device_history {
namespace {


// Points into the secret's own buffer, so no plaintext is copied, but the view must not outlive
// the SecretBytes.
std::string_view as_text(const brisel::SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

brisel::SecretBytes secret_of(std::string_view text) {
  return brisel::SecretBytes(brisel::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

// No index gives an empty cache. Once an index exists, a fragment it counts but the store lacks is
// an error, never a shortened history. The caller receives decrypted events and has to wipe them.
HistoryResult<history::Imported> load_imported_history(SecureStore& store, std::string_view scope,
                                                       std::string_view source_device_id) {
  auto index_bytes = secure_store::read_extension_record(store, scope, history::import_index_id(source_device_id));
  if (!index_bytes) return brisel::Err(index_bytes.error());
  if (!*index_bytes) return history::Imported{};
  auto index = records::decode_record_json<history::ImportedIndex>((*index_bytes)->view());
  if (!index) return text_error(kStateMalformed);
  if (auto ok = history::check_imported_index(*index); !ok) return brisel::Err(ok.error());
  // The joined plaintext: its allocator wipes every buffer it releases, growth included.
  records::EncodedRecord::Text joined;
  // The wipe covers size() bytes, so it must come before clear() sets the size to zero.
  const auto wipe_joined = [&] {
    brisel::secure_wipe(joined.data(), joined.size());
    joined.clear();
  };
  for (std::uint64_t n = 0; n < index->parts; ++n) {
    auto part = secure_store::read_extension_record(store, scope, history::import_fragment_id(source_device_id, n));
    // The result is tested before it is dereferenced, and the two cases stay apart: a failed read
    // passes on the store's error, an absent record reports a missing fragment.
    if (!part || !*part) {
      wipe_joined();
      if (!part) return brisel::Err(part.error());
      return text_error(history::text::kImportedMissing);
    }
    joined.append(reinterpret_cast<const char*>((*part)->data()), (*part)->size());
  }
  // At most 12 fragments of at most 1 MiB each (the extension record limit) were joined.
  if (joined.size() > history::kMaxImportedBytes) {
    wipe_joined();
    return text_error(history::text::kImportedOverQuota);
  }
  auto imported = records::decode_record_json<history::Imported>(std::string_view(joined.data(), joined.size()));
  // The decoder reads through a view of this buffer, so the wipe cannot come sooner. It comes
  // before the result is tested so that a failed decoding is covered too.
  wipe_joined();
  if (!imported) return text_error(history::text::kImportedMalformed);
  // On a mismatch the decoded events never reach a caller, so they are wiped here.
  if (auto ok = history::check_imported_against_index(*imported, *index); !ok) {
    records::wipe_member(*imported);
    return brisel::Err(ok.error());
  }
  return std::move(*imported);
}

HistoryResult<secure_store::ExtensionUpdate> stage_imported_history(SecureStore& store, std::string_view scope,
                                                                    std::string_view source_device_id,
                                                                    history::Imported imported) {
  const records::WipedOnExit wipe_imported(imported);
  // The records' encoder evicts the oldest events until the JSON fits 8 MiB; its errors are the
  // encoding failure or "cannot fit".
  auto encoded = history::encode_imported_bounded(imported);
  if (!encoded) {
    // The error is recognised by its exact wording: if the encoder's text changes, this case turns
    // into the general encoding error.
    if (encoded.error() == "The synchronized history cannot fit its bounded cache.") return brisel::Err(encoded.error());
    return text_error(kEncodeFailed);
  }
  // The count from the previous staging shows which old fragments lie past the new end. Without
  // that record it stays 0 and nothing is removed.
  auto previous = secure_store::read_extension_record(store, scope, history::import_parts_id(source_device_id));
  if (!previous) return brisel::Err(previous.error());
  std::uint64_t previous_count = 0;
  if (*previous) {
    auto count = history::read_imported_parts(as_text(**previous));
    if (!count) return brisel::Err(count.error());
    previous_count = *count;
  }
  secure_store::ExtensionUpdate update{std::string(scope), {}, {}};
  const auto fragments = history::split_imported_fragments(encoded->view());
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    const auto& f = fragments[i];
    update.writes.push_back({history::import_fragment_id(source_device_id, i),
                             secret_of(f)});
  }
  // With 5 fragments before and 3 now, 0 to 2 are overwritten and 3 and 4 removed. If the cache
  // grew, the loop does not run.
  for (std::uint64_t i = fragments.size(); i < previous_count; ++i)
    update.removals.push_back(history::import_fragment_id(source_device_id, i));
  const std::string parts = std::to_string(fragments.size());
  update.writes.push_back({history::import_parts_id(source_device_id),
                           secret_of(parts)});
  // Built after encoding, because eviction changes the cache it describes. Its count must match
  // the fragments written above, since loading reads exactly that many.
  auto index = records::encode_record_compact(
      history::ImportedIndex{imported.floor, imported.truncated_before, fragments.size()});
  if (!index) return text_error(kEncodeFailed);
  update.writes.push_back({history::import_index_id(source_device_id), brisel::SecretBytes(index->bytes())});
  return update;
}

HistoryResult<std::uint64_t> imported_history_floor(SecureStore& store, const AddressBook& book,
                                                    std::string_view source_device_id) {
  // Requires another active own device, but does not look at consent.
  if (auto peer = own_device_history_peer(book, source_device_id); !peer) return brisel::Err(peer.error());
  auto scope = private_history_scope(book);
  if (!scope) return brisel::Err(scope.error());
  auto imported = load_imported_history(store, *scope, source_device_id);
  if (!imported) return brisel::Err(imported.error());
  const records::WipedOnExit wipe_imported(*imported);  // only its floor is needed
  if (imported->frozen) return text_error("This device's synchronized history is held after conflicting authenticated content.");
  return imported->floor;
}

}  // namespace zantle::device_history
