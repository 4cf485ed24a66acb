/*
 * Renders stored records and their details as debug text. Local and remote records share one
 * template, which prints the common bookkeeping and then picks the form of the detail by its type.
 * The functions only read their arguments, so a caller must keep a record from changing while it
 * is printed.
 */
#include "brisel-core/src/storage_manager/record_store/record_debug.hpp"

#include <fmt/format.h>

#include "brisel-core/src/types/debug_form.hpp"
#include "brisel-core/src/types/key_text.hpp"

namespace brisel {
namespace {

// Takes no alternate flag, so number lists keep the default list form even inside a record printed
// in the alternate one.
template <class T>
std::string numbers(const std::vector<T>& v) {
  std::vector<std::string> items;
  items.reserve(v.size());
  for (auto n : v) items.push_back(std::to_string(n));
  return debug_list(items);
}

// A record without a descriptor prints None instead of dereferencing the null pointer. The stored
// subkeys and the two number lists are printed as they stand, not checked against the subkey
// count.
template <class Detail>
std::string record_form(const Record<Detail>& v, bool alt) {
  return DebugStruct("Record", alt)
      .field("descriptor", v.descriptor ? debug_form(*v.descriptor, alt) : std::string("None"))
      .field("subkey_count", std::to_string(v.subkey_count))
      .field("stored_subkeys", debug_form(v.stored_subkeys))
      .field("subkey_seqs", numbers(v.subkey_seqs))
      .field("subkey_sizes", numbers(v.subkey_sizes))
      .field("last_touched_ts", std::to_string(v.last_touched_ts))
      .field("record_data_size", std::to_string(v.record_data_size))
      .field("detail", debug_form(v.detail, alt))
      .finish();
}

}  // namespace

std::string debug_form(const PerNodeRecordDetail& v, bool alt) {
  return DebugStruct("PerNodeRecordDetail", alt)
      .field("last_set", std::to_string(v.last_set))
      .field("last_seen", std::to_string(v.last_seen))
      .field("subkeys", debug_form(v.subkeys))
      .finish();
}

std::string debug_form(const TransactionMembership& v, bool alt) {
  std::vector<std::string> keys;
  for (const auto& k : v.record_set) keys.push_back(debug_form(k));
  return DebugStruct("TransactionMembership", alt)
      .field("record_set", debug_list(keys, alt))
      .field("operation_signer", debug_form(v.operation_signer))
      .finish();
}

std::string debug_form(const LocalRecordDetail& v, bool alt) {
  std::vector<std::pair<std::string, std::string>> nodes;
  // Keys and values are turned into text first because the map helper takes string pairs; the
  // entries keep the container's iteration order.
  for (const auto& [id, d] : v.nodes) nodes.emplace_back(debug_form(id), debug_form(d, alt));
  return DebugStruct("LocalRecordDetail", alt)
      .field("safety_selection", debug_form(v.safety_selection, alt))
      .field("nodes", debug_map(nodes, alt))
      .field_debug("transaction_membership", v.transaction_membership)
      .finish();
}

std::string debug_form(const RemoteRecordDetail&, bool) { return "RemoteRecordDetail"; }
std::string debug_form(const LocalRecord& v, bool alt) { return record_form(v, alt); }
std::string debug_form(const RemoteRecord& v, bool alt) { return record_form(v, alt); }

// An absent value stays nullopt rather than becoming a text, so the caller decides how to show it.
std::optional<std::string> optional_value_text(const std::optional<EncryptedValueData>& v) {
  if (!v) return std::nullopt;
  return encrypted_value_data_display(*v);
}

}  // namespace brisel
