#include "e2e/harness/people_setup.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

namespace zantle::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using Clock = std::chrono::steady_clock;

bool nonempty_string(const json& v) { return v.is_string() && !v.get<std::string>().empty(); }
bool is_true(const json& v) { return v == true; }

std::chrono::milliseconds left(Clock::time_point deadline) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                  std::chrono::milliseconds(0));
}

// A command answered late was still taken: the program runs its commands in order and answers this
// one yet, so whatever is asked next sees its effect, and the wait for that effect decides. Only a
// command the program refused (or a program gone) ends a stage at once.
bool taken(const AppDriver::Answer& answer) { return answer.ok || answer.late; }
bool called(AppDriver& d, const std::string& callback, const json& args) {
  return taken(d.ask("call " + callback + " " + args.dump()));
}

// The window's own words: the card line and the roster line while their root operation runs, and
// the refusal of another one meanwhile.
constexpr const char* kSigningCard =
    "Saving the profile and waiting for Windows verification to sign its card\xe2\x80\xa6";
constexpr const char* kSigningRichCode = "Waiting for Windows verification to create the rich contact code.";
constexpr const char* kRenewingRoster = "Waiting for Windows verification to renew the signed roster\xe2\x80\xa6";
constexpr const char* kAnotherPending =
    "Another Windows verification or root operation is still pending. Finish it before retrying.";

// Until no root operation of these stages runs in the program: the identity's creation, the
// roster's renewal and a card's signing each end by writing their outcome over their waiting text.
bool root_operations_ended(AppDriver& d, Clock::time_point deadline) {
  return d.wait_property("identity_busy", [](const json& v) { return v == false; }, left(deadline)) &&
         d.wait_property("roster_status", [](const json& v) { return v != kRenewingRoster; }, left(deadline)) &&
         d.wait_property("profile_status", [](const json& v) {
           return v != kSigningCard && v != kSigningRichCode;
         }, left(deadline));
}

// What the window's line said, for a failure.
std::string said(const json& line) { return line.is_string() ? line.get<std::string>() : line.dump(); }

// Try after try until the clipboard holds what `copied` wants, as a person tries again: `start` asks
// for the card; the try has ended once the card line no longer shows `signing` (the card copied, or
// why not); after a refusal because another root operation was running, the next try waits for
// that one to end, and after any other refusal for a short pause. Each try waits for the one
// before, so no try is refused for its own predecessor. Empty once copied, else why not, with the
// window's last refusal when the deadline passed.
std::string signed_onto_clipboard(AppDriver& d, Clock::time_point deadline, const std::function<bool()>& start,
                                  const char* signing, const std::function<bool(const json&)>& copied) {
  if (!taken(d.ask("set-clipboard \"\""))) return "the clipboard was not cleared: " + d.last_error();
  json line;
  while (Clock::now() < deadline) {
    if (!start()) return "the copy was not asked for: " + d.last_error();
    if (!d.wait_property("profile_status", [&](const json& v) { return v != signing; }, left(deadline), &line)) {
      return "the card line still showed its signing when the time ran out: " + said(line);
    }
    if (d.wait_answer("clipboard", copied, std::chrono::milliseconds(0))) return {};
    if (line == kAnotherPending) {
      if (!root_operations_ended(d, deadline)) return "the other root operation had not ended when the time ran out";
    } else {
      std::this_thread::sleep_until(std::min(Clock::now() + kTryAgainPause, deadline));
    }
  }
  if (line.is_null()) return "no try began before the deadline";
  return "nothing was copied before the deadline; the card line last said: " + said(line);
}

// The card together with the device's signed capability offer, which a pair's rich session needs;
// empty once `code` holds it, else why not.
std::string copied_rich_code(AppDriver& d, Clock::time_point deadline, std::string& code) {
  const auto rich = [&](const json& v) {
    if (!v.is_string() || v.get<std::string>().rfind("ZANTLE-RICH-1:", 0) != 0) return false;
    code = v.get<std::string>();
    return true;
  };
  const auto start = [&] { return called(d, "copy_rich_contact_code", json::array()); };
  return signed_onto_clipboard(d, deadline, start, kSigningRichCode, rich);
}

}  // namespace

