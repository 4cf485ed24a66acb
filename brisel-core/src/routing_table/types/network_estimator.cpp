#include "brisel-core/src/routing_table/types/network_estimator.hpp"

#include <fmt/format.h>

#include "brisel-core/src/types/typed_key_json.hpp"
#include "brisel-tools/src/json/json_values.hpp"

namespace brisel {

NetworkEstimator empty_network_estimator() {
  NetworkEstimator e;
  e.histogram.resize(kNetworkEstimatorSlots);
  return e;
}

void repair_network_estimator(NetworkEstimator& estimator) {
  estimator.histogram.resize(kNetworkEstimatorSlots);
  for (auto& slot : estimator.histogram) {
    for (auto& [kind, counts] : slot.bucket_counts) counts.resize(kNetworkEstimatorBuckets, 0);
  }
}

void write_json(json::Writer& w, const NetworkEstimator& estimator) {
  w.begin_object();
  w.key("histogram");
  w.begin_array();
  for (const auto& slot : estimator.histogram) {
    w.begin_object();
    w.key("bucket_counts");
    w.begin_object();
    for (const auto& [kind, counts] : slot.bucket_counts) {
      w.key(kind.to_string());
      w.begin_array();
      for (auto c : counts) w.uint(c);
      w.end_array();
    }
    w.end_object();
    w.key("pairwise_intersection_counts");
    if (!slot.pairwise_intersection_counts.empty()) {
      w.fail("key must be a string");
      return;
    }
    w.begin_object();
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.key("cur_slot");
  if (estimator.cur_slot) w.uint(*estimator.cur_slot);
  else w.null();
  w.end_object();
}

Result<std::string, std::string> write_network_estimator(const NetworkEstimator& estimator) {
  json::Writer w;
  write_json(w, estimator);
  if (w.failed()) return Err(w.error());
  return w.take();
}

Result<NetworkEstimator, json::JsonError> read_network_estimator(std::string_view text) {
  return json::read_document<NetworkEstimator>(text, [](json::Reader& r) {
    using json::Field;
    static constexpr Field kFields[] = {{"histogram"}, {"cur_slot", json::FieldMode::Optional}};
    static constexpr Field kSlotFields[] = {{"bucket_counts"}, {"pairwise_intersection_counts"}};
    NetworkEstimator v;
    json::read_record(r, "struct NetworkEstimator", kFields, [&](std::size_t i) {
      if (i == 1) {
        if (r.take_null()) v.cur_slot.reset();
        else v.cur_slot = r.read_usize();
        return;
      }
      json::read_seq(
          r,
          [&] {
            HistogramSlot slot;
            json::read_record(r, "struct HistogramSlot", kSlotFields, [&](std::size_t j) {
              if (j == 0) {
                slot.bucket_counts.clear();
                json::read_map(r, [&](const std::string& name) {
                  auto kind = fourcc_from_text(name);
                  if (!kind) {
                    r.fail(kind.error().to_string());
                    return;
                  }
                  std::vector<std::uint16_t> counts;
                  json::read_seq(r, [&] { counts.push_back(r.read_u16()); }, kNetworkEstimatorBuckets);
                  slot.bucket_counts.insert_or_assign(*kind, std::move(counts));
                });
              } else {
                // No pair has a JSON form: only the empty map reads.
                if (!r.begin_object_or_fail("a map")) return;
                std::string key;
                if (r.object_next_key(key)) {
                  r.fail(fmt::format("invalid type: string {}, expected a tuple of size 2", json::quote_json(key)));
                }
              }
            });
            if (!r.failed()) v.histogram.push_back(std::move(slot));
          },
          kNetworkEstimatorSlots);
    });
    return v;
  });
}

}  // namespace brisel
