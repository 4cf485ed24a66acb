// Scenario: a private group of three. Ann, Ben and Cleo each create an identity in a program of
// their own, exchange rich contact codes as text, verify each other and start the secure
// conversation of every pair (a group's copies travel over the pairwise channels). Ann creates the
// group with Ben and Cleo from the new chat dialog; both accept the invitation; a message from each
// of the three reaches the other two. Cleo leaves the group; the messages Ann and Ben send after
// that reach each other and not Cleo. Screenshots of the three windows end the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "e2e/tests/chat_pair.hpp"

namespace zantle::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::size_t kPeople = 3;
constexpr std::array<const char*, kPeople> kTrioNames = {"Ann Zzyzx", "Ben Qoph", "Cleo Vrax"};
constexpr const char* kGroupTitle = "ZZZ2 trio";

// How many group rows show `text`.
std::size_t group_count_of(const json& rows, const std::string& text) {
  if (!rows.is_array()) return 0;
  std::size_t n = 0;
  for (const auto& r : rows) {
    if (r.is_object() && r.value("text", "") == text) ++n;
  }
  return n;
}

// The row of group `id` in a group list, or an empty object.
json group_row_of(const json& rows, const std::string& id) {
  if (rows.is_array()) {
    for (const auto& r : rows) {
      if (r.is_object() && r.value("group_id", "") == id) return r;
    }
  }
  return json::object();
}

// The chat scenarios' network and run folder, with room for three programs.
class E2eGroup : public ChatPairTest {
 protected:
  std::string run_tag() const override { return "group"; }
  std::size_t app_count() const override { return kPeople; }

  AppDriver& person(std::size_t i) { return network_->driver(i); }

  std::string more_status(AppDriver& d) override {
    return "\n    group_status = " + d.get("group_status").dump() + "\n    new_chat_status = " +
           d.get("new_chat_status").dump();
  }

  // Three people with verified contacts and a ready rich session for every pair.
  void establish_trio() {
    // Three programs start at once.
    start_network_and_apps(kPeople);
    if (HasFatalFailure()) return;
    const PeopleSetup setup = establish_people(*network_, {kTrioNames.begin(), kTrioNames.end()});
    ASSERT_TRUE(setup.failed_stage.empty()) << stage_failed(setup.failed_stage);
    for (std::size_t i = 0; i < kPeople; ++i) {
      for (std::size_t j = 0; j < kPeople; ++j) ids_[i][j] = setup.ids[i][j];
    }
  }

  // Sends `text` into the open group from person `i`; the window takes it (its composer empties and
  // no refusal shows).
  void group_send(std::size_t i, const std::string& text) {
    ASSERT_TRUE(person(i).call("group_action", json::array({"send", text, ""})));
    json rows;
    ASSERT_TRUE(person(i).wait_property("group_message_rows", [&](const json& v) { return group_count_of(v, text) == 1; },
                                        30s, &rows))
        << stage_failed(fmt::format("'{}' shown as sent by {}", text, kTrioNames[i]));
  }

  // ids_[i][j]: the contact id of person j in person i's window.
  std::array<std::array<int, kPeople>, kPeople> ids_{};
};