// The card copied with the fields as the page passes them. The signed card is copied only while the
// window's fields still say what was signed, and a refresh of the identity view meanwhile (the
// roster's publication) puts the saved fields back: the name is typed again for each try.
std::string copied_card(AppDriver& d, const std::string& name, std::chrono::steady_clock::time_point deadline) {
  const auto start = [&] {
    return taken(d.ask("set profile_name " + json(name).dump())) &&
           called(d, "copy_contact_card", json::array({name, "", ""}));
  };
  return signed_onto_clipboard(d, deadline, start, kSigningCard, nonempty_string);
}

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
  auto fail = [&](const std::string& stage, const std::string& why = {}) {
    out.failed_stage = why.empty() ? stage : stage + " (" + why + ")";
    return out;
  };

  // The programs' nodes reach the network (one deadline for all), each window is in front (signing
  // with the identity asks for that), each person creates an identity (consent answered by
  // ZANTLE_USER_VERIFICATION=approve) and publishes the signed device roster a card names.
  const auto connected_by = Clock::now() + 180s;
  for (std::size_t i = 0; i < n; ++i) {
    if (!person(i).wait_property("network_status", [](const json& v) { return v == "connected"; },
                                 std::max(left(connected_by), std::chrono::milliseconds(1000)))) {
      return fail("programs' nodes connected");
    }
  }
  done("programs' nodes connected");
  for (std::size_t i = 0; i < n; ++i) {
    if (!taken(person(i).ask("activate")) || !person(i).wait_answer("active", is_true, 10s)) {
      return fail("window in front");
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!called(person(i), "create_identity", json::array())) return fail("identity creation asked");
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!person(i).wait_property("local_identity_id", nonempty_string, 180s)) return fail("identity created");
  }
  done("identities created");
  for (std::size_t i = 0; i < n; ++i) {
    if (!called(person(i), "publish_device_roster", json::array())) return fail("device roster published");
  }

  // Each saves their name on their card and copies their rich contact code; everyone pastes the
  // others' codes as cards. Each of these signs with the identity, one root operation at a time:
  // each person's roster renewal ends first, as a person waits for its verification to pass.
  const auto renewed_by = Clock::now() + 180s;
  for (std::size_t i = 0; i < n; ++i) {
    if (!root_operations_ended(person(i), renewed_by)) return fail(names[i] + "'s device roster renewed");
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (auto why = copied_card(person(i), names[i], Clock::now() + 180s); !why.empty()) {
      return fail(names[i] + "'s contact card copied", why);
    }
    out.codes.emplace_back();
    if (auto why = copied_rich_code(person(i), Clock::now() + 180s, out.codes.back()); !why.empty()) {
      return fail(names[i] + "'s rich contact code copied", why);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (i == j) continue;
      if (!taken(person(i).ask("set-clipboard " + json(out.codes[j]).dump())) ||
          !called(person(i), "import_contact_card", json::array())) {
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
      if (!called(person(i), "open_chat", json::array({out.ids[i][j]})) ||
          !called(person(j), "open_chat", json::array({out.ids[j][i]}))) {
        return fail(fmt::format("chats of {} and {} opened", names[i], names[j]));
      }
      const auto ours = person(i).wait_property("selected_contact_safety_number", nonempty_string, 30s);
      const auto theirs = person(j).wait_property("selected_contact_safety_number", nonempty_string, 30s);
      if (!ours || !theirs) return fail(fmt::format("safety numbers of {} and {} shown", names[i], names[j]));
      if (*ours != *theirs) {
        return fail(fmt::format("safety numbers of {} and {} compared (they differ)", names[i], names[j]));
      }
      for (auto [x, y] : {std::pair{i, j}, std::pair{j, i}}) {
        if (!called(person(x), "mark_identity_verified", json::array({out.ids[x][y]})) ||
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
      if (!called(person(i), "start_secure_conversation", json::array({out.ids[i][j]}))) {
        return fail(fmt::format("secure conversation of {} with {} asked", names[i], names[j]));
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (i == j) continue;
      const std::string pair = fmt::format("{} with {}", names[i], names[j]);
      if (!called(person(i), "open_chat", json::array({out.ids[i][j]})) ||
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
