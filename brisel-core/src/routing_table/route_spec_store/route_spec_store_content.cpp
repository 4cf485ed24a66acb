#include "brisel-core/src/routing_table/route_spec_store/route_spec_store_content.hpp"

#include <mutex>

#include "brisel-core/src/types/typed_key_json.hpp"
#include "brisel-tools/src/json/json_values.hpp"

namespace brisel {
namespace {

using json::Field;
using json::FieldMode;

constexpr std::string_view kOrderingNames[] = {"Unordered", "Ordered"};

template <class K>
bool key_from_name(json::Reader& r, const std::string& name, K& out) {
  auto k = typed_from_text<K>(name);
  if (!k) {
    r.fail(k.error().to_string());
    return false;
  }
  out = std::move(*k);
  return true;
}

void write_stats(json::Writer& w, const RouteSetSpecDetailStats& s) {
  w.begin_object();
  w.key("created_ts");
  w.u64_text(s.created_ts);
  w.key("transfer");
  write_json(w, s.transfer);
  w.key("latency");
  write_json(w, s.latency);
  w.key("answer_by_ordering");
  w.begin_array();
  for (const auto& [ordering, answers] : s.answer_by_ordering) {
    w.begin_array();
    w.string(kOrderingNames[static_cast<std::size_t>(ordering) % 2]);
    write_json(w, answers);
    w.end_array();
  }
  w.end_array();
  w.end_object();
}

void read_stats(json::Reader& r, RouteSetSpecDetailStats& s) {
  static constexpr Field kFields[] = {
      {"created_ts"}, {"transfer"}, {"latency"}, {"answer_by_ordering", FieldMode::Defaulted}};
  json::read_record(r, "struct RouteSetSpecDetailStats", kFields, [&](std::size_t i) {
    switch (i) {
      case 0: s.created_ts = r.read_u64_text(); break;
      case 1: read_json(r, s.transfer); break;
      case 2: read_json(r, s.latency); break;
      default:
        json::read_seq(r, [&] {
          Ordering o{};
          AnswerStats a;
          json::read_tuple2(
              r, [&] { o = static_cast<Ordering>(json::read_unit_enum(r, kOrderingNames)); },
              [&] { read_json(r, a); });
          if (!r.failed()) s.answer_by_ordering.emplace_back(o, a);
        });
        break;
    }
  });
}

void write_set(json::Writer& w, const RouteSetSpecDetail& d) {
  w.begin_object();
  w.key("route_set");
  w.begin_object();
  for (const auto& [key, route] : d.route_set) {
    w.key(typed_key_display(key));
    w.begin_object();
    w.key("secret_key");
    write_json(w, route.secret_key);
    w.key("hops");
    w.begin_array();
    for (const auto& h : route.hops) write_json(w, h);
    w.end_array();
    w.end_object();
  }
  w.end_object();
  w.key("directions");
  w.uint(d.directions.bits);
  w.key("stability");
  write_json(w, d.stability);
  w.key("orderings");
  w.uint(d.orderings.bits);
  w.key("automatic");
  w.boolean(d.automatic);
  w.key("stats");
  {
    std::shared_lock lock(d.stats->lock);
    write_stats(w, d.stats->stats);
  }
  w.end_object();
}

void read_set(json::Reader& r, RouteSetSpecDetail& d) {
  static constexpr Field kFields[] = {{"route_set"}, {"directions"}, {"stability"},
                                      {"orderings"}, {"automatic"},  {"stats"}};
  static constexpr Field kRouteFields[] = {{"secret_key"}, {"hops"}};
  json::read_record(r, "struct RouteSetSpecDetail", kFields, [&](std::size_t i) {
    switch (i) {
      case 0:
        json::read_map(r, [&](const std::string& name) {
          PublicKey key;
          if (!key_from_name(r, name, key)) return;
          RouteSpecDetail route;
          json::read_record(r, "struct RouteSpecDetail", kRouteFields, [&](std::size_t j) {
            if (j == 0) {
              read_json(r, route.secret_key);
            } else {
              json::read_seq(r, [&] {
                PublicKey h;
                read_json(r, h);
                route.hops.push_back(std::move(h));
              });
            }
          });
          if (!r.failed()) d.route_set.insert_or_assign(std::move(key), std::move(route));
        });
        break;
      case 1: d.directions = DirectionSet::from_bits(r.read_u8()); break;
      case 2: read_json(r, d.stability); break;
      case 3: d.orderings = OrderingSet::from_bits(r.read_u8()); break;
      case 4: d.automatic = r.read_bool(); break;
      default: {
        auto stats = std::make_shared<LockedRouteSetStats>();
        read_stats(r, stats->stats);
        d.stats = std::move(stats);
        break;
      }
    }
  });
}

}  // namespace

std::string_view direction_display(Direction d, bool alternate) {
  static constexpr std::string_view kPlain[] = {"inbound", "outbound"};
  static constexpr std::string_view kAlternate[] = {"Inbound", "Outbound"};
  const std::size_t i = static_cast<std::size_t>(d) % 2;
  return alternate ? kAlternate[i] : kPlain[i];
}
std::string debug_form(Direction d, bool) { return std::string(direction_display(d, true)); }

std::string_view ordering_display(Ordering o, bool alternate) {
  static constexpr std::string_view kShort[] = {"uno", "ord"};
  const std::size_t i = static_cast<std::size_t>(o) % 2;
  return alternate ? kShort[i] : kOrderingNames[i];
}
std::string debug_form(Ordering o, bool) { return std::string(ordering_display(o)); }

SecretString write_route_spec_store_content(const RouteSpecStoreContentData& content) {
  json::Writer w;
  w.begin_object();
  w.key("id_by_key");
  w.begin_object();
  for (const auto& [key, id] : content.id_by_key) {
    w.key(typed_key_display(key));
    write_json(w, id);
  }
  w.end_object();
  w.key("details");
  w.begin_object();
  for (const auto& [id, detail] : content.details) {
    w.key(typed_key_display(id));
    write_set(w, detail);
  }
  w.end_object();
  w.end_object();
  return w.take_secret();
}

Result<RouteSpecStoreContentData, json::JsonError> read_route_spec_store_content(std::string_view text) {
  return json::read_document<RouteSpecStoreContentData>(text, [](json::Reader& r) {
    static constexpr Field kFields[] = {{"id_by_key"}, {"details"}};
    RouteSpecStoreContentData v;
    json::read_record(r, "struct RouteSpecStoreContentData", kFields, [&](std::size_t i) {
      if (i == 0) {
        json::read_map(r, [&](const std::string& name) {
          PublicKey key;
          if (!key_from_name(r, name, key)) return;
          RouteId id;
          read_json(r, id);
          if (!r.failed()) v.id_by_key.insert_or_assign(std::move(key), std::move(id));
        });
      } else {
        json::read_map(r, [&](const std::string& name) {
          RouteId id;
          if (!key_from_name(r, name, id)) return;
          RouteSetSpecDetail d;
          read_set(r, d);
          if (!r.failed()) v.details.insert_or_assign(std::move(id), std::move(d));
        });
      }
    });
    return v;
  });
}

}  // namespace brisel