TEST_F(E2eGroup, ThreePeopleTalkInAPrivateGroupAndOneLeaves) {
  establish_trio();
  if (HasFatalFailure()) return;
  AppDriver& ann = person(0);

  // Ann picks Ben and Cleo in the new chat dialog, names the group and creates it.
  ASSERT_TRUE(ann.call("start_new_chat", json::array()));
  ASSERT_TRUE(ann.wait_property("new_chat_dialog_open", [](const json& v) { return v == true; }, 10s));
  ASSERT_TRUE(ann.call("toggle_recipient", json::array({ids_[0][1]})));
  ASSERT_TRUE(ann.call("toggle_recipient", json::array({ids_[0][2]})));
  ASSERT_TRUE(ann.wait_answer("items", [](const json& v) {
    return v.is_array() && std::find(v.begin(), v.end(), json("NewGroupNameInput")) != v.end();
  }, 10s)) << stage_failed("the group name field shown for two recipients");
  ASSERT_TRUE(ann.type("NewGroupNameInput", kGroupTitle)) << ann.last_error();
  ASSERT_TRUE(ann.wait_property("can_create_group", [](const json& v) { return v == true; }, 30s))
      << stage_failed("Ben and Cleo eligible for a private group");
  ASSERT_EQ(ann.get("new_group_title"), kGroupTitle);
  json current;
  const auto made = [](const json& v) { return v.is_string() && !v.get<std::string>().empty(); };
  ASSERT_TRUE(ann.click("NewChatAction")) << ann.last_error();
  ASSERT_TRUE(ann.wait_property("current_group_id", made, 30s, &current)) << stage_failed("group created by Ann");
  EXPECT_EQ(ann.get("new_chat_dialog_open"), false);
  const std::string group_id = current.get<std::string>();
  ASSERT_TRUE(ann.wait_property("group_joined", [](const json& v) { return v == true; }, 30s))
      << stage_failed("Ann's group active");

  // The invitation reaches Ben and Cleo; each opens it and accepts.
  for (std::size_t i : {1u, 2u}) {
    json rows;
    ASSERT_TRUE(person(i).wait_property("group_rows", [&](const json& v) { return !group_row_of(v, group_id).empty(); },
                                        300s, &rows))
        << stage_failed(fmt::format("group invitation received by {}", kTrioNames[i]));
    const json row = group_row_of(rows, group_id);
    EXPECT_EQ(row.value("title", ""), kGroupTitle);
    EXPECT_EQ(row.value("member_count", ""), "3");
    EXPECT_FALSE(row.value("joined", true)) << "an invitation starts unaccepted";
    EXPECT_FALSE(row.value("is_admin", true));
    // What a click on the group's row in the chat list does: the group page, then the group.
    ASSERT_TRUE(person(i).ask("set active_page 3").ok) << person(i).last_error();
    ASSERT_TRUE(person(i).call("open_group_conversation", json::array({group_id})));
    ASSERT_TRUE(person(i).wait_property("group_composer_ready", [](const json& v) { return v == true; }, 10s))
        << stage_failed(fmt::format("group opened by {}", kTrioNames[i]));
    ASSERT_TRUE(person(i).wait_answer("items", [](const json& v) {
      return v.is_array() && std::find(v.begin(), v.end(), json("JoinGroupButton")) != v.end();
    }, 10s)) << stage_failed(fmt::format("\"Join group\" shown to {}", kTrioNames[i]));
    ASSERT_TRUE(person(i).click("JoinGroupButton")) << person(i).last_error();
    ASSERT_TRUE(person(i).wait_property("group_joined", [](const json& v) { return v == true; }, 30s))
        << stage_failed(fmt::format("invitation accepted by {}", kTrioNames[i]));
  }

  // A message from each reaches the other two, once.
  std::array<std::string, kPeople> first;
  for (std::size_t i = 0; i < kPeople; ++i) {
    first[i] = fmt::format("ZZZ2 hello from {}", kTrioNames[i]);
    group_send(i, first[i]);
    if (HasFatalFailure()) return;
  }
  for (std::size_t i = 0; i < kPeople; ++i) {
    for (std::size_t j = 0; j < kPeople; ++j) {
      if (i == j) continue;
      json rows;
      EXPECT_TRUE(person(i).wait_property("group_message_rows",
                                          [&](const json& v) { return group_count_of(v, first[j]) >= 1; }, 300s, &rows))
          << stage_failed(fmt::format("{}'s message received by {}", kTrioNames[j], kTrioNames[i]));
      EXPECT_EQ(group_count_of(rows, first[j]), 1u) << kTrioNames[i] << " shows " << kTrioNames[j] << "'s message twice";
    }
  }
  if (HasFailure()) return;
  for (std::size_t i = 0; i < kPeople; ++i) {
    EXPECT_TRUE(person(i).shot((shots_ / fmt::format("group-{}-before-leave.png", i)).string()));
  }

  // Cleo leaves; her window shows the group as left and refuses to send into it.
  AppDriver& cleo = person(2);
  ASSERT_TRUE(cleo.call("group_action", json::array({"leave", "", ""})));
  ASSERT_TRUE(cleo.wait_property("group_joined", [](const json& v) { return v == false; }, 30s))
      << stage_failed("Cleo left the group");
  const std::string cleo_after = "ZZZ2 Cleo after leaving";
  ASSERT_TRUE(cleo.call("group_action", json::array({"send", cleo_after, ""})));
  EXPECT_EQ(group_count_of(cleo.get("group_message_rows"), cleo_after), 0u) << "a left group took a message";

  // Ann and Ben go on talking: each gets the other's later message, Cleo gets neither.
  const std::string ann_later = "ZZZ2 Ann after Cleo left";
  const std::string ben_later = "ZZZ2 Ben after Cleo left";
  group_send(0, ann_later);
  if (HasFatalFailure()) return;
  group_send(1, ben_later);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(person(1).wait_property("group_message_rows", [&](const json& v) { return group_count_of(v, ann_later) == 1; },
                                      300s))
      << stage_failed("Ann's later message received by Ben");
  EXPECT_TRUE(person(0).wait_property("group_message_rows", [&](const json& v) { return group_count_of(v, ben_later) == 1; },
                                      300s))
      << stage_failed("Ben's later message received by Ann");
  // Both reached the two members, so their copies for Cleo have been on the network as long; a
  // bounded watch over her next polls shows neither.
  json rows;
  const bool changed = cleo.wait_property(
                               "group_message_rows",
                               [&](const json& v) {
                                 return group_count_of(v, ann_later) != 0 || group_count_of(v, ben_later) != 0 ||
                                        group_count_of(v, first[0]) != 1;
                               },
                               45s, &rows)
                           .has_value();
  if (changed) {
    ASSERT_EQ(group_count_of(rows, ann_later), 0u) << "Ann's later message reached Cleo after she left";
    ASSERT_EQ(group_count_of(rows, ben_later), 0u) << "Ben's later message reached Cleo after she left";
    ASSERT_EQ(group_count_of(rows, first[0]), 1u) << "Cleo's history of the group changed";
  }
  EXPECT_FALSE(group_row_of(cleo.get("group_rows"), group_id).value("joined", true));

  for (std::size_t i = 0; i < kPeople; ++i) {
    EXPECT_TRUE(person(i).shot((shots_ / fmt::format("group-{}.png", i)).string())) << person(i).last_error();
  }
}

}  // namespace
}  // namespace zantle::e2e
