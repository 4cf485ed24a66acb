#include "e2e/harness/people_setup.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace zantle::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool nonempty_string(const json& v) { return v.is_string() && !v.get<std::string>().empty(); }
bool is_true(const json& v) { return v == true; }

// The name typed into the profile's field, then the card copied with the fields as the page passes
// them (retried while the program is not ready to sign). The signed card is copied only while the
// window's fields still say what was signed, and a refresh of the identity view meanwhile (the
// roster's publication) puts the saved fields back: the name is typed again for each try.
bool copied_card(AppDriver& d, const std::string& name) {
  (void)d.ask("set-clipboard \"\"");
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!d.ask("set profile_name " + json(name).dump()).ok) return false;
    if (!d.call("copy_contact_card", json::array({name, "", ""}))) return false;
    if (d.wait_answer("clipboard", nonempty_string, 10s)) return true;
  }
  return false;
}

// The card together with the device's signed capability offer, which a pair's rich session needs.
std::string copied_rich_code(AppDriver& d) {
  (void)d.ask("set-clipboard \"\"");
  if (!d.call("copy_rich_contact_code", json::array())) return {};
  auto got = d.wait_answer("clipboard", [](const json& v) {
    return v.is_string() && v.get<std::string>().rfind("ZANTLE-RICH-1:", 0) == 0;
  }, 60s);
  return got ? got->get<std::string>() : std::string();
}

}  // namespace

std::optional<int> contact_id_named(const json& rows, const std::string& name) {
  if (!rows.is_array()) return std::nullopt;
  for (const auto& r : rows) {
    if (r.value("name", "") == name) return r.value("id", -1);
  }
  return std::nullopt;
}

PeopleSetup establish_people(TestNetwork& network, const std::vector<std::string>& names,
                             const std::function<void(const std::string&)>& progress) {
  const std::size_t n = names.size();
  PeopleSetup out;
  out.ids.assign(n, std::vector<int>(n, -1));
  auto person = [&](std::size_t i) -> AppDriver& { return network.driver(i); };
  auto done = [&](const std::string& stage) {
    if (progress) progress(stage);
  };
  auto fail = [&](const std::string& stage) {
    out.failed_stage = stage;
    return out;
  };

  // The programs' nodes reach the network (one deadline for all), each window is in front (signing
  // with the identity asks for that), each person creates an identity (consent answered by
  // ZANTLE_USER_VERIFICATION=approve) and publishes the signed device roster a card names.
  const auto connected_by = std::chrono::steady_clock::now() + 180s;
  for (std::size_t i = 0; i < n; ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connected_by - std::chrono::steady_clock::now());
    if (!person(i).wait_property("network_status", [](const json& v) { return v == "connected"; },
                                 std::max(left, std::chrono::milliseconds(1000)))) {
      return fail("programs' nodes connected");
    }
  }
  done("programs' nodes connected");
  for (std::size_t i = 0; i < n; ++i) {
    if (!person(i).ask("activate").ok || !person(i).wait_answer("active", is_true, 10s)) return fail("window in front");
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!person(i).call("create_identity", json::array())) return fail("identity creation asked");
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!person(i).wait_property("local_identity_id", nonempty_string, 180s)) return fail("identity created");
  }
  done("identities created");
  for (std::size_t i = 0; i < n; ++i) {
    if (!person(i).call("publish_device_roster", json::array())) return fail("device roster published");
  }

  // Each saves their name on their card and copies their rich contact code; everyone pastes the
  // others' codes as cards.
  for (std::size_t i = 0; i < n; ++i) {
    if (!copied_card(person(i), names[i])) return fail(names[i] + "'s contact card copied");
    out.codes.push_back(copied_rich_code(person(i)));
    if (out.codes.back().empty()) return fail(names[i] + "'s rich contact code copied");
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (i == j) continue;
      if (!person(i).ask("set-clipboard " + json(out.codes[j]).dump()).ok ||
          !person(i).call("import_contact_card", json::array())) {
        return fail(fmt::format("{}'s card pasted by {}", names[j], names[i]));
      }
      std::optional<int> id;
      if (!person(i).wait_property(
              "contact_rows", [&](const json& v) { return (id = contact_id_named(v, names[j])).has_value(); }, 30s)) {
        return fail(fmt::format("{}'s card imported by {}", names[j], names[i]));
      }
      out.ids[i][j] = *id;
    }
  }
  done("contact codes exchanged");

  // Every pair compares safety numbers (the same text on both sides) and marks the other verified.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (!person(i).call("open_chat", json::array({out.ids[i][j]})) ||
          !person(j).call("open_chat", json::array({out.ids[j][i]}))) {
        return fail(fmt::format("chats of {} and {} opened", names[i], names[j]));
      }
      if (person(i).get("selected_contact_safety_number") != person(j).get("selected_contact_safety_number")) {
        return fail(fmt::format("safety numbers of {} and {} compared (they differ)", names[i], names[j]));
      }
      for (auto [x, y] : {std::pair{i, j}, std::pair{j, i}}) {
        if (!person(x).call("mark_identity_verified", json::array({out.ids[x][y]})) ||
            !person(x).wait_property("contact_verified", is_true, 30s)) {
          return fail(fmt::format("{} verified by {}", names[y], names[x]));
        }
      }
    }
  }
  done("contacts verified");

  // The first of each pair starts its secure conversation; then each window shows each of its pairs
  // active, then the rich session ready (the programs negotiate it once both hold each other's offer).
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (!person(i).call("start_secure_conversation", json::array({out.ids[i][j]}))) {
        return fail(fmt::format("secure conversation of {} with {} asked", names[i], names[j]));
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (i == j) continue;
      const std::string pair = fmt::format("{} with {}", names[i], names[j]);
      if (!person(i).call("open_chat", json::array({out.ids[i][j]})) ||
          !person(i).wait_property("secure_session_active", is_true, 300s)) {
        return fail("secure conversation of " + pair);
      }
      if (!person(i).wait_property("rich_ready", is_true, 300s)) return fail("rich session ready for " + pair);
    }
  }
  done("rich sessions ready");
  return out;
}

}  // namespace zantle::e2e
