/*
 * Takes two running programs from connected nodes to a ready rich session by driving their windows
 * through two AppDrivers. The stages run in a fixed order, and each needs the state left by the
 * one before: identities, codes, contacts, verification, then the conversation. A call only asks
 * for something, so longer steps are followed by a wait on a property that shows the result. The
 * first failure ends the run with that stage's name.
 */
#include "e2e/harness/chat_pair_setup.hpp"

#include <chrono>

namespace zantle::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The type is tested first because get<std::string> throws on a null or other value.
bool nonempty_string(const json& v) { return v.is_string() && !v.get<std::string>().empty(); }

// Clearing the clipboard first makes any text found there count as the new copy. The copy is asked
// again after each 10 s without text, about 18 times in 180 s; a refused call gives up at once.
// Both cases return an empty string.
std::string copied_card(AppDriver& d, const std::string& name) {
  (void)d.ask("set-clipboard \"\"");
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!d.call("copy_contact_card", json::array({name, "", ""}))) return {};
    if (auto got = d.wait_answer("clipboard", nonempty_string, 10s)) return got->get<std::string>();
  }
  return {};
}

std::string copied_rich_code(AppDriver& d) {
  (void)d.ask("set-clipboard \"\"");
  if (!d.call("copy_rich_contact_code", json::array())) return {};
  // Waits for the prefix and not just for some text, so a different text still in the clipboard is
  // not taken for the code.
  auto got = d.wait_answer("clipboard", [](const json& v) {
    return v.is_string() && v.get<std::string>().rfind("ZANTLE-RICH-1:", 0) == 0;
  }, 60s);
  return got ? got->get<std::string>() : std::string();
}

}  // namespace

std::optional<int> chat_pair_contact_id(const json& rows, const std::string& name) {
  if (!rows.is_array()) return std::nullopt;
  for (const auto& r : rows) {
    if (r.value("name", "") == name) return r.value("id", -1);
  }
  return std::nullopt;
}

ChatPairSetup establish_chat_pair(TestNetwork& network, const std::string& first_name, const std::string& second_name,
                                  const std::function<void(const std::string&)>& progress) {
  ChatPairSetup out;
  AppDriver& a = network.driver(0);
  AppDriver& b = network.driver(1);
  // progress may be empty, and calling an empty std::function throws.
  auto done = [&](const std::string& stage) {
    if (progress) progress(stage);
  };
  // The ids found so far stay in the result, so a caller must look at failed_stage before using
  // them.
  auto fail = [&](const std::string& stage) {
    out.failed_stage = stage;
    return out;
  };

  for (AppDriver* d : {&a, &b}) {
    if (!d->wait_property("network_status", [](const json& v) { return v == "connected"; }, 180s)) {
      return fail("programs' nodes connected");
    }
  }
  done("programs' nodes connected");
  for (AppDriver* d : {&a, &b}) {
    if (!d->ask("activate").ok || !d->wait_answer("active", [](const json& v) { return v == true; }, 10s)) {
      return fail("window in front");
    }
  }
  // Both are asked before either is waited for, so the second identity is made while the first is
  // awaited.
  for (AppDriver* d : {&a, &b}) {
    if (!d->call("create_identity", json::array())) return fail("identity creation asked");
  }
  for (AppDriver* d : {&a, &b}) {
    if (!d->wait_property("local_identity_id", nonempty_string, 180s)) return fail("identity created");
  }
  done("identities created");
  for (AppDriver* d : {&a, &b}) {
    if (!d->call("publish_device_roster", json::array())) return fail("device roster published");
  }
  // The plain card is only checked for being there; the rich code is what the two exchange.
  if (copied_card(a, first_name).empty()) return fail(first_name + "'s contact card copied");
  const std::string a_code = copied_rich_code(a);
  if (a_code.empty()) return fail(first_name + "'s rich contact code copied");
  if (copied_card(b, second_name).empty()) return fail(second_name + "'s contact card copied");
  const std::string b_code = copied_rich_code(b);
  if (b_code.empty()) return fail(second_name + "'s rich contact code copied");
  // The codes cross over: the first person's goes into the second's clipboard and the other way
  // round. The import call carries no arguments, so the clipboard must be filled before it.
  if (!b.ask("set-clipboard " + json(a_code).dump()).ok || !b.call("import_contact_card", json::array()) ||
      !a.ask("set-clipboard " + json(b_code).dump()).ok || !a.call("import_contact_card", json::array())) {
    return fail("contact codes pasted");
  }
  std::optional<int> b_id, a_id;
  // The match functions also store the id they find, so a wait that succeeds leaves b_id or a_id
  // set. b_id is the second person's row as the first sees it.
  if (!a.wait_property("contact_rows", [&](const json& v) { return (b_id = chat_pair_contact_id(v, second_name)).has_value(); }, 30s) ||
      !b.wait_property("contact_rows", [&](const json& v) { return (a_id = chat_pair_contact_id(v, first_name)).has_value(); }, 30s)) {
    return fail("contact codes imported");
  }
  out.second_at_first = *b_id;
  out.first_at_second = *a_id;
  done("contact codes exchanged");

  if (!a.call("open_chat", json::array({out.second_at_first})) || !b.call("open_chat", json::array({out.first_at_second}))) {
    return fail("chats opened");
  }
  if (a.get("selected_contact_safety_number") != b.get("selected_contact_safety_number")) {
    return fail("safety numbers compared (they differ)");
  }
  if (!a.call("mark_identity_verified", json::array({out.second_at_first})) ||
      !b.call("mark_identity_verified", json::array({out.first_at_second}))) {
    return fail("contacts marked verified");
  }
  // The calls above only report that the request was taken; this waits until each window shows it.
  for (AppDriver* d : {&a, &b}) {
    if (!d->wait_property("contact_verified", [](const json& v) { return v == true; }, 30s)) return fail("contacts verified");
  }
  done("contacts verified");

  // Only the first side starts the conversation; starting is then confirmed in both windows.
  if (!a.call("start_secure_conversation", json::array({out.second_at_first}))) return fail("secure conversation asked");
  for (AppDriver* d : {&a, &b}) {
    if (!d->wait_property("secure_session_active", [](const json& v) { return v == true; }, 300s)) {
      return fail("secure conversation started");
    }
  }
  // The rich session is a state of its own, awaited after the secure one with its own 300 s for
  // each window.
  for (AppDriver* d : {&a, &b}) {
    if (!d->wait_property("rich_ready", [](const json& v) { return v == true; }, 300s)) return fail("rich session ready");
  }
  done("rich session ready");
  return out;
}

}  // namespace zantle::e2e
